"""The fourteen endpoint functions as data: the tests' one place for what each one is.

Each row gives what the tests need to call an endpoint on its success path
and to reach each of its failure paths: the parameters with their tests,
annotations and defaults, the client method, how the request path and the
result are made, and every source line a traceback entry of the endpoint
can carry: the def line (binding), the line of each conversion, and one
line per body step, in the order the body takes its steps.
tests/test_body_failures.py compares every one of these lines with what
tracebacks report.  It also gives what the function object shows: the
docstring's signature line and summary, the return annotation and the
body's locals (tests/test_function_attributes.py).
"""

from __future__ import annotations

from dataclasses import dataclass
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


# The annotation of each test of a built-in type; a parameter without a test
# names its class.
ANNOTATIONS = {INT: "int", TRUTH: "bool", STR: "str", OPT_STR: "Optional[str]", OPT_BOOL: "Optional[bool]"}


@dataclass(frozen=True)
class Param:
    name: str
    test: str
    default: Any = REQUIRED
    line: int = 0  # line of a failing conversion
    valid: Any = None  # a value that passes the test
    annotation: str = ""  # the annotation text; by default the one of the test

    def __post_init__(self):
        if not self.annotation:
            object.__setattr__(self, "annotation", ANNOTATIONS[self.test])

    @property
    def required(self) -> bool:
        return self.default is REQUIRED


# Body steps, named as the modules name their lines (there an added key's line
# has the argument's name, and the result step is models, model or result):
#   "params", "body"      making the query mapping or the JSON body with its first keys
#   "params.NAME"         adding the key of the argument NAME when it is given (for
#                         order_by and order_direction: reading its `value` first)
#   "path"                looking up API_VERSION, its text, joining the path (with the
#                         name's path segment, where there is one)
#   "request"             finding the client's method and calling it
#   "result"              model list building, the model, or the result type test
# The client call is a statement over several lines whose arguments (the path,
# the mapping) come after its first line, so a step made before the call can
# carry a later line than the call itself.
@dataclass(frozen=True)
class Step:
    name: str
    line: int
    # False for an insert into a new mapping that still has room: nothing can
    # fail there (a new dict holds five keys before it grows), so no traceback
    # ever shows the line.
    can_fail: bool = True


def _steps(*pairs) -> tuple:
    return tuple(pair if isinstance(pair, Step) else Step(*pair) for pair in pairs)


def _roomy(name: str, line: int) -> Step:
    return Step(name, line, can_fail=False)


@dataclass(frozen=True)
class Endpoint:
    module: str
    name: str
    def_line: int  # binding failures; the code object's first line
    last_line: int  # the body's last line, where the code object's lines end
    params: tuple
    method: str  # client method
    keyword: str | None  # "params", "json" or None
    result: str  # "none", "model", "list", "str"
    model: str | None  # the model class name read at call time
    steps: tuple  # the body's steps in the order it takes them
    signature: str  # the docstring's first line
    summary: str  # the docstring's last line
    returns: str  # the return annotation
    locals: tuple = ()  # the body's local names after the parameters
    path: Callable = None  # (api text, bound values) -> path
    body: Callable = None  # bound values -> the dict handed over, or None

    @property
    def full_name(self) -> str:
        return f"{self.module}.{self.name}"

    @property
    def source(self) -> str:
        return SOURCE[self.module]

    @property
    def required_count(self) -> int:
        return sum(p.required for p in self.params)

    @property
    def docstring(self) -> str:
        return f"{self.signature}\n\n{self.summary}"

    @property
    def defaults(self) -> tuple | None:
        """What `__defaults__` holds: the defaults of the optional parameters, or None."""
        return tuple(p.default for p in self.params if not p.required) or None

    def param(self, name: str) -> Param:
        for p in self.params:
            if p.name == name:
                return p
        raise KeyError(name)

    def valid_args(self, client) -> list:
        """Positional arguments of a successful call with only the required ones."""
        return [client] + [p.valid for p in self.params[1:] if p.required]

    def valid_values(self, client) -> dict:
        """What that call binds: the required arguments, the defaults of the others."""
        return {"client": client, **{p.name: p.valid if p.required else p.default for p in self.params[1:]}}

    def step(self, name: str) -> Step | None:
        for s in self.steps:
            if s.name == name:
                return s
        return None

    def line(self, step: str) -> int:
        """The line of the body step `step`."""
        found = self.step(step)
        if found is None:
            raise KeyError(f"{self.name} has no step {step!r}")
        return found.line

    @property
    def path_line(self) -> int:
        return self.line("path")

    @property
    def request_line(self) -> int:
        return self.line("request")

    # The names under which the fuzzing harness reads them.
    join_line = path_line
    call_line = request_line

    @property
    def result_line(self) -> int:
        """The line of the result step, or 0 for an endpoint that returns None."""
        found = self.step("result")
        return found.line if found else 0

    @property
    def conversion_lines(self) -> dict:
        return {p.name: p.line for p in self.params if p.line}

    @property
    def lines(self) -> set:
        """Every line a traceback entry of this endpoint can carry."""
        return {self.def_line, *self.conversion_lines.values(), *(s.line for s in self.steps if s.can_fail)}


