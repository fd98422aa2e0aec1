"""Enumerations used as query values by the sync item endpoints."""

from __future__ import annotations

from enum import Enum

from ._described import described


class OrderDirection(str, Enum):
    """Direction of a sorted listing; ``sync_item_list`` sends its ``value`` as ``order_direction``."""

    ASC = "asc"
    """Ascending, the smallest first (the service's default)."""
    DESC = "desc"
    """Descending, the largest first: the newest first for a time."""


class SyncItemSortKey(str, Enum):
    """Field by which a listing of sync items is sorted; ``sync_item_list`` sends its ``value`` as ``order_by``."""

    ID = "id"
    """By ``id`` (the service's default)."""
    CREATED_AT = "created_at"
    """By ``created_at``, when the service first saw the item."""
    UPDATED_AT = "updated_at"
    """By ``updated_at``, when the item last changed."""
    IDENTIFIER = "identifier"
    """By ``identifier``, the item's name within its source, in the order of its characters."""
    PRIORITY = "priority"
    """By ``has_priority``: with ``OrderDirection.DESC`` the prioritized items come first."""


for _enumeration in (OrderDirection, SyncItemSortKey):
    described(_enumeration, "Members", {member.name: f"{member.name} = {member.value!r}" for member in _enumeration})
