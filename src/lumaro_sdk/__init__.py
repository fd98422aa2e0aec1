"""Lumaro SDK: client library of the Lumaro sync service.

What a program uses is here, by name::

    from lumaro_sdk import LumaroHTTPClient, LumaroError, items, connectors

``items`` and ``connectors`` are the compiled endpoint modules
(``lumaro_sdk.sync._client.resources.items`` and ``...connectors``); they
make their requests through ``LumaroHTTPClient`` and return the models,
also here (``SyncItemRead``, ...). Each name is imported on first use, so
``import lumaro_sdk`` itself stays cheap; the modules they come from stay
where they are, and importing from there is the same.
"""

__version__ = "0.1.0"

# Each public name and the module that holds it.
_HOMES = {
    "LumaroHTTPClient": "lumaro_sdk._client.client",
    "LumaroError": "lumaro_sdk._client.client",
    "LumaroRequestError": "lumaro_sdk._client.client",
    "LumaroTransportError": "lumaro_sdk._client.client",
    "LumaroAPIError": "lumaro_sdk._client.client",
    "LumaroDecodeError": "lumaro_sdk._client.client",
    "items": "lumaro_sdk.sync._client.resources",
    "connectors": "lumaro_sdk.sync._client.resources",
    "SyncItemReadSummary": "lumaro_sdk.sync._client.schemas",
    "SyncItemRead": "lumaro_sdk.sync._client.schemas",
    "ConnectorRead": "lumaro_sdk.sync._client.schemas",
    "SyncItemSortKey": "lumaro_sdk.sync._client.schemas.enums",
    "OrderDirection": "lumaro_sdk.sync._client.schemas.enums",
}
__all__ = ["__version__", *_HOMES]

# Type checkers read these imports; at run time the names come from __getattr__
# (typing itself is not imported for TYPE_CHECKING: that would cost more than the rest).
TYPE_CHECKING = False
if TYPE_CHECKING:  # "X as X": a name this package exports
    from lumaro_sdk._client.client import LumaroAPIError as LumaroAPIError
    from lumaro_sdk._client.client import LumaroDecodeError as LumaroDecodeError
    from lumaro_sdk._client.client import LumaroError as LumaroError
    from lumaro_sdk._client.client import LumaroHTTPClient as LumaroHTTPClient
    from lumaro_sdk._client.client import LumaroRequestError as LumaroRequestError
    from lumaro_sdk._client.client import LumaroTransportError as LumaroTransportError
    from lumaro_sdk.sync._client.resources import connectors as connectors
    from lumaro_sdk.sync._client.resources import items as items
    from lumaro_sdk.sync._client.schemas import ConnectorRead as ConnectorRead
    from lumaro_sdk.sync._client.schemas import SyncItemRead as SyncItemRead
    from lumaro_sdk.sync._client.schemas import SyncItemReadSummary as SyncItemReadSummary
    from lumaro_sdk.sync._client.schemas.enums import OrderDirection as OrderDirection
    from lumaro_sdk.sync._client.schemas.enums import SyncItemSortKey as SyncItemSortKey


def __getattr__(name: str) -> object:
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'lumaro_sdk' has no attribute {name!r}")
    import importlib

    module = importlib.import_module(home)
    value = importlib.import_module(f"{home}.{name}") if name in ("items", "connectors") else getattr(module, name)
    globals()[name] = value  # found at once the next time
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES})
