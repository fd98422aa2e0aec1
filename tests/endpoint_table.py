"""The fourteen endpoint functions as data, for the table-driven reliability tests.

Each row gives what the leak, property, fuzz, thread and memory tests need to
call an endpoint on its success path and to reach each of its failure paths:
the parameters with their tests and defaults, the source lines, the client
method, and how the request path and the result are made.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable

ITEMS = "lumaro_sdk.sync._client.resources.items"
CONNECTORS = "lumaro_sdk.sync._client.resources.connectors"
SOURCE = {
    ITEMS: "src/lumaro_sdk/sync/_client/resources/items",
    CONNECTORS: "src/lumaro_sdk/sync/_client/resources/connectors",
}

REQUIRED = object()  # marks a parameter without a default

# Parameter tests
NO_TEST = "none"
INT = "coercing int"
TRUTH = "truth"
STR = "str"
OPT_STR = "str or None"
OPT_BOOL = "bool or None"


@dataclass(frozen=True)
class Param:
    name: str
    test: str
    default: Any = REQUIRED
    line: int = 0  # line of a failing conversion
    valid: Any = None  # a value that passes the test

    @property
    def required(self) -> bool:
        return self.default is REQUIRED


@dataclass(frozen=True)
class Endpoint:
    module: str
    name: str
    def_line: int
    params: tuple
    method: str  # client method
    keyword: str | None  # "params", "json" or None
    result: str  # "none", "model", "list", "str"
    model: str | None  # the model class name read at call time
    join_line: int  # API_VERSION lookup, its text, joining
    call_line: int  # the client call
    result_line: int = 0  # model building or the result type test
    path: Callable = None  # (api text, bound values) -> path
    body: Callable = None  # bound values -> the dict handed over, or None
    body_lines: dict = field(default_factory=dict)  # attribute reads that can fail

    @property
    def full_name(self) -> str:
        return f"{self.module}.{self.name}"

    @property
    def source(self) -> str:
        return SOURCE[self.module]

    @property
    def module_short(self) -> str:
        return self.module.rsplit(".", 1)[1]

    @property
    def required_count(self) -> int:
        return sum(p.required for p in self.params)

    def param(self, name: str) -> Param:
        for p in self.params:
            if p.name == name:
                return p
        raise KeyError(name)

    def valid_args(self, client) -> list:
        """Positional arguments of a successful call with only the required ones."""
        return [client] + [p.valid for p in self.params[1:] if p.required]


def _segment(name: str) -> str:
    unreserved = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
    return "".join(chr(b) if b in unreserved else f"%{b:02X}" for b in name.encode("utf-8"))


def _optional(pairs):
    return {key: value for key, value in pairs if value is not None}


CLIENT = Param("client", NO_TEST)

ENDPOINTS = [
    Endpoint(
        ITEMS,
        "sync_item_list",
        13,
        (
            CLIENT,
            Param("source_id", INT, line=15, valid=7),
            Param("query", OPT_STR, None, valid="q"),
            Param("is_synchronized", OPT_BOOL, None, valid=False),
            Param("has_priority", OPT_BOOL, None, valid=True),
            Param("scope_identifier", OPT_STR, None, valid="scope"),
            Param("order_by", NO_TEST, None),
            Param("order_direction", NO_TEST, None),
            Param("offset", INT, 0, line=22, valid=0),
            Param("limit", INT, 100, line=23, valid=100),
        ),
        "get",
        "params",
        "list",
        "SyncItemReadSummary",
        45,
        44,
        48,
        path=lambda api, v: f"/api/{api}/sync/items",
        body=lambda v: {
            "source_id": v["source_id"],
            "offset": v["offset"],
            "limit": v["limit"],
            **_optional(
                [
                    ("is_synchronized", v["is_synchronized"]),
                    ("has_priority", v["has_priority"]),
                    ("scope_identifier", v["scope_identifier"]),
                    ("order_by", None if v["order_by"] is None else v["order_by"].value),
                    ("order_direction", None if v["order_direction"] is None else v["order_direction"].value),
                    ("query", v["query"]),
                ]
            ),
        },
        body_lines={"order_by": 38, "order_direction": 40},
    ),
    Endpoint(
        ITEMS,
        "sync_item_get",
        51,
        (CLIENT, Param("item_id", INT, line=51, valid=42)),
        "get",
        None,
        "model",
        "SyncItemRead",
        53,
        53,
        54,
        path=lambda api, v: f"/api/{api}/sync/items/{v['item_id']!r}",
    ),
    Endpoint(
        ITEMS,
        "sync_item_reset",
        57,
        (CLIENT, Param("sync_item_id", INT, line=57, valid=7)),
        "patch",
        None,
        "none",
        None,
        59,
        59,
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/reset",
    ),
    Endpoint(
        ITEMS,
        "sync_item_prioritize",
        62,
        (CLIENT, Param("sync_item_id", INT, line=62, valid=7)),
        "patch",
        None,
        "none",
        None,
        64,
        64,
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/prioritize",
    ),
    Endpoint(
        ITEMS,
        "sync_item_report_error",
        67,
        (CLIENT, Param("sync_item_id", INT, line=69, valid=7), Param("message", STR, valid="boom")),
        "post",
        "json",
        "none",
        None,
        74,
        73,
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/report-error",
        body=lambda v: {"message": v["message"]},
    ),
    Endpoint(
        ITEMS,
        "sync_item_get_error_report",
        79,
        (CLIENT, Param("sync_item_id", INT, line=81, valid=7), Param("message", STR, valid="boom")),
        "get",
        "params",
        "str",
        None,
        86,
        85,
        89,
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/error-report",
        body=lambda v: {"message": v["message"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_list",
        12,
        (CLIENT,),
        "get",
        None,
        "list",
        "ConnectorRead",
        14,
        14,
        15,
        path=lambda api, v: f"/api/{api}/sync/connectors",
    ),
    Endpoint(
        CONNECTORS,
        "connector_get",
        18,
        (CLIENT, Param("name", STR, valid="my-connector")),
        "get",
        None,
        "model",
        "ConnectorRead",
        20,
        20,
        21,
        path=lambda api, v: f"/api/{api}/sync/connectors/{_segment(v['name'])}",
    ),
    Endpoint(
        CONNECTORS,
        "connector_install_from_pypi",
        24,
        (
            CLIENT,
            Param("package_name", STR, valid="pkg"),
            Param("version", OPT_STR, None, valid="1.0"),
            Param("index_url", OPT_STR, None, valid="https://index.invalid/simple"),
        ),
        "post",
        "params",
        "none",
        None,
        37,
        37,
        path=lambda api, v: f"/api/{api}/sync/connectors/install/pypi",
        body=lambda v: {
            "package_name": v["package_name"],
            **_optional([("version", v["version"]), ("index_url", v["index_url"])]),
        },
    ),
    Endpoint(
        CONNECTORS,
        "connector_install_from_local",
        40,
        (CLIENT, Param("package_path", STR, valid="/srv/pkg"), Param("editable", TRUTH, False, line=43, valid=True)),
        "post",
        "params",
        "none",
        None,
        50,
        49,
        path=lambda api, v: f"/api/{api}/sync/connectors/install/local",
        body=lambda v: {"package_path": v["package_path"], **({"editable": "true"} if v["editable"] else {})},
    ),
    Endpoint(
        CONNECTORS,
        "connector_install",
        55,
        (CLIENT, Param("package_path", STR, valid="/srv/pkg")),
        "post",
        "json",
        "model",
        "ConnectorRead",
        58,
        57,
        61,
        path=lambda api, v: f"/api/{api}/sync/connectors",
        body=lambda v: {"package_path": v["package_path"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_update_from_pypi",
        64,
        (
            CLIENT,
            Param("package_name", STR, valid="pkg"),
            Param("index_url", OPT_STR, None, valid="https://index.invalid/simple"),
        ),
        "post",
        "params",
        "none",
        None,
        74,
        74,
        path=lambda api, v: f"/api/{api}/sync/connectors/update/pypi",
        body=lambda v: {"package_name": v["package_name"], **_optional([("index_url", v["index_url"])])},
    ),
    Endpoint(
        CONNECTORS,
        "connector_update_from_local",
        77,
        (CLIENT, Param("package_path", STR, valid="/srv/pkg")),
        "post",
        "params",
        "none",
        None,
        83,
        82,
        path=lambda api, v: f"/api/{api}/sync/connectors/update/local",
        body=lambda v: {"package_path": v["package_path"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_uninstall",
        88,
        (CLIENT, Param("name", STR, valid="my-connector")),
        "delete",
        None,
        "none",
        None,
        90,
        90,
        path=lambda api, v: f"/api/{api}/sync/connectors/{_segment(v['name'])}",
    ),
]

BY_NAME = {endpoint.name: endpoint for endpoint in ENDPOINTS}
assert len(ENDPOINTS) == 14


def function(endpoint: Endpoint):
    import importlib

    return getattr(importlib.import_module(endpoint.module), endpoint.name)


def module(endpoint: Endpoint):
    import importlib

    return importlib.import_module(endpoint.module)


def good_response(endpoint: Endpoint):
    """A response that the endpoint turns into a result without failing."""
    return {"list": [{"n": 0}, {"n": 1}, {"n": 2}], "model": {"n": 0}, "str": "report"}.get(
        endpoint.result, {"ok": True}
    )


def own_entries(exc: BaseException, endpoint: Endpoint) -> list[int]:
    """The lines of the traceback entries that name the endpoint function."""
    lines = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == endpoint.full_name and code.co_filename == endpoint.source:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines


def schema_stubs_if_needed() -> None:
    """Binds plain stand-ins for the schema modules when pydantic cannot be imported.

    The debug interpreter has no pydantic build; the reliability tests bind
    their own model classes anyway, so only the import by the modules needs
    something to find.
    """
    import sys
    import types

    try:
        import pydantic  # noqa: F401

        return
    except ImportError:
        pass
    if "lumaro_sdk.sync._client.schemas" in sys.modules:
        return
    import enum

    import lumaro_sdk.sync._client  # noqa: F401  (the package itself is plain Python)

    schemas = types.ModuleType("lumaro_sdk.sync._client.schemas")
    schemas.__path__ = []

    class _Stub:
        @classmethod
        def model_validate(cls, data):
            return (cls.__name__, data)

    for name in ("SyncItemRead", "SyncItemReadSummary", "ConnectorRead"):
        setattr(schemas, name, type(name, (_Stub,), {}))
    enums = types.ModuleType("lumaro_sdk.sync._client.schemas.enums")
    enums.OrderDirection = enum.Enum("OrderDirection", {"ASC": "asc", "DESC": "desc"})
    enums.SyncItemSortKey = enum.Enum("SyncItemSortKey", {"UPDATED_AT": "updated_at"})
    schemas.enums = enums
    sys.modules[schemas.__name__] = schemas
    sys.modules[enums.__name__] = enums
