"""What the benchmark runs: the implementations, the clients, the cases.

Shared by run.py (the driver) and worker.py (the measuring processes).
"""

from __future__ import annotations

import importlib
import importlib.util
import os
import re
import sys
import types
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from collections.abc import Callable
    from typing import Any

# Kept light (no dataclasses, pathlib, typing at run time): the processes that
# import this run under callgrind, where every start-up instruction is slow.
BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
SRC = os.path.join(ROOT, "src")
BUILD = os.path.join(ROOT, "build", "bench")

PROJECT_ITEMS = "lumaro_sdk.sync._client.resources.items"
PROJECT_CONNECTORS = "lumaro_sdk.sync._client.resources.connectors"
LIBRARY_MODULES = (
    "lumaro_sdk._client.client",
    "lumaro_sdk.sync._client.schemas",
    "lumaro_sdk.sync._client.schemas.enums",
)
MODEL_NAMES = ("SyncItemRead", "SyncItemReadSummary", "ConnectorRead")

IMPLS = ("project", "floor", "plain")
IMPL_TITLES = {"project": "project", "floor": "floor (C)", "plain": "plain Python"}


def _installed_project() -> bool:
    """True when the project's modules import without the source tree on the path."""
    try:
        return importlib.util.find_spec(PROJECT_ITEMS) is not None
    except ImportError:
        return False
    finally:
        for name in [n for n in sys.modules if n == "lumaro_sdk" or n.startswith("lumaro_sdk.")]:
            del sys.modules[name]


def setup_path() -> None:
    """Make the project's package, the C helpers and the plain module importable.

    An installed package (for example the one `./run bench` installs into its
    virtual environment) is used as it is; otherwise the package under src/,
    with the modules that `./run build` puts there.
    """
    paths = [BUILD, BENCH]
    if not _installed_project():
        paths.append(SRC)
    for path in paths:
        if path not in sys.path:
            sys.path.insert(0, path)


# ---------------------------------------------------------------------------
# The library modules the endpoint modules import


def ensure_library(stub: bool = False) -> list[str]:
    """Import the library modules; put small stubs in place of missing ones.

    The measured calls never use the client class or the schema classes (the
    benchmark passes its own client and binds its own model class), but the
    modules import them by name.  With `stub`, the client and schema modules
    are stubbed even when present, which keeps the processes that run under
    callgrind from loading the HTTP and validation libraries; the enumerations
    stay real.  Returns the names that were stubbed.
    """
    stubbed = []
    for name in LIBRARY_MODULES:
        if stub and not name.endswith(".enums"):
            stubbed.append(name)
            continue
        try:
            importlib.import_module(name)
        except ImportError:
            stubbed.append(name)
    if not stubbed:
        return stubbed
    import enum

    def stub(name: str, **attrs: Any) -> None:
        module = types.ModuleType(name)
        module.__dict__.update(attrs)
        sys.modules[name] = module
        parent, _, child = name.rpartition(".")
        if parent in sys.modules:
            setattr(sys.modules[parent], child, module)

    class _Model:
        @classmethod
        def model_validate(cls, data: Any) -> Any:
            return data

    if "lumaro_sdk._client.client" in stubbed:
        stub("lumaro_sdk._client.client", LumaroHTTPClient=type("LumaroHTTPClient", (), {}))
    if "lumaro_sdk.sync._client.schemas" in stubbed:
        stub("lumaro_sdk.sync._client.schemas", **{n: type(n, (_Model,), {}) for n in MODEL_NAMES})
    if "lumaro_sdk.sync._client.schemas.enums" in stubbed:
        order = enum.Enum("OrderDirection", {"ASC": "asc", "DESC": "desc"}, type=str)
        sort = enum.Enum("SyncItemSortKey", {"ID": "id", "CREATED_AT": "created_at"}, type=str)
        stub("lumaro_sdk.sync._client.schemas.enums", OrderDirection=order, SyncItemSortKey=sort)
    return stubbed


# ---------------------------------------------------------------------------
# Implementations