def _segment(name: str) -> str:
    unreserved = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
    return "".join(chr(b) if b in unreserved else f"%{b:02X}" for b in name.encode("utf-8"))


def _optional(pairs):
    return {key: value for key, value in pairs if value is not None}


CLIENT = Param("client", NO_TEST, annotation="LumaroHTTPClient")

ENDPOINTS = [
    Endpoint(
        ITEMS,
        "sync_item_list",
        def_line=13,
        last_line=48,
        params=(
            CLIENT,
            Param("source_id", INT, line=15, valid=7),
            Param("query", OPT_STR, None, valid="q"),
            Param("is_synchronized", OPT_BOOL, None, valid=False),
            Param("has_priority", OPT_BOOL, None, valid=True),
            Param("scope_identifier", OPT_STR, None, valid="scope"),
            Param("order_by", NO_TEST, None, annotation="Optional[SyncItemSortKey]"),
            Param("order_direction", NO_TEST, None, annotation="Optional[OrderDirection]"),
            Param("offset", INT, 0, line=22, valid=0),
            Param("limit", INT, 100, line=23, valid=100),
        ),
        method="get",
        keyword="params",
        result="list",
        model="SyncItemReadSummary",
        steps=_steps(
            ("params", 27),
            _roomy("params.is_synchronized", 32),
            _roomy("params.has_priority", 34),
            ("params.scope_identifier", 36),
            ("params.order_by", 38),
            ("params.order_direction", 40),
            ("params.query", 42),
            ("path", 45),
            ("request", 44),
            ("result", 48),
        ),
        signature=(
            "sync_item_list(client: LumaroHTTPClient, int source_id: int, "
            "str query: Optional[str] = None, bool is_synchronized: Optional[bool] = None, "
            "bool has_priority: Optional[bool] = None, str scope_identifier: Optional[str] = None, "
            "order_by: Optional[SyncItemSortKey] = None, "
            "order_direction: Optional[OrderDirection] = None, int offset: int = 0, "
            "int limit: int = 100) -> List[SyncItemReadSummary]"
        ),
        summary="List sync items for a source.",
        returns="List[SyncItemReadSummary]",
        locals=("params", "response_data", "item"),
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
    ),
    Endpoint(
        ITEMS,
        "sync_item_get",
        def_line=51,
        last_line=54,
        params=(CLIENT, Param("item_id", INT, line=51, valid=42)),
        method="get",
        keyword=None,
        result="model",
        model="SyncItemRead",
        steps=_steps(("path", 53), ("request", 53), ("result", 54)),
        signature="sync_item_get(client: LumaroHTTPClient, int item_id: int) -> SyncItemRead",
        summary="Get a sync item by ID.",
        returns="SyncItemRead",
        locals=("response_data",),
        path=lambda api, v: f"/api/{api}/sync/items/{v['item_id']!r}",
    ),
    Endpoint(
        ITEMS,
        "sync_item_reset",
        def_line=57,
        last_line=59,
        params=(CLIENT, Param("sync_item_id", INT, line=57, valid=7)),
        method="patch",
        keyword=None,
        result="none",
        model=None,
        steps=_steps(("path", 59), ("request", 59)),
        signature="sync_item_reset(client: LumaroHTTPClient, int sync_item_id: int) -> None",
        summary="Reset a sync item by ID.",
        returns="None",
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/reset",
    ),
    Endpoint(
        ITEMS,
        "sync_item_prioritize",
        def_line=62,
        last_line=64,
        params=(CLIENT, Param("sync_item_id", INT, line=62, valid=7)),
        method="patch",
        keyword=None,
        result="none",
        model=None,
        steps=_steps(("path", 64), ("request", 64)),
        signature="sync_item_prioritize(client: LumaroHTTPClient, int sync_item_id: int) -> None",
        summary="Prioritize a sync item.",
        returns="None",
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/prioritize",
    ),
    Endpoint(
        ITEMS,
        "sync_item_report_error",
        def_line=67,
        last_line=75,
        params=(CLIENT, Param("sync_item_id", INT, line=69, valid=7), Param("message", STR, valid="boom")),
        method="post",
        keyword="json",
        result="none",
        model=None,
        steps=_steps(("path", 74), ("body", 75), ("request", 73)),
        signature="sync_item_report_error(client: LumaroHTTPClient, int sync_item_id: int, str message: str) -> None",
        summary="Report an error for a sync item.",
        returns="None",
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/report-error",
        body=lambda v: {"message": v["message"]},
    ),
    Endpoint(
        ITEMS,
        "sync_item_get_error_report",
        def_line=79,
        last_line=89,
        params=(CLIENT, Param("sync_item_id", INT, line=81, valid=7), Param("message", STR, valid="boom")),
        method="get",
        keyword="params",
        result="str",
        model=None,
        steps=_steps(("path", 86), ("params", 87), ("request", 85), ("result", 89)),
        signature=(
            "sync_item_get_error_report(client: LumaroHTTPClient, int sync_item_id: int, str message: str) -> str"
        ),
        summary="Get an error report for a sync item for manual sending.",
        returns="str",
        locals=("response_data",),
        path=lambda api, v: f"/api/{api}/sync/items/{v['sync_item_id']!r}/error-report",
        body=lambda v: {"message": v["message"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_list",
        def_line=12,
        last_line=15,
        params=(CLIENT,),
        method="get",
        keyword=None,
        result="list",
        model="ConnectorRead",
        steps=_steps(("path", 14), ("request", 14), ("result", 15)),
        signature="connector_list(client: LumaroHTTPClient) -> List[ConnectorRead]",
        summary="List all available connectors.",
        returns="List[ConnectorRead]",
        locals=("response_data", "item"),
        path=lambda api, v: f"/api/{api}/sync/connectors",
    ),
    Endpoint(
        CONNECTORS,
        "connector_get",
        def_line=18,
        last_line=21,
        params=(CLIENT, Param("name", STR, valid="my-connector")),
        method="get",
        keyword=None,
        result="model",
        model="ConnectorRead",
        steps=_steps(("path", 20), ("request", 20), ("result", 21)),
        signature="connector_get(client: LumaroHTTPClient, str name: str) -> ConnectorRead",
        summary="Get a connector by name.",
        returns="ConnectorRead",
        locals=("response_data",),
        path=lambda api, v: f"/api/{api}/sync/connectors/{_segment(v['name'])}",
    ),
    Endpoint(
        CONNECTORS,
        "connector_install_from_pypi",
        def_line=24,
        last_line=37,
        params=(
            CLIENT,
            Param("package_name", STR, valid="pkg"),
            Param("version", OPT_STR, None, valid="1.0"),
            Param("index_url", OPT_STR, None, valid="https://index.invalid/simple"),
        ),
        method="post",
        keyword="params",
        result="none",
        model=None,
        steps=_steps(
            ("params", 31),
            _roomy("params.version", 33),
            _roomy("params.index_url", 35),
            ("path", 37),
            ("request", 37),
        ),
        signature=(
            "connector_install_from_pypi(client: LumaroHTTPClient, str package_name: str, "
            "str version: Optional[str] = None, str index_url: Optional[str] = None) -> None"
        ),
        summary="Install a connector package from PyPI.",
        returns="None",
        locals=("params",),
        path=lambda api, v: f"/api/{api}/sync/connectors/install/pypi",
        body=lambda v: {
            "package_name": v["package_name"],
            **_optional([("version", v["version"]), ("index_url", v["index_url"])]),
        },
    ),
    Endpoint(
        CONNECTORS,
        "connector_install_from_local",
        def_line=40,
        last_line=51,
        params=(
            CLIENT,
            Param("package_path", STR, valid="/srv/pkg"),
            Param("editable", TRUTH, False, line=43, valid=True),
        ),
        method="post",
        keyword="params",
        result="none",
        model=None,
        steps=_steps(("params", 46), _roomy("params.editable", 48), ("path", 50), ("request", 49)),
        signature=(
            "connector_install_from_local(client: LumaroHTTPClient, str package_path: str, "
            "bool editable: bool = False) -> None"
        ),
        summary="Install a connector package from a local path.",
        returns="None",
        locals=("params",),
        path=lambda api, v: f"/api/{api}/sync/connectors/install/local",
        body=lambda v: {"package_path": v["package_path"], **({"editable": "true"} if v["editable"] else {})},
    ),
    Endpoint(
        CONNECTORS,
        "connector_install",
        def_line=55,
        last_line=61,
        params=(CLIENT, Param("package_path", STR, valid="/srv/pkg")),
        method="post",
        keyword="json",
        result="model",
        model="ConnectorRead",
        steps=_steps(("path", 58), ("body", 59), ("request", 57), ("result", 61)),
        signature="connector_install(client: LumaroHTTPClient, str package_path: str) -> ConnectorRead",
        summary="Install a connector.",
        returns="ConnectorRead",
        locals=("response_data",),
        path=lambda api, v: f"/api/{api}/sync/connectors",
        body=lambda v: {"package_path": v["package_path"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_update_from_pypi",
        def_line=64,
        last_line=74,
        params=(
            CLIENT,
            Param("package_name", STR, valid="pkg"),
            Param("index_url", OPT_STR, None, valid="https://index.invalid/simple"),
        ),
        method="post",
        keyword="params",
        result="none",
        model=None,
        steps=_steps(("params", 70), _roomy("params.index_url", 72), ("path", 74), ("request", 74)),
        signature=(
            "connector_update_from_pypi(client: LumaroHTTPClient, str package_name: str, "
            "str index_url: Optional[str] = None) -> None"
        ),
        summary="Update a connector package from PyPI.",
        returns="None",
        locals=("params",),
        path=lambda api, v: f"/api/{api}/sync/connectors/update/pypi",
        body=lambda v: {"package_name": v["package_name"], **_optional([("index_url", v["index_url"])])},
    ),
    Endpoint(
        CONNECTORS,
        "connector_update_from_local",
        def_line=77,
        last_line=84,
        params=(CLIENT, Param("package_path", STR, valid="/srv/pkg")),
        method="post",
        keyword="params",
        result="none",
        model=None,
        steps=_steps(("path", 83), ("params", 84), ("request", 82)),
        signature="connector_update_from_local(client: LumaroHTTPClient, str package_path: str) -> None",
        summary="Update a connector package from a local path.",
        returns="None",
        path=lambda api, v: f"/api/{api}/sync/connectors/update/local",
        body=lambda v: {"package_path": v["package_path"]},
    ),
    Endpoint(
        CONNECTORS,
        "connector_uninstall",
        def_line=88,
        last_line=90,
        params=(CLIENT, Param("name", STR, valid="my-connector")),
        method="delete",
        keyword=None,
        result="none",
        model=None,
        steps=_steps(("path", 90), ("request", 90)),
        signature="connector_uninstall(client: LumaroHTTPClient, str name: str) -> None",
        summary="Uninstall a connector.",
        returns="None",
        path=lambda api, v: f"/api/{api}/sync/connectors/{_segment(v['name'])}",
    ),
]

BY_NAME = {endpoint.name: endpoint for endpoint in ENDPOINTS}
assert len(ENDPOINTS) == 14
MODEL_NAMES = {(e.module, e.model) for e in ENDPOINTS if e.model}


def function(endpoint: Endpoint | str):
    import importlib

    endpoint = BY_NAME[endpoint] if isinstance(endpoint, str) else endpoint
    return getattr(importlib.import_module(endpoint.module), endpoint.name)


def module(endpoint: Endpoint | str):
    import importlib

    if isinstance(endpoint, Endpoint):
        endpoint = endpoint.module
    return importlib.import_module(endpoint)


def good_response(endpoint: Endpoint):
    """A response that the endpoint turns into a result without failing."""
    return {"list": [{"n": 0}, {"n": 1}, {"n": 2}], "model": {"n": 0}, "str": "report"}.get(
        endpoint.result, {"ok": True}
    )


# ---------------------------------------------------------------------------
# Traceback entries


def own_entries(exc: BaseException, endpoint: Endpoint | str) -> list[int]:
    """The lines of the traceback entries that name the endpoint function, outermost first."""
    endpoint = BY_NAME[endpoint] if isinstance(endpoint, str) else endpoint
    lines = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name == endpoint.full_name and code.co_filename == endpoint.source:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines


def endpoint_entry(exc: BaseException, endpoint: Endpoint | str) -> int | None:
    """The line of the one traceback entry that `exc` has in the endpoint's module, or None.

    None means the module added no entry at all (a failed exact type test);
    more than one entry, or one that names another function, fails the test.
    """
    endpoint = BY_NAME[endpoint] if isinstance(endpoint, str) else endpoint
    found = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_filename == endpoint.source:
            found.append((tb.tb_lineno, code.co_name))
        tb = tb.tb_next
    assert len(found) <= 1, found
    if not found:
        return None
    line, code_name = found[0]
    assert code_name == endpoint.full_name, code_name
    return line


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
