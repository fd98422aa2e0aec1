"""The fourteen endpoint functions as a plain Python module.

This is what a user would ship without the compiled modules: ordinary
functions with the same parameters and defaults, making the same requests
through the client and building the same results.  Arguments are tested the
plain Python way: exact type checks for str and bool, int() coercion for
numbers, a TypeError raised from the function's own frame otherwise.
"""

from typing import Any, Dict, List, Optional
from urllib.parse import quote

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

API_VERSION = "v1"

# Connector names that would leave the connector's path (the collection's own, or resolved away).
_UNNAMED = frozenset(("", ".", ".."))


def _is_number(value: Any) -> bool:
    kind = type(value)
    return (
        hasattr(kind, "__index__")
        or hasattr(kind, "__int__")
        or hasattr(kind, "__float__")
        or issubclass(kind, complex)
    )


def _incorrect_type(name: str, expected: str, value: Any) -> TypeError:
    return TypeError(f"Argument '{name}' has incorrect type (expected {expected}, got {type(value).__name__})")


def _unnamed() -> ValueError:
    return ValueError("Argument 'name' must not be empty, '.' or '..': such a name would leave the connector's path")


def sync_item_list(
    client: LumaroHTTPClient,
    source_id: int,
    query: Optional[str] = None,
    is_synchronized: Optional[bool] = None,
    has_priority: Optional[bool] = None,
    scope_identifier: Optional[str] = None,
    order_by: Optional[SyncItemSortKey] = None,
    order_direction: Optional[OrderDirection] = None,
    offset: int = 0,
    limit: int = 100,
) -> List[SyncItemReadSummary]:
    """List sync items for a source."""
    if type(source_id) is not int:
        if not _is_number(source_id):
            raise _incorrect_type("source_id", "int", source_id)
        source_id = int(source_id)
    if type(offset) is not int:
        if not _is_number(offset):
            raise _incorrect_type("offset", "int", offset)
        offset = int(offset)
    if type(limit) is not int:
        if not _is_number(limit):
            raise _incorrect_type("limit", "int", limit)
        limit = int(limit)
    if query is not None and type(query) is not str:
        raise _incorrect_type("query", "str", query)
    if is_synchronized is not None and type(is_synchronized) is not bool:
        raise _incorrect_type("is_synchronized", "bool", is_synchronized)
    if has_priority is not None and type(has_priority) is not bool:
        raise _incorrect_type("has_priority", "bool", has_priority)
    if scope_identifier is not None and type(scope_identifier) is not str:
        raise _incorrect_type("scope_identifier", "str", scope_identifier)

    params: Dict[str, Any] = {"source_id": source_id, "offset": offset, "limit": limit}
    if is_synchronized is not None:
        params["is_synchronized"] = is_synchronized
    if has_priority is not None:
        params["has_priority"] = has_priority
    if scope_identifier is not None:
        params["scope_identifier"] = scope_identifier
    if order_by is not None:
        params["order_by"] = order_by.value
    if order_direction is not None:
        params["order_direction"] = order_direction.value
    if query is not None:
        params["query"] = query

    response_data = client.get(f"/api/{API_VERSION}/sync/items", params=params)
    return [SyncItemReadSummary.model_validate(item) for item in response_data]


def sync_item_get(client: LumaroHTTPClient, item_id: int) -> SyncItemRead:
    """Get a sync item by ID."""
    if type(item_id) is not int:
        if not _is_number(item_id):
            raise _incorrect_type("item_id", "int", item_id)
        item_id = int(item_id)
    response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")
    return SyncItemRead.model_validate(response_data)