class Impl:
    def __init__(self, name: str, modules: list[types.ModuleType], functions: dict[str, Callable[..., Any]]) -> None:
        self.name = name
        self.modules = modules
        self.functions = functions

    def bind_models(self, model: Any) -> None:
        """Bind the model class names (where the module uses them) to `model`."""
        for module in self.modules:
            for name in MODEL_NAMES:
                if self.name != "project" or name in vars(module):
                    setattr(module, name, model)

    def bind_real_models(self) -> None:
        schemas = importlib.import_module("lumaro_sdk.sync._client.schemas")
        for module in self.modules:
            for name in MODEL_NAMES:
                if self.name != "project" or name in vars(module):
                    setattr(module, name, getattr(schemas, name))


def _use_project_build() -> None:
    """With BENCH_PROJECT_BUILD set (bench/profile.py --build), the project's
    modules are imported from that directory in place of the package's own."""
    folder = os.environ.get("BENCH_PROJECT_BUILD")
    if folder:
        package = importlib.import_module(PROJECT_ITEMS.rpartition(".")[0])
        if folder not in package.__path__:
            package.__path__.insert(0, folder)


def load_impl(name: str) -> Impl:
    """Import one implementation; ImportError when it is not available."""
    if name == "project":
        _use_project_build()
        modules = [importlib.import_module(PROJECT_ITEMS), importlib.import_module(PROJECT_CONNECTORS)]
    elif name == "floor":
        modules = [importlib.import_module("floor")]
    elif name == "plain":
        modules = [importlib.import_module("plain_endpoints")]
    else:
        raise ValueError(name)
    functions = {}
    names = _of_rows("FUNCTION_NAMES")
    for module in modules:
        for fn in names:
            if hasattr(module, fn):
                functions[fn] = getattr(module, fn)
    missing = [fn for fn in names if fn not in functions]
    if missing:
        raise ImportError(f"{name}: missing {', '.join(missing)}")
    return Impl(name, modules, functions)


def _rows() -> list[dict]:
    """The project's rows as bench/rows.py wrote them into build/bench (build.py)."""
    import json

    try:
        with open(os.path.join(BUILD, "rows.json"), encoding="utf-8") as made:
            return json.load(made)
    except FileNotFoundError:
        raise SystemExit("build/bench/rows.json is missing: run python bench/build.py first") from None


# ---------------------------------------------------------------------------
# Clients


class PlainClient:
    """A plain Python client whose methods return preset objects."""

    def __init__(self, get: Any = None, post: Any = None, patch: Any = None, delete: Any = None) -> None:
        self.get_result = get
        self.post_result = post
        self.patch_result = patch
        self.delete_result = delete

    def get(self, path: str, params: Any = None, json: Any = None) -> Any:
        return self.get_result

    def post(self, path: str, params: Any = None, json: Any = None) -> Any:
        return self.post_result

    def patch(self, path: str, params: Any = None, json: Any = None) -> Any:
        return self.patch_result

    def delete(self, path: str, params: Any = None, json: Any = None) -> Any:
        return self.delete_result


class RecordingClient(PlainClient):
    """Records every request, for checking that all implementations agree."""

    def __init__(self, **presets: Any) -> None:
        super().__init__(**presets)
        self.requests: list[tuple] = []

    def _record(self, method: str, path: Any, args: tuple, kwargs: dict) -> None:
        shown = tuple((k, type(v).__name__, list(v.items()) if isinstance(v, dict) else v) for k, v in kwargs.items())
        self.requests.append((method, type(path).__name__, path, args, shown))

    def get(self, path, *args, **kwargs):
        self._record("GET", path, args, kwargs)
        return self.get_result

    def post(self, path, *args, **kwargs):
        self._record("POST", path, args, kwargs)
        return self.post_result

    def patch(self, path, *args, **kwargs):
        self._record("PATCH", path, args, kwargs)
        return self.patch_result

    def delete(self, path, *args, **kwargs):
        self._record("DELETE", path, args, kwargs)
        return self.delete_result


def make_client(kind: str, case: Case) -> Any:
    """kind: "c" (the C fake), "py" (plain Python fake), "rec" (recording)."""
    presets = {case.method: case.response()}
    if kind == "c":
        import fakes

        return fakes.Client(**presets)
    if kind == "py":
        return PlainClient(**presets)
    if kind == "rec":
        return RecordingClient(**presets)
    raise ValueError(kind)


