"""Models of the data that the sync service returns.

Each model accepts the decoded JSON of one object through ``model_validate``;
fields the service adds later are ignored.
"""

from __future__ import annotations

from datetime import datetime
from typing import Literal

from pydantic import BaseModel, ConfigDict

__all__ = ["ConnectorRead", "SyncItemRead", "SyncItemReadSummary"]


class _ServiceModel(BaseModel):
    model_config = ConfigDict(extra="ignore", frozen=True)


class SyncItemReadSummary(_ServiceModel):
    """One sync item as it appears in a listing."""

    id: int
    source_id: int
    scope_identifier: str | None = None
    identifier: str
    title: str | None = None
    is_synchronized: bool
    has_priority: bool
    error_message: str | None = None
    updated_at: datetime


class SyncItemRead(SyncItemReadSummary):
    """One sync item with all its details."""

    state: str
    attempts: int = 0
    created_at: datetime
    last_synchronized_at: datetime | None = None
    error_reported_at: datetime | None = None


class ConnectorRead(_ServiceModel):
    """A connector package known to the sync service."""

    name: str
    package_name: str
    version: str
    source: Literal["pypi", "local"]
    editable: bool = False
    package_path: str | None = None
    index_url: str | None = None
    description: str | None = None
    installed_at: datetime
    updated_at: datetime | None = None
