"""The source view of each module: the Python rendering of its body and of every endpoint
body, in linecache under the source path, where the tools read the lines of traceback
entries and code objects.

The view and the tables are one fact: every line of tests/endpoint_table.py is checked
against the view's line at that number, the view is the twin's source (tests/twin.py), and
the twin makes the requests the endpoint makes.
"""

from __future__ import annotations

import ast
import inspect
import json
import linecache
import re
import textwrap
from decimal import Decimal
from pathlib import Path

import endpoint_table as table
import pytest
import twin
from endpoint_table import CONNECTORS, ENDPOINTS, ITEMS, SOURCE, Endpoint
from fakes import RecordingClient, run_fresh

TESTS = str(Path(__file__).resolve().parent)


def view_line(endpoint: Endpoint, line: int) -> str:
    return linecache.getline(endpoint.source, line)


def step_pattern(endpoint: Endpoint, step: str) -> str:
    """What the view's line of a body step shows."""
    if step in ("params", "body"):
        keyword = "json" if step == "body" else "params"
        first_key = next(iter(endpoint.body(endpoint.valid_values(None))))
        return rf'\b{keyword}\b[^=]*(=|: Dict\[str, Any\] =) ?\{{"{first_key}": {first_key}\b'
    if step.startswith("params."):
        key = step.split(".", 1)[1]
        value = f"{key}.value" if key in ("order_by", "order_direction") else key
        value = '"true"' if key == "editable" else value
        return rf'^        params\["{key}"\] = {value}$'
    if step == "path":
        return r'f"/api/\{API_VERSION\}/sync/'
    if step == "request":
        return rf"\bclient\.{endpoint.method}\("
    if step == "result":
        return {
            "list": rf"return \[{endpoint.model}\.model_validate\(item\) for item in response_data\]",
            "model": rf"return {endpoint.model}\.model_validate\(response_data\)",
            "str": r"return response_data$",
        }[endpoint.result]
    raise KeyError(step)


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_every_line_of_the_table_renders_its_step(endpoint):
    table.module(endpoint)
    checks = [(endpoint.def_line, rf"^def {endpoint.name}\(")]
    for param in endpoint.params:
        if param.line:
            checks.append((param.line, rf"\b{param.name}: {param.annotation}\b"))
    checks += [(step.line, step_pattern(endpoint, step.name)) for step in endpoint.steps]
    for line, pattern in checks:
        text = view_line(endpoint, line).rstrip("\n")
        assert re.search(pattern, text), f"line {line}: {text!r} does not match {pattern!r}"


@pytest.mark.parametrize("module_name", [ITEMS, CONNECTORS])
def test_the_view_is_the_module_as_python(module_name):
    """The view parses; its first lines are the module's docstring, imports and API_VERSION;
    each def stands two blank lines after API_VERSION or the function before, at its def
    line, and its last statement at the table's last line."""
    module = table.module(module_name)
    text = twin.source_view(module_name)
    tree = ast.parse(text)
    assert ast.get_docstring(tree) == module.__doc__
    imports = [node for node in tree.body if isinstance(node, ast.ImportFrom)]
    for node in imports:
        for alias in node.names:
            assert getattr(module, alias.name) is not None
    (version,) = [node for node in tree.body if isinstance(node, ast.Assign)]
    assert ast.literal_eval(version.value) == module.API_VERSION
    functions = {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}
    endpoints = [e for e in ENDPOINTS if e.module == module_name]
    assert list(functions) == [e.name for e in endpoints]
    before = version.end_lineno
    for endpoint in endpoints:
        node = functions[endpoint.name]
        assert node.lineno == before + 3, endpoint.name
        before = node.end_lineno
        last = max(getattr(child, "lineno", 0) for child in ast.walk(node))
        assert (node.lineno, last) == (endpoint.def_line, endpoint.last_line), endpoint.name
        code = table.function(endpoint).__code__
        assert max(line for _, _, line in code.co_lines() if line) == endpoint.last_line
        # The docstring, then, on its line, the function's argument tests where it has any.
        assert ast.get_docstring(node) == endpoint.summary
        tested = [p for p in endpoint.params if p.test != table.NO_TEST]
        if tested:
            # what the tests give: the conversions' values, and the path's segments
            segments = {text for kind, text in endpoint.path_pieces if kind == "name"}
            given = [p.name for p in tested if p.test in (table.INT, table.TRUTH) or p.name in segments]
            assigned = f"{', '.join(given)}{',' if len(given) == 1 else ''} = " if given else ""
            tests = node.body[1]
            assert ast.unparse(tests) == f"{assigned}__loader__.arguments({endpoint.name!r}, locals())"
            assert tests.lineno == node.body[0].lineno


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_inspect_gives_the_source_of_the_code(endpoint):
    """inspect.getsource of __code__ is the function's source, as for a Python function's;
    of the function itself it raises TypeError, as for any callable that is not one."""
    function = table.function(endpoint)
    source = inspect.getsource(function.__code__)
    assert source.startswith(f"def {endpoint.name}(")
    lines = source.splitlines()
    assert endpoint.def_line + len(lines) - 1 >= endpoint.last_line
    with pytest.raises(TypeError):
        inspect.getsource(function)


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_the_twin_makes_the_endpoints_requests(endpoint):
    """The twin, the view run as Python, is the same function: same signature and the same
    request for the same arguments (each optional one given), the same result."""
    endpoint_subject, twin_subject = twin.subject("endpoint"), twin.subject("twin")
    try:
        results = []
        for subject in (endpoint_subject, twin_subject):
            subject.bind_models()
            client = RecordingClient(table.good_response(endpoint))
            function = subject.function(endpoint)
            kwargs = {
                p.name: p.valid
                for p in endpoint.params[1:]
                if p.valid is not None and p.name not in ("order_by", "order_direction")
            }
            result = function(client, **kwargs)
            results.append((client.requests, result))
        assert str(inspect.signature(twin_subject.function(endpoint))) == str(
            inspect.signature(endpoint_subject.function(endpoint))
        )
        assert results[0] == results[1]
    finally:
        endpoint_subject.restore()
        twin_subject.restore()