def fake_model() -> Any:
    import fakes

    return fakes.Model


# ---------------------------------------------------------------------------
# Response data


def item_summary(i: int) -> dict:
    return {"id": i, "source_id": 7, "identifier": f"item-{i}", "is_synchronized": i % 2 == 0, "has_priority": False}


def connector_data(i: int) -> dict:
    return {"name": f"connector-{i}", "package_name": f"lumaro-connector-{i}", "version": "1.0.0"}


_cache: dict[str, Any] = {}


def _cached(key: str, make: Callable[[], Any]) -> Callable[[], Any]:
    def get() -> Any:
        if key not in _cache:
            _cache[key] = make()
        return _cache[key]

    return get


ITEMS_10 = _cached("items10", lambda: [item_summary(i) for i in range(10)])
ITEMS_1000 = _cached("items1000", lambda: [item_summary(i) for i in range(1000)])
CONNECTORS_10 = _cached("conn10", lambda: [connector_data(i) for i in range(10)])
CONNECTORS_1000 = _cached("conn1000", lambda: [connector_data(i) for i in range(1000)])
ONE_ITEM = _cached("item", lambda: dict(item_summary(42), error_message=None, attempts=0))
ONE_CONNECTOR = _cached("connector", lambda: connector_data(1))
REPORT = _cached("report", lambda: "Sync item 42 failed: connection reset by peer")
NOTHING = lambda: None  # noqa: E731


# ---------------------------------------------------------------------------
# Cases


class Case:
    """One benchmark case.

    key: short identifier; label: what the table shows; function: the endpoint
    function; call: the call, with f (the function), client, ob and od (two
    enumeration members) in scope; method: the client method whose preset
    answers; scale: share of N for slow cases; failing: the call raises
    TypeError, which the loop catches; main: also run with the plain Python
    client.
    """

    def __init__(
        self,
        key: str,
        label: str,
        function: str,
        call: str,
        method: str,
        response: Callable[[], Any] = NOTHING,
        scale: float = 1.0,
        failing: bool = False,
        main: bool = True,
    ) -> None:
        self.key = key
        self.label = label
        self.function = function
        self.call = call
        self.method = method
        self.response = response
        self.scale = scale
        self.failing = failing
        self.main = main and not failing

    @property
    def stmt(self) -> str:
        if self.failing:
            return f"try:\n    {self.call}\nexcept TypeError:\n    pass"
        return self.call

    def source(self) -> str:
        body = "\n".join("        " + line for line in self.stmt.splitlines())
        return f"def bench(_it, f, client, ob, od):\n    for _ in _it:\n{body}\n"


LIST_KW = (
    "f(client, 7, query='disk', is_synchronized=False, has_priority=True, "
    "scope_identifier='team-a', order_by=ob, order_direction=od, offset=20, limit=50)"
)

