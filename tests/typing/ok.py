"""A user program that type checks against the endpoint stubs."""

from __future__ import annotations

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.resources import connectors, items
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey


def unsynchronized(client: LumaroHTTPClient, source_id: int) -> list[str]:
    found: list[SyncItemReadSummary] = items.sync_item_list(
        client,
        source_id,
        is_synchronized=False,
        order_by=SyncItemSortKey.UPDATED_AT,
        order_direction=OrderDirection.DESC,
        limit=20,
    )
    return [item.identifier for item in found]


def retry(client: LumaroHTTPClient, sync_item_id: int) -> str:
    item: SyncItemRead = items.sync_item_get(client, item_id=sync_item_id)
    items.sync_item_reset(client, item.id)
    items.sync_item_prioritize(client, item.id)
    items.sync_item_report_error(client, item.id, "still failing")
    report: str | None = items.sync_item_get_error_report(client, item.id, message="still failing")
    return "" if report is None else report.strip()


def install(client: LumaroHTTPClient) -> ConnectorRead:
    names = [connector.name for connector in connectors.connector_list(client)]
    if "files" in names:
        connectors.connector_update_from_pypi(client, "lumaro-files", index_url=None)
    else:
        connectors.connector_install_from_pypi(client, "lumaro-files", "1.2.0")
    connectors.connector_install_from_local(client, "/srv/connectors/mail", editable=True)
    connectors.connector_update_from_local(client, "/srv/connectors/mail")
    connectors.connector_uninstall(client, "old")
    registered = connectors.connector_install(client, package_path="/srv/connectors/crm")
    return connectors.connector_get(client, registered.name)


def main() -> None:
    with LumaroHTTPClient("http://127.0.0.1:8765", token="secret") as client:
        print(unsynchronized(client, 1), retry(client, 7), install(client).version)
        print(items.API_VERSION.upper())