class HostileFormat(int):
    """An int subclass whose text is not its digits."""

    def __format__(self, spec):
        return "HOSTILE"


class HostileText(str):
    def __format__(self, spec):
        return "HOSTILE"


class Index:
    def __index__(self):
        return 9


class IndexRaises:
    def __index__(self):
        raise LookupError("no index")


class BoolRaises:
    def __bool__(self):
        raise LookupError("no truth")


# Values that the argument tests convert, or refuse, other than a canonical call does.
HOSTILE = {
    table.INT: [True, HostileFormat(5), 3.9, -2.5, Decimal("7.8"), Index(), IndexRaises(), float("nan"),
                "12", HostileText("1"), None],
    table.STR: [HostileText("x"), None, 5, b"x", "a/b?c", "é", "", ".."],
    table.OPT_STR: [HostileText("x"), None, 5],
    table.OPT_BOOL: [None, True, 1, 0.0],
    table.TRUTH: [None, "yes", "", 0, 2, BoolRaises()],
}  # fmt: skip
HOSTILE_CASES = [
    (endpoint, param.name, value)
    for endpoint in ENDPOINTS
    for param in endpoint.params
    for value in HOSTILE.get(param.test, [])
]


def outcome_of(subject, endpoint: Endpoint, name: str, value) -> tuple:
    """The requests and the result of a call with `value` for the parameter `name` and valid
    values for the others; or the exception's type and text."""
    client = RecordingClient(table.good_response(endpoint))
    kwargs = {p.name: p.valid for p in endpoint.params[1:] if p.required}
    kwargs[name] = value
    try:
        result = subject.function(endpoint)(client, **kwargs)
    except Exception as error:
        return type(error), str(error), client.requests
    return "returned", result, client.requests


@pytest.mark.parametrize(
    "endpoint, name, value",
    HOSTILE_CASES,
    ids=[
        f"{e.name}-{n}-{type(v).__name__}{'-' + v.encode().hex() if type(v) is str else ''}"
        for e, n, v in HOSTILE_CASES
    ],
)
def test_the_view_converts_and_tests_the_arguments_as_the_function_does(endpoint, name, value):
    """Run as Python (the twin), the view makes the endpoint's requests with the endpoint's
    conversions, and refuses what the endpoint refuses with the same exception, for values
    that a canonical call never passes: True and int subclasses whose text is not their
    digits, floats and other numbers, hostile __index__, str subclasses, None, and names
    that the path encodes or refuses."""
    endpoint_subject, twin_subject = twin.subject("endpoint"), twin.subject("twin")
    try:
        outcomes = []
        for subject in (endpoint_subject, twin_subject):
            subject.bind_models()
            outcomes.append(outcome_of(subject, endpoint, name, value))
        assert outcomes[0] == outcomes[1]
    finally:
        endpoint_subject.restore()
        twin_subject.restore()


