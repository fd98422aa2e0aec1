"""A user program with type errors that the endpoint stubs must reveal.

Each line that the type checkers must reject ends in a comment naming the
error: mypy's error code, then basedpyright's rule.
"""

from __future__ import annotations

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import SyncItemRead


def mistakes(client: LumaroHTTPClient) -> None:
    items.sync_item_list(client, "7")  # E: arg-type reportArgumentType
    items.sync_item_list(client, 7, order_by="updated_at")  # E: arg-type reportArgumentType
    items.sync_item_list(client, 7, page=2)  # E: call-arg reportCallIssue
    item: SyncItemRead = items.sync_item_list(client, 7)[0]  # E: assignment reportAssignmentType
    items.sync_item_get(client)  # E: call-arg reportCallIssue
    count: int = items.sync_item_get_error_report(client, item.id, "boom")  # E: assignment reportAssignmentType
    items.sync_item_get_error_report(client, item.id, "boom").strip()  # E: union-attr reportOptionalMemberAccess
    connectors.connector_install_from_pypi(client, "lumaro-files", version=1)  # E: arg-type reportArgumentType
    connectors.connector_update_from_local(client, "/srv/mail", editable=True)  # E: call-arg reportCallIssue
    connectors.connector_get(client, None)  # E: arg-type reportArgumentType
    print(count)
