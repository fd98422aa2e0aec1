"""A user program with type errors that the endpoint stubs must reveal.

Each line that mypy must reject ends in a comment naming the error code.
"""

from __future__ import annotations

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import SyncItemRead


def mistakes(client: LumaroHTTPClient) -> None:
    items.sync_item_list(client, "7")  # E: arg-type
    items.sync_item_list(client, 7, order_by="updated_at")  # E: arg-type
    items.sync_item_list(client, 7, page=2)  # E: call-arg
    item: SyncItemRead = items.sync_item_list(client, 7)[0]  # E: assignment
    items.sync_item_get(client)  # E: call-arg
    count: int = items.sync_item_get_error_report(client, item.id, "boom")  # E: assignment
    connectors.connector_install_from_pypi(client, "lumaro-files", version=1)  # E: arg-type
    connectors.connector_update_from_local(client, "/srv/mail", editable=True)  # E: call-arg
    connectors.connector_get(client, None)  # E: arg-type
    print(count)
