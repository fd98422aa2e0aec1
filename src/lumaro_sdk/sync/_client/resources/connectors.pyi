"""Connectors resource endpoints."""

from typing import Final

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.schemas import ConnectorRead

API_VERSION: Final[str]
"""The version in the request paths, "v1": /api/{API_VERSION}/sync/...; read at every call."""
__test__: dict[str, object]

def connector_list(client: LumaroHTTPClient) -> list[ConnectorRead]:
    """List all available connectors.

    GET /api/v1/sync/connectors.
    """

def connector_get(client: LumaroHTTPClient, name: str) -> ConnectorRead:
    """Get a connector by name.

    GET /api/v1/sync/connectors/{name}, the name encoded as one path segment.
    """

def connector_install_from_pypi(
    client: LumaroHTTPClient,
    package_name: str,
    version: str | None = None,
    index_url: str | None = None,
) -> None:
    """Install a connector package from PyPI.

    POST /api/v1/sync/connectors/install/pypi?package_name=...; version and index_url
    are sent when not None. The connector is named from the package: lumaro-connector-demo
    installs as demo.
    """

def connector_install_from_local(client: LumaroHTTPClient, package_path: str, editable: bool = False) -> None:
    """Install a connector package from a local path.

    POST /api/v1/sync/connectors/install/local?package_path=...; editable=true is
    sent when editable is true.
    """

def connector_install(client: LumaroHTTPClient, package_path: str) -> ConnectorRead:
    """Install a connector.

    POST /api/v1/sync/connectors with the JSON body {"package_path": package_path}.
    """

def connector_update_from_pypi(client: LumaroHTTPClient, package_name: str, index_url: str | None = None) -> None:
    """Update a connector package from PyPI.

    POST /api/v1/sync/connectors/update/pypi?package_name=...; index_url is sent
    when not None.
    """

def connector_update_from_local(client: LumaroHTTPClient, package_path: str) -> None:
    """Update a connector package from a local path.

    POST /api/v1/sync/connectors/update/local?package_path=....
    """

def connector_uninstall(client: LumaroHTTPClient, name: str) -> None:
    """Uninstall a connector.

    DELETE /api/v1/sync/connectors/{name}, the name encoded as one path segment.
    """