# ---------------------------------------------------------------------------
# linecache


PRELUDE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
import endpoint_table
endpoint_table.schema_stubs_if_needed()


def report(**facts):
    print(json.dumps(facts))
"""


def fresh(code: str, **options) -> dict:
    result = run_fresh(PRELUDE + textwrap.dedent(code), **options)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_the_view_is_entered_lazily_under_the_path_and_the_working_directory():
    facts = fresh(
        f"""
        import linecache, os
        from lumaro_sdk.sync._client.resources import items
        path = {SOURCE[ITEMS]!r}
        absolute = os.path.join(os.getcwd(), path)
        before = [len(linecache.cache[path]), linecache.cache[path] is linecache.cache[absolute]]
        lines = linecache.getlines(path)
        entry = linecache.cache[path]
        linecache.checkcache()
        kept = linecache.getlines(path) == lines == linecache.getlines(absolute)
        linecache.clearcache()
        report(before=before, first=lines[0], size=entry[0], mtime=entry[1], kept=kept,
               cleared=linecache.getlines(path))
        """
    )
    assert facts["before"] == [1, True]  # linecache's lazy form, one entry under both names
    assert facts["first"] == '"""Sync items resource endpoints."""\n'
    assert facts["mtime"] is None and facts["size"] > 0
    assert facts["kept"] is True
    assert facts["cleared"] == []  # clearcache() drops the view, as the lines of every file


# A failure at the request of sync_item_get, and the source line its traceback shows.
FAILING = """
import inspect, linecache, traceback
from lumaro_sdk.sync._client.resources import items

class Client:
    def get(self, path):
        raise KeyError(path)

def failure():
    try:
        items.sync_item_get(Client(), 1)
    except KeyError as error:
        return error

def shown(error):
    text = "".join(traceback.format_exception(error))
    return 'response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")' in text
"""


def test_lines_come_back_after_linecache_is_cleared():
    """As a file's lines do: the next failure's traceback shows its line again, and so does
    one made before the cache was cleared (traceback finds the source through the module's
    loader, as for any module whose source is no file), and the code's source, which
    pytest's --tb=long and inspect read, is there again after the failure."""
    facts = fresh(
        FAILING
        + textwrap.dedent(
            """
        made_before = failure()
        linecache.clearcache()
        before = shown(made_before)
        linecache.clearcache()
        after = shown(failure())
        code = inspect.getsource(items.sync_item_get.__code__).startswith("def sync_item_get(")
        linecache.checkcache()
        checked = shown(failure())
        linecache.cache.pop(items.sync_item_get.__code__.co_filename)
        popped = shown(failure())
        report(before=before, after=after, code=code, checked=checked, popped=popped)
        """
        )
    )
    assert facts == {"before": True, "after": True, "code": True, "checked": True, "popped": True}


def test_the_modules_loader_gives_the_view_and_keeps_importlib_working():
    """The module's loader, once a tool needs it, is importlib's loader of extension modules
    with the view as its source: the spec's and __loader__ alike, so that the import system's
    checks, importing again, reloading and pickling work as before."""
    facts = fresh(
        FAILING
        + textwrap.dedent(
            f"""
        import importlib, importlib.machinery, importlib.util, pickle, sys, warnings
        failure()
        loader = items.__loader__
        view = "".join(linecache.getlines({SOURCE[ITEMS]!r}))
        facts = dict(
            same=loader is items.__spec__.loader,
            extension=isinstance(loader, importlib.machinery.ExtensionFileLoader),
            state=(loader.name, loader.path) == (items.__name__, items.__file__),
            source=loader.get_source(items.__name__) == view,
            other=loader.get_source("another") is None,
            found=importlib.util.find_spec(items.__name__) is items.__spec__,
            pickled=pickle.loads(pickle.dumps(items.__spec__)).loader == loader,
        )
        del sys.modules[items.__name__]
        again = importlib.import_module(items.__name__)
        facts["again"] = again is items and items.__spec__.loader == items.__loader__
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            facts["reloaded"] = importlib.reload(items) is items
        facts["shown after reload"] = shown(failure())
        linecache.clearcache()
        facts["shown after reload and clear"] = shown(failure())
        report(**facts)
        """
        )
    )
    assert facts == dict.fromkeys(facts, True)