# The cases chosen for the endpoints; with those of the rows they do not call,
# CASES (below).
CHOSEN: list[Case] = [
    Case("list", "sync_item_list(c, 7), 10 items", "sync_item_list", "f(client, 7)", "get", ITEMS_10),
    Case(
        "list1000", "sync_item_list(c, 7), 1000 items", "sync_item_list", "f(client, 7)", "get", ITEMS_1000, scale=0.05
    ),
    Case("listkw", "sync_item_list, 8 keywords, 10 items", "sync_item_list", LIST_KW, "get", ITEMS_10),
    Case("get", "sync_item_get(c, 42)", "sync_item_get", "f(client, 42)", "get", ONE_ITEM),
    Case("reset", "sync_item_reset(c, 42)", "sync_item_reset", "f(client, 42)", "patch"),
    Case("prioritize", "sync_item_prioritize(c, 42)", "sync_item_prioritize", "f(client, 42)", "patch"),
    Case(
        "report",
        "sync_item_report_error(c, 42, msg)",
        "sync_item_report_error",
        "f(client, 42, 'connection reset by peer')",
        "post",
    ),
    Case(
        "errreport",
        "sync_item_get_error_report(c, 42, msg)",
        "sync_item_get_error_report",
        "f(client, 42, 'connection reset by peer')",
        "get",
        REPORT,
    ),
    Case("clist", "connector_list(c), 10 items", "connector_list", "f(client)", "get", CONNECTORS_10),
    Case(
        "clist1000", "connector_list(c), 1000 items", "connector_list", "f(client)", "get", CONNECTORS_1000, scale=0.05
    ),
    Case(
        "cget", "connector_get(c, 'my-connector')", "connector_get", "f(client, 'my-connector')", "get", ONE_CONNECTOR
    ),
    Case(
        "cgetenc",
        "connector_get(c, 'my connector/é?')",
        "connector_get",
        "f(client, 'my connector/é?')",
        "get",
        ONE_CONNECTOR,
    ),
    Case(
        "pypi",
        "connector_install_from_pypi(c, pkg, ver)",
        "connector_install_from_pypi",
        "f(client, 'lumaro-connector-files', '1.4.2')",
        "post",
    ),
    Case(
        "local",
        "connector_install_from_local(c, path, editable=True)",
        "connector_install_from_local",
        "f(client, '/opt/connectors/files', editable=True)",
        "post",
    ),
    Case(
        "install",
        "connector_install(c, path)",
        "connector_install",
        "f(client, '/opt/connectors/files')",
        "post",
        ONE_CONNECTOR,
    ),
    Case(
        "upypi",
        "connector_update_from_pypi(c, pkg)",
        "connector_update_from_pypi",
        "f(client, 'lumaro-connector-files')",
        "post",
    ),
    Case(
        "ulocal",
        "connector_update_from_local(c, path)",
        "connector_update_from_local",
        "f(client, '/opt/connectors/files')",
        "post",
    ),
    Case(
        "uninstall",
        "connector_uninstall(c, 'my-connector')",
        "connector_uninstall",
        "f(client, 'my-connector')",
        "delete",
    ),
    Case("failcount", "fails: sync_item_get(c) (count)", "sync_item_get", "f(client)", "get", ONE_ITEM, failing=True),
    Case(
        "failtype",
        "fails: sync_item_get(c, '7') (type)",
        "sync_item_get",
        "f(client, '7')",
        "get",
        ONE_ITEM,
        failing=True,
    ),
]
# A case of its own for each row that the chosen cases do not call: its
# required arguments, the response of its result.
RESPONSES = {"none": NOTHING, "model": ONE_ITEM, "list": ITEMS_10, "str": REPORT}


def _from_rows() -> dict[str, Any]:
    rows = _rows()
    made = CHOSEN + [
        Case(
            row["name"],
            f"{row['name']}({', '.join(['c', *row['arguments']])})",
            row["name"],
            f"f({', '.join(['client', *row['arguments']])})",
            row["method"],
            RESPONSES[row["result"]],
        )
        for row in rows
        if not any(case.function == row["name"] for case in CHOSEN)
    ]
    return {
        "FUNCTION_NAMES": tuple(row["name"] for row in rows),
        "CASES": made,
        "CASE_BY_KEY": {case.key: case for case in made},
    }


