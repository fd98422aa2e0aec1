"""Enumerations used as query values by the sync item endpoints."""

from __future__ import annotations

from enum import Enum


class OrderDirection(str, Enum):
    """Direction of a sorted listing."""

    ASC = "asc"
    DESC = "desc"


class SyncItemSortKey(str, Enum):
    """Field by which a listing of sync items is sorted."""

    ID = "id"
    CREATED_AT = "created_at"
    UPDATED_AT = "updated_at"
    IDENTIFIER = "identifier"
    PRIORITY = "priority"