def test_entered_at_a_failure_once_linecache_is_loaded():
    """Where nothing had loaded linecache when the module ran, the view is entered at the
    first failure after it is loaded; linecache itself is never imported for it."""
    facts = fresh(
        f"""
        import sys, types
        sys.modules.pop("linecache", None)
        # The library's modules as stand-ins that load nothing (the real client loads
        # linecache, through logging and traceback).
        for name, names in [("lumaro_sdk._client.client", ["LumaroHTTPClient"]),
                            ("lumaro_sdk.sync._client.schemas", ["SyncItemRead", "SyncItemReadSummary"]),
                            ("lumaro_sdk.sync._client.schemas.enums", ["OrderDirection", "SyncItemSortKey"])]:
            stand_in = types.ModuleType(name)
            for attribute in names:
                setattr(stand_in, attribute, type(attribute, (), {{}}))
            sys.modules[name] = stand_in
        from lumaro_sdk.sync._client.resources import items

        class Client:
            def get(self, path):
                raise KeyError(path)

        loaded = "linecache" in sys.modules
        try:
            items.sync_item_get(Client(), 1)
        except KeyError:
            pass
        imported_for_it = "linecache" in sys.modules
        import linecache, traceback
        before = {SOURCE[ITEMS]!r} in linecache.cache
        try:
            items.sync_item_get(Client(), 1)
        except KeyError as error:
            text = "".join(traceback.format_exception(error))
        report(loaded=loaded, imported_for_it=imported_for_it, before=before, text=text)
        """
    )
    assert facts["loaded"] is False
    assert facts["imported_for_it"] is False
    assert facts["before"] is False
    assert '    response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")\n' in facts["text"]


MISSING = [
    (ITEMS, "lumaro_sdk.sync._client.schemas", "SyncItemRead", 7),
    (ITEMS, "lumaro_sdk._client.client", "LumaroHTTPClient", 5),
    (CONNECTORS, "lumaro_sdk.sync._client.schemas", "ConnectorRead", 7),
]


@pytest.mark.parametrize("module_name, module, name, line", MISSING, ids=[f"{m[0][-5:]}-{m[2]}" for m in MISSING])
def test_a_failed_module_execution_shows_its_statement_and_namespace(module_name, module, name, line):
    facts = fresh(
        f"""
        import importlib, traceback
        delattr(importlib.import_module({module!r}), {name!r})
        try:
            importlib.import_module({module_name!r})
        except ImportError as error:
            tb = error.__traceback__
            while tb.tb_frame.f_code.co_filename != {table.SOURCE[module_name]!r}:
                tb = tb.tb_next
            frame = tb.tb_frame
            report(
                lines=traceback.format_exception(error),
                line=tb.tb_lineno,
                locals_are_globals=frame.f_locals is frame.f_globals,
                bound=sorted(name for name in frame.f_locals if not name.startswith("__")),
            )
        """
    )
    statement = linecache.getline(table.SOURCE[module_name], line)
    assert statement.startswith(f"from {module} import ") and name in statement
    text = "".join(facts["lines"])
    assert f'  File "{table.SOURCE[module_name]}", line {line}, in init {module_name}\n    {statement}' in text
    assert facts["line"] == line
    # As a module's frame: its locals are the namespace, with what the lines before bound.
    assert facts["locals_are_globals"] is True
    assert name not in facts["bound"]


def test_each_failed_execution_has_a_frame_of_its_own():
    """Two failed imports: each entry has its own frame, on its own module's namespace, which
    lives as long as the traceback."""
    facts = fresh(
        f"""
        import gc, importlib, weakref
        import lumaro_sdk.sync._client.schemas as schemas
        del schemas.SyncItemRead

        class Marker:
            pass

        def failed_entry():
            try:
                importlib.import_module({ITEMS!r})
            except ImportError as error:
                tb = error.__traceback__
                while tb.tb_frame.f_code.co_filename != {SOURCE[ITEMS]!r}:
                    tb = tb.tb_next
                return error, tb

        first, first_entry = failed_entry()
        first_entry.tb_frame.f_locals["marker"] = marker = Marker()
        alive = weakref.ref(marker)
        second, second_entry = failed_entry()
        distinct = first_entry.tb_frame is not second_entry.tb_frame
        apart = "marker" not in second_entry.tb_frame.f_locals
        del marker, first, first_entry
        gc.collect()
        report(distinct=distinct, apart=apart, released=alive() is None, line=second_entry.tb_lineno)
        """
    )
    assert facts == {"distinct": True, "apart": True, "released": True, "line": 7}