def __getattr__(name: str) -> Any:
    """FUNCTION_NAMES, CASES and CASE_BY_KEY, read from the rows at their first use: after
    the build of the C helpers has written them (build.py), in the driver."""
    if name not in ("FUNCTION_NAMES", "CASES", "CASE_BY_KEY"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals().update(_from_rows())
    return globals()[name]


def _of_rows(name: str) -> Any:
    return globals()[name] if name in globals() else __getattr__(name)


BASELINE = Case("loop", "empty loop", "sync_item_get", "pass", "get", main=False)

# The call protocol: the same call of an empty builtin and of an empty
# instance of a function type (bench/fakes/fakes.c), by position and with a
# keyword (the interpreter may take another road for each).  The project's
# endpoint functions are of a function type of their own; the floor's are
# builtins, which the interpreter calls by a shorter road.
PROTOCOL = {
    "positional": (
        Case("callbuiltin", "empty builtin", "fakes.builtin_nothing", "f(client, 42)", "get", main=False),
        Case(
            "callfunction", "empty function type instance", "fakes.function_nothing", "f(client, 42)", "get", main=False
        ),
    ),
    "keywords": (
        Case(
            "callbuiltinkw",
            "empty builtin, a keyword",
            "fakes.builtin_nothing",
            "f(client, 42, editable=True)",
            "get",
            main=False,
        ),
        Case(
            "callfunctionkw",
            "empty function type instance, a keyword",
            "fakes.function_nothing",
            "f(client, 42, editable=True)",
            "get",
            main=False,
        ),
    ),
}
PROTOCOL_CASES = [case for pair in PROTOCOL.values() for case in pair]


def call_shape(case: Case) -> str:
    """Which call protocol a case's call pays: "keywords" or "positional"."""
    return "keywords" if re.search(r"\b\w+=", case.call) else "positional"


EXTRA_CASES = {case.key: case for case in [BASELINE, *PROTOCOL_CASES]}


def enum_args() -> tuple[Any, Any]:
    enums = importlib.import_module("lumaro_sdk.sync._client.schemas.enums")
    sort_key = next(iter(enums.SyncItemSortKey))
    direction = next(iter(enums.OrderDirection))
    return sort_key, direction


def compile_case(case: Case) -> Callable[..., None]:
    namespace: dict[str, Any] = {}
    exec(compile(case.source(), f"<bench {case.key}>", "exec"), namespace)
    return namespace["bench"]


class Prepared:
    """One case ready to run: the loop function and its arguments."""

    def __init__(self, loop: Callable[..., None], args: tuple) -> None:
        self.loop = loop
        self.args = args

    def run(self, n: int) -> None:
        from itertools import repeat

        self.loop(repeat(None, n), *self.args)


def prepare(case: Case, impl: Impl, client_kind: str) -> Prepared:
    ob, od = enum_args()
    client = make_client(client_kind, case)
    if case.function.startswith("fakes."):
        import fakes

        function = getattr(fakes, case.function.split(".", 1)[1])
    else:
        function = impl.functions[case.function]
    return Prepared(compile_case(case), (function, client, ob, od))


# ---------------------------------------------------------------------------
# Checking that the implementations agree


def _outcome(case: Case, impl: Impl) -> tuple[Any, list, str]:
    ob, od = enum_args()
    client = make_client("rec", case)
    scope = {"f": impl.functions[case.function], "client": client, "ob": ob, "od": od}
    try:
        result = eval(case.call, scope)
    except Exception as exc:
        tb = exc.__traceback__
        entries = []
        while tb is not None:
            entries.append(f"{tb.tb_frame.f_code.co_name}:{tb.tb_lineno}")
            tb = tb.tb_next
        # entries[0] is this function, entries[1] the evaluated call
        last = entries[-1] if len(entries) > 2 else "no entry for the function"
        return (type(exc).__name__,), client.requests, f"{type(exc).__name__}: {exc} [{last}]"
    return ("ok", result), client.requests, ""


def verify(impls: dict[str, Impl]) -> tuple[list[str], list[str]]:
    """Run every case once per implementation with a recording client.

    Returns (problems, notes): differences in the requests made or the
    results returned, and how each implementation reports the failing calls.
    """
    problems: list[str] = []
    notes: list[str] = []
    model = fake_model()
    for impl in impls.values():
        impl.bind_models(model)
    for case in _of_rows("CASES"):
        outcomes = {name: _outcome(case, impl) for name, impl in impls.items()}
        reference_name = "plain" if "plain" in outcomes else next(iter(outcomes))
        ref = outcomes[reference_name]
        for name, out in outcomes.items():
            if out[0] != ref[0] or out[1] != ref[1]:
                problems.append(
                    f"{case.label}: {name} made {out[1]!r} -> {out[0]!r}, "
                    f"{reference_name} made {ref[1]!r} -> {ref[0]!r}"
                )
            if case.failing:
                notes.append(f"{case.label}: {IMPL_TITLES[name]}: {out[2]}")
        if not case.failing and not ref[1]:
            problems.append(f"{case.label}: no request made")
    problems += verify_edges(impls)
    return problems, notes


# Calls off the measured paths, made by every implementation with every
# API_VERSION below: what a fast path hands on to a general one (large and
# negative ids, conversions, keywords in any order, names to encode, values of
# API_VERSION that are no ASCII str) must come out the same.
EDGE_CALLS = (
    ("sync_item_get", "f(client, -7)"),
    ("sync_item_get", "f(client, 0)"),
    ("sync_item_get", "f(client, 2**40)"),
    ("sync_item_get", "f(client, -2**70)"),
    ("sync_item_get", "f(client, True)"),
    ("sync_item_get", "f(client, 3.9)"),
    ("sync_item_get", "f(client, Decimal('12.7'))"),
    ("sync_item_get", "f(item_id=5, client=client)"),
    ("sync_item_get", "f(client, '7')"),
    ("sync_item_get", "f(client, 1, item_id=2)"),
    ("sync_item_reset", "f(client, sync_item_id=1073741823)"),
    ("sync_item_prioritize", "f(client, 1073741824)"),
    ("sync_item_report_error", "f(client, message='x', sync_item_id=3)"),
    ("sync_item_get_error_report", "f(client, 3, 'é')"),
    ("sync_item_list", "f(client, 7, 'q', True, False, 's', ob, od, 1, 2)"),
    ("sync_item_list", "f(client, 7, limit=3, query='x')"),
    ("sync_item_list", "f(client, 7.5, offset=True)"),
    ("sync_item_list", "f(client=client, source_id=1, order_direction=od)"),
    ("sync_item_list", "f(client, 7, is_synchronized=1)"),
    ("connector_list", "f(client=client)"),
    ("connector_get", "f(client, 'a b')"),
    ("connector_get", "f(client, '')"),
    ("connector_get", "f(client, '.')"),
    ("connector_uninstall", "f(client, '..')"),
    ("connector_get", "f(client, '...')"),
    ("connector_get", "f(client, '\U0001f600x')"),
    ("connector_get", "f(client, 'A-Z_a~z.09')"),
    ("connector_get", "f(client, name='x/y?z#%')"),
    ("connector_uninstall", "f(client, 'a-connector-with-a-name-longer-than-sixteen-bytes')"),
    ("connector_install_from_pypi", "f(client, 'p', None, 'u')"),
    ("connector_install_from_pypi", "f(client, 'p', index_url='u', version='1')"),
    ("connector_install_from_local", "f(client, '/p')"),
    ("connector_install_from_local", "f(client, '/p', 'yes')"),
    ("connector_install_from_local", "f(client, '/p', None)"),
    ("connector_install", "f(client, package_path='/p')"),
    ("connector_update_from_pypi", "f(client, 'p', 'u')"),
    ("connector_update_from_local", "f(client, '/p')"),
)
EDGE_API_VERSIONS = ("v1", 2, "vé", 2.5, "a-much-longer-api-version")


def verify_edges(impls: dict[str, Impl]) -> list[str]:
    from decimal import Decimal

    ob, od = enum_args()
    problems: list[str] = []

    def outcome(impl: Impl, function: str, call: str, response: Any) -> tuple:
        client = RecordingClient(get=response, post=response, patch=response, delete=response)
        scope = {"f": impl.functions[function], "client": client, "ob": ob, "od": od, "Decimal": Decimal}
        try:
            result: Any = ("ok", eval(call, scope))
        except Exception as exc:
            result = (type(exc).__name__,)
        return result, client.requests

    try:
        for api_version in EDGE_API_VERSIONS:
            for impl in impls.values():
                for module in impl.modules:
                    module.API_VERSION = api_version
            for function, call in EDGE_CALLS:
                response = [{"a": 1}, {"b": 2}] if function.endswith("_list") else {"a": 1}
                outcomes = {name: outcome(impl, function, call, response) for name, impl in impls.items()}
                reference = outcomes.get("plain") or next(iter(outcomes.values()))
                for name, out in outcomes.items():
                    if out != reference:
                        problems.append(
                            f"API_VERSION={api_version!r}, {call} ({function}): {name} {out!r}, plain {reference!r}"
                        )
    finally:
        for impl in impls.values():
            for module in impl.modules:
                module.API_VERSION = "v1"
    return problems
