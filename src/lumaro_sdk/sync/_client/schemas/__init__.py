"""Models of the data that the sync service returns.

Each model accepts the decoded JSON of one object through ``model_validate``;
fields the service adds later are ignored. The models are frozen: a field
cannot be set, and equal models hash alike.
"""

from __future__ import annotations

import re
from datetime import datetime
from typing import Any, Literal

from pydantic import BaseModel, ConfigDict

from ._described import described

__all__ = ["ConnectorRead", "SyncItemRead", "SyncItemReadSummary"]


class _ServiceModel(BaseModel):
    model_config = ConfigDict(extra="ignore", frozen=True)

    @classmethod
    def __pydantic_init_subclass__(cls, **kwargs: Any) -> None:
        super().__pydantic_init_subclass__(**kwargs)
        fields = {
            name: f"{name}: {_annotation(field.annotation)}" + ("" if field.is_required() else f" = {field.default!r}")
            for name, field in cls.model_fields.items()
        }
        described(cls, "Fields", fields)


def _annotation(annotation: object) -> str:
    """A field's type as its annotation writes it: ``datetime | None``, not ``datetime.datetime | None``."""
    text = annotation.__name__ if isinstance(annotation, type) else str(annotation)
    return re.sub(r"\b(?:\w+\.)+(\w+)", r"\1", text)


class SyncItemReadSummary(_ServiceModel):
    """One sync item as a listing shows it: what it is, and whether it is synchronized or has failed.

    An item has failed when its ``error_message`` is not None; its state
    (``SyncItemRead.state``) is then "failed". A listing has no state
    filter: ask for ``is_synchronized=False`` and keep the items with an
    error message.
    """

    id: int
    """The item's number, which the item endpoints take as ``item_id`` or ``sync_item_id``."""
    source_id: int
    """The source the item comes from, which ``sync_item_list`` takes as ``source_id``."""
    scope_identifier: str | None = None
    """The part of the source the item lies in (a wiki space, a mail folder), or None; ``sync_item_list`` filters by it."""
    identifier: str
    """The item's name within its source, such as ``wiki/ENG/onboarding-guide``."""
    title: str | None = None
    """The item's title, or None."""
    is_synchronized: bool
    """Whether the item's current content has been synchronized."""
    has_priority: bool
    """Whether the item goes before the others; ``sync_item_prioritize`` sets it, ``sync_item_reset`` clears it."""
    error_message: str | None = None
    """Why the item's last attempt failed, or None: an item with an error message has failed.

    The service sets it when an attempt fails, ``sync_item_report_error`` when
    a program reports an error; ``sync_item_reset`` clears it.
    """
    updated_at: datetime
    """When the item last changed."""


class SyncItemRead(SyncItemReadSummary):
    """One sync item with all its details: the fields of a listing's item and its state, attempts and times."""

    state: str
    """Where the item stands: "pending" (waiting for its next attempt), "synchronized" or "failed".

    "failed" goes with an ``error_message``; ``sync_item_reset`` makes an
    item "pending" again. The field is text, not an enumeration, so that a
    state a service adds later still validates.
    """
    attempts: int = 0
    """How many times the service has tried to synchronize the item since it was created or last reset."""
    created_at: datetime
    """When the service first saw the item."""
    last_synchronized_at: datetime | None = None
    """When the item was last synchronized, or None if it has not been since it was created or last reset."""
    error_reported_at: datetime | None = None
    """When ``sync_item_report_error`` last reported an error on the item, or None."""


class ConnectorRead(_ServiceModel):
    """A connector: a package of the sync service's, installed from the package index or a local path."""

    name: str
    """The connector's name, by which ``connector_get`` and ``connector_uninstall`` find it.

    The service makes it from the package's name: in its canonical form
    (lower case, each run of ``-``, ``_`` and ``.`` as one ``-``), without
    the prefix ``lumaro-connector-``: ``lumaro-connector-demo`` installs as
    ``demo``. A package installed from a local path is named from the path's
    last part in the same way.
    """
    package_name: str
    """The name of the installed package, such as ``lumaro-connector-wiki``."""
    version: str
    """The installed package's version."""
    source: Literal["pypi", "local"]
    """Where the package was installed from: "pypi" (a package index) or "local" (a path)."""
    editable: bool = False
    """Whether a package from a local path was installed editable (its changes take effect without an update)."""
    package_path: str | None = None
    """The local path the package was installed from, or None for one from a package index."""
    index_url: str | None = None
    """The package index the package was installed or last updated from, or None for the default one."""
    description: str | None = None
    """What the connector connects to, in a few words, or None."""
    installed_at: datetime
    """When the connector was installed."""
    updated_at: datetime | None = None
    """When the connector was last updated, or None if it has not been."""
