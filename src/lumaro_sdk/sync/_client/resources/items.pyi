"""Sync items resource endpoints."""

from typing import Final

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.schemas import SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

API_VERSION: Final[str]
__test__: dict[str, object]

def sync_item_list(
    client: LumaroHTTPClient,
    source_id: int,
    query: str | None = None,
    is_synchronized: bool | None = None,
    has_priority: bool | None = None,
    scope_identifier: str | None = None,
    order_by: SyncItemSortKey | None = None,
    order_direction: OrderDirection | None = None,
    offset: int = 0,
    limit: int = 100,
) -> list[SyncItemReadSummary]:
    """List sync items for a source."""

def sync_item_get(client: LumaroHTTPClient, item_id: int) -> SyncItemRead:
    """Get a sync item by ID."""

def sync_item_reset(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Reset a sync item by ID."""

def sync_item_prioritize(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Prioritize a sync item."""

def sync_item_report_error(client: LumaroHTTPClient, sync_item_id: int, message: str) -> None:
    """Report an error for a sync item."""

def sync_item_get_error_report(client: LumaroHTTPClient, sync_item_id: int, message: str) -> str:
    """Get an error report for a sync item for manual sending."""
