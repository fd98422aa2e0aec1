"""Lumaro SDK: client library of the Lumaro sync service.

The endpoint functions live in the compiled modules
``lumaro_sdk.sync._client.resources.items`` and ``...resources.connectors``;
they make their requests through :class:`lumaro_sdk._client.client.LumaroHTTPClient`
and return the models of ``lumaro_sdk.sync._client.schemas``.
"""

__version__ = "0.1.0"
