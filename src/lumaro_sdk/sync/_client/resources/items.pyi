"""Sync items resource endpoints."""

from typing import Final

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.schemas import SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

API_VERSION: Final[str]
"""The version in the request paths, "v1": /api/{API_VERSION}/sync/...; read at every call."""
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
    """List sync items for a source.

    GET /api/v1/sync/items with the query parameters source_id, offset and limit, then
    each optional argument that is not None (order_by and order_direction as their
    value). Returns one model per item, in the order the service gives them.

    One page: at most limit items, from the offset-th on; a page with fewer than
    limit items is the last. A service answers a limit above 1000 with HTTP 422.
    """

def sync_item_get(client: LumaroHTTPClient, item_id: int) -> SyncItemRead:
    """Get a sync item by ID.

    GET /api/v1/sync/items/{item_id}.
    """

def sync_item_reset(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Reset a sync item by ID.

    PATCH /api/v1/sync/items/{sync_item_id}/reset.
    """

def sync_item_prioritize(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Prioritize a sync item.

    PATCH /api/v1/sync/items/{sync_item_id}/prioritize.
    """

def sync_item_report_error(client: LumaroHTTPClient, sync_item_id: int, message: str) -> None:
    """Report an error for a sync item.

    POST /api/v1/sync/items/{sync_item_id}/report-error with the JSON body {"message": message}.
    """

# The function's own annotation says str; it returns None when the service
# answers with no body (its result test lets None through), so type checkers
# are told both.
def sync_item_get_error_report(client: LumaroHTTPClient, sync_item_id: int, message: str) -> str | None:
    """Get an error report for a sync item for manual sending.

    GET /api/v1/sync/items/{sync_item_id}/error-report?message=...; the report is text,
    or None when the service answers with no body.
    """