def sync_item_reset(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Reset a sync item by ID."""
    if type(sync_item_id) is not int:
        if not _is_number(sync_item_id):
            raise _incorrect_type("sync_item_id", "int", sync_item_id)
        sync_item_id = int(sync_item_id)
    client.patch(f"/api/{API_VERSION}/sync/items/{sync_item_id}/reset")


def sync_item_prioritize(client: LumaroHTTPClient, sync_item_id: int) -> None:
    """Prioritize a sync item."""
    if type(sync_item_id) is not int:
        if not _is_number(sync_item_id):
            raise _incorrect_type("sync_item_id", "int", sync_item_id)
        sync_item_id = int(sync_item_id)
    client.patch(f"/api/{API_VERSION}/sync/items/{sync_item_id}/prioritize")


def sync_item_report_error(client: LumaroHTTPClient, sync_item_id: int, message: str) -> None:
    """Report an error for a sync item."""
    if type(sync_item_id) is not int:
        if not _is_number(sync_item_id):
            raise _incorrect_type("sync_item_id", "int", sync_item_id)
        sync_item_id = int(sync_item_id)
    if type(message) is not str:
        raise _incorrect_type("message", "str", message)
    client.post(
        f"/api/{API_VERSION}/sync/items/{sync_item_id}/report-error",
        json={"message": message},
    )


def sync_item_get_error_report(client: LumaroHTTPClient, sync_item_id: int, message: str) -> str:
    """Get an error report for a sync item for manual sending."""
    if type(sync_item_id) is not int:
        if not _is_number(sync_item_id):
            raise _incorrect_type("sync_item_id", "int", sync_item_id)
        sync_item_id = int(sync_item_id)
    if type(message) is not str:
        raise _incorrect_type("message", "str", message)
    response_data = client.get(
        f"/api/{API_VERSION}/sync/items/{sync_item_id}/error-report",
        params={"message": message},
    )
    if response_data is not None and type(response_data) is not str:
        raise TypeError(f"Expected str, got {type(response_data).__name__}")
    return response_data


def connector_list(client: LumaroHTTPClient) -> List[ConnectorRead]:
    """List all available connectors."""
    response_data = client.get(f"/api/{API_VERSION}/sync/connectors")
    return [ConnectorRead.model_validate(item) for item in response_data]


def connector_get(client: LumaroHTTPClient, name: str) -> ConnectorRead:
    """Get a connector by name."""
    if type(name) is not str:
        raise _incorrect_type("name", "str", name)
    if name in _UNNAMED:
        raise _unnamed()
    response_data = client.get(f"/api/{API_VERSION}/sync/connectors/{quote(name, safe='')}")
    return ConnectorRead.model_validate(response_data)


def connector_install_from_pypi(
    client: LumaroHTTPClient,
    package_name: str,
    version: Optional[str] = None,
    index_url: Optional[str] = None,
) -> None:
    """Install a connector package from PyPI."""
    if type(package_name) is not str:
        raise _incorrect_type("package_name", "str", package_name)
    if version is not None and type(version) is not str:
        raise _incorrect_type("version", "str", version)
    if index_url is not None and type(index_url) is not str:
        raise _incorrect_type("index_url", "str", index_url)
    params: Dict[str, Any] = {"package_name": package_name}
    if version is not None:
        params["version"] = version
    if index_url is not None:
        params["index_url"] = index_url
    client.post(f"/api/{API_VERSION}/sync/connectors/install/pypi", params=params)


def connector_install_from_local(client: LumaroHTTPClient, package_path: str, editable: bool = False) -> None:
    """Install a connector package from a local path."""
    editable = True if editable else False
    if type(package_path) is not str:
        raise _incorrect_type("package_path", "str", package_path)
    params: Dict[str, Any] = {"package_path": package_path}
    if editable:
        params["editable"] = "true"
    client.post(f"/api/{API_VERSION}/sync/connectors/install/local", params=params)


def connector_install(client: LumaroHTTPClient, package_path: str) -> ConnectorRead:
    """Install a connector."""
    if type(package_path) is not str:
        raise _incorrect_type("package_path", "str", package_path)
    response_data = client.post(f"/api/{API_VERSION}/sync/connectors", json={"package_path": package_path})
    return ConnectorRead.model_validate(response_data)


def connector_update_from_pypi(client: LumaroHTTPClient, package_name: str, index_url: Optional[str] = None) -> None:
    """Update a connector package from PyPI."""
    if type(package_name) is not str:
        raise _incorrect_type("package_name", "str", package_name)
    if index_url is not None and type(index_url) is not str:
        raise _incorrect_type("index_url", "str", index_url)
    params: Dict[str, Any] = {"package_name": package_name}
    if index_url is not None:
        params["index_url"] = index_url
    client.post(f"/api/{API_VERSION}/sync/connectors/update/pypi", params=params)


def connector_update_from_local(client: LumaroHTTPClient, package_path: str) -> None:
    """Update a connector package from a local path."""
    if type(package_path) is not str:
        raise _incorrect_type("package_path", "str", package_path)
    client.post(f"/api/{API_VERSION}/sync/connectors/update/local", params={"package_path": package_path})


def connector_uninstall(client: LumaroHTTPClient, name: str) -> None:
    """Uninstall a connector."""
    if type(name) is not str:
        raise _incorrect_type("name", "str", name)
    if name in _UNNAMED:
        raise _unnamed()
    client.delete(f"/api/{API_VERSION}/sync/connectors/{quote(name, safe='')}")
