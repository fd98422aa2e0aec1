"""Connectors resource endpoints."""

from typing import Final

from lumaro_sdk._client.client import LumaroHTTPClient
from lumaro_sdk.sync._client.schemas import ConnectorRead

API_VERSION: Final[str]
__test__: dict[str, object]

def connector_list(client: LumaroHTTPClient) -> list[ConnectorRead]:
    """List all available connectors."""

def connector_get(client: LumaroHTTPClient, name: str) -> ConnectorRead:
    """Get a connector by name."""

def connector_install_from_pypi(
    client: LumaroHTTPClient,
    package_name: str,
    version: str | None = None,
    index_url: str | None = None,
) -> None:
    """Install a connector package from PyPI."""

def connector_install_from_local(client: LumaroHTTPClient, package_path: str, editable: bool = False) -> None:
    """Install a connector package from a local path."""

def connector_install(client: LumaroHTTPClient, package_path: str) -> ConnectorRead:
    """Install a connector."""

def connector_update_from_pypi(client: LumaroHTTPClient, package_name: str, index_url: str | None = None) -> None:
    """Update a connector package from PyPI."""

def connector_update_from_local(client: LumaroHTTPClient, package_path: str) -> None:
    """Update a connector package from a local path."""

def connector_uninstall(client: LumaroHTTPClient, name: str) -> None:
    """Uninstall a connector."""
