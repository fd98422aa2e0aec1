"""The endpoint functions as data: the tests' one place for what each one is.

The rows are read from the modules themselves: each module enters its
source view in linecache (tests/twin.py), the module as Python would have it,
and every row below is derived from the view's def statements and bodies, so
that an endpoint added to a module, or moved in it, is here at once.  Each row
gives what the tests need to call an endpoint on its success path and to
reach each of its failure paths: the parameters with their tests,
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

import os
from dataclasses import dataclass, field
from typing import Any, Callable

ITEMS = "lumaro_sdk.sync._client.resources.items"
CONNECTORS = "lumaro_sdk.sync._client.resources.connectors"
SOURCE = {
    ITEMS: "src/lumaro_sdk/sync/_client/resources/items",
    CONNECTORS: "src/lumaro_sdk/sync/_client/resources/connectors",
}

# Whether the modules take the public routes, as they do where the
# interpreter's layout is not proven (LUMARO_INTERPRETER_LAYOUT=off forces
# that): then no profiler is told of a call (docs/tools.md).
PUBLIC_ROUTES = os.environ.get("LUMARO_INTERPRETER_LAYOUT") == "off"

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
    # The request path's pieces, in order: ("text", TEXT) or ("name", NAME), the name
    # API_VERSION or a parameter's.
    path_pieces: tuple = ()
    # How the mapping handed over is made, key by key: (key, parameter, how), how one of
    # "always", "unless_none", "value_unless_none" (its `value`), "true_if_set" ("true").
    mapping: tuple = ()
    node: Any = field(default=None, compare=False, repr=False)  # the view's def statement

    @property
    def request(self) -> str:
        """The request, as the docs write it: "GET /api/{API_VERSION}/sync/items/{item_id}"."""
        path = "".join(text if kind == "text" else f"{{{text}}}" for kind, text in self.path_pieces)
        return f"{self.method.upper()} {path}"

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


def function(endpoint: Endpoint | str):
    import importlib

    endpoint = _row(endpoint)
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
    endpoint = _row(endpoint)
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
    endpoint = _row(endpoint)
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


# ---------------------------------------------------------------------------
# The rows, read from the source views


# A value that passes each parameter's test, by the parameter's name; a name
# not here takes the one of its test.
VALID = {
    "source_id": 7, "query": "q", "is_synchronized": False, "has_priority": True, "scope_identifier": "scope",
    "offset": 0, "limit": 100, "item_id": 42, "sync_item_id": 7, "message": "boom", "name": "my-connector",
    "package_name": "pkg", "version": "1.0", "index_url": "https://index.invalid/simple",
    "package_path": "/srv/pkg", "editable": True,
}  # fmt: skip
VALID_OF_TEST = {INT: 7, TRUTH: True, STR: "text", OPT_STR: "text", OPT_BOOL: True, NO_TEST: None}
TEST_OF_ANNOTATION = {annotation: test for test, annotation in ANNOTATIONS.items()}
# The type a parameter's test takes, as the docstring's signature line shows it before the name.
TYPE_WORDS = {INT: "int ", TRUTH: "bool ", OPT_BOOL: "bool ", STR: "str ", OPT_STR: "str "}
# A new dict holds five keys before it grows.
ROOMY_KEYS = 5


def _last_line(lines: list[str], node) -> int:
    """The function's last line that does more than close brackets."""
    line = node.end_lineno
    while (text := lines[line - 1].strip()) and set(text) <= set(")]}, ") and set(text) & set(")]}"):
        line -= 1
    return line


def _locals(node, params: set) -> tuple:
    """The names the body binds after the parameters, in the order it first binds them."""
    import ast

    found: list[str] = []
    for child in ast.walk(node):
        targets = []
        if isinstance(child, ast.Assign):
            targets = child.targets
        elif isinstance(child, ast.AnnAssign):
            targets = [child.target]
        elif isinstance(child, ast.comprehension):
            targets = [child.target]
        for target in targets:
            if isinstance(target, ast.Name) and target.id not in params and target.id not in found:
                found.append(target.id)
    return tuple(found)


def _client_call(statement):
    """The client call of a statement (`client.METHOD(...)`, alone or assigned), or None."""
    import ast

    value = statement.value if isinstance(statement, (ast.Expr, ast.Assign)) else None
    if (
        isinstance(value, ast.Call)
        and isinstance(value.func, ast.Attribute)
        and isinstance(value.func.value, ast.Name)
        and value.func.value.id == "client"
    ):
        return value
    return None


def _path_pieces(joined) -> tuple:
    import ast

    return tuple(
        ("text", part.value) if isinstance(part, ast.Constant) else ("name", part.value.id) for part in joined.values
    )


def _path_of(pieces: tuple, params: dict) -> Callable:
    """(api text, bound values) -> the path: the f-string's pieces, an int parameter in
    decimal and a str one encoded as one path segment."""

    def piece(kind: str, text: str) -> Callable:
        if kind == "text":
            return lambda api, v: text
        if text == "API_VERSION":
            return lambda api, v: f"{api}"
        if params[text].test == INT:
            return lambda api, v: repr(v[text])
        return lambda api, v: _segment(v[text])

    made = [piece(kind, text) for kind, text in pieces]
    return lambda api, v: "".join(part(api, v) for part in made)


def _mapping_of(node, before: list, value) -> Callable:
    """Bound values -> the mapping handed to the client: the body's statements before the
    call, run as Python, and the keyword's value."""
    import ast

    maker = ast.FunctionDef(
        name="mapping", args=node.args, body=[*before, ast.Return(value)], decorator_list=[], returns=None
    )
    tree = ast.fix_missing_locations(ast.Module(body=[maker], type_ignores=[]))
    namespace: dict = {}
    exec(compile(tree, "<mapping>", "exec"), namespace)
    names = [argument.arg for argument in node.args.args]
    return lambda v: namespace["mapping"](*(v[name] for name in names))


def _param(argument, default, lines: list[str]) -> Param:
    import ast

    annotation = ast.get_source_segment("\n".join(lines), argument.annotation)
    test = TEST_OF_ANNOTATION.get(annotation, NO_TEST)
    return Param(
        argument.arg,
        test,
        REQUIRED if default is None else ast.literal_eval(default),
        line=argument.lineno if test in (INT, TRUTH) else 0,
        valid=VALID.get(argument.arg, VALID_OF_TEST[test]),
        annotation=annotation,
    )


def _signature(name: str, params: tuple, returns: str) -> str:
    shown = [
        f"{TYPE_WORDS.get(p.test, '')}{p.name}: {p.annotation}{'' if p.required else f' = {p.default!r}'}"
        for p in params
    ]
    return f"{name}({', '.join(shown)}) -> {returns}"


def argument_tests(statement) -> bool:
    """Whether `statement` is a function's argument tests, which follow its docstring in the
    view: `(item_id,) = __loader__.arguments("sync_item_get", locals())`."""
    import ast

    value = getattr(statement, "value", None)
    return (
        isinstance(value, ast.Call)
        and isinstance(value.func, ast.Attribute)
        and isinstance(value.func.value, ast.Name)
        and value.func.value.id == "__loader__"
    )


def _endpoint(module_name: str, node, lines: list[str]) -> Endpoint:
    """The row of one def statement of a module's source view."""
    import ast

    arguments = node.args.args
    defaults = [None] * (len(arguments) - len(node.args.defaults)) + node.args.defaults
    params = tuple(_param(argument, default, lines) for argument, default in zip(arguments, defaults, strict=True))
    by_name = {p.name: p for p in params}
    returns = ast.get_source_segment("\n".join(lines), node.returns)
    steps: list[Step] = []
    mapping: list[tuple] = []  # the keys the mapping may hold so far
    method = keyword = model = body = None
    pieces: tuple = ()
    result = "none"

    def always(literal) -> list[tuple]:
        return [(key.value, value.id, "always") for key, value in zip(literal.keys, literal.values, strict=True)]

    # the steps: the statements after the docstring and the argument tests
    statements = [statement for statement in node.body[1:] if not argument_tests(statement)]
    for index, statement in enumerate(statements):
        call = _client_call(statement)
        if call is not None:
            method = call.func.attr
            steps.append(Step("path", call.args[0].lineno))
            pieces = _path_pieces(call.args[0])
            for argument in call.keywords:
                keyword = argument.arg
                if isinstance(argument.value, ast.Dict):
                    steps.append(Step("params" if keyword == "params" else "body", argument.lineno))
                    mapping = always(argument.value)
                body = _mapping_of(node, statements[:index], argument.value)
            steps.append(Step("request", call.lineno))
        elif isinstance(statement, (ast.Assign, ast.AnnAssign)) and isinstance(statement.value, ast.Dict):
            steps.append(Step("params", statement.lineno))
            mapping = always(statement.value)
        elif isinstance(statement, ast.If):
            (insert,) = statement.body
            key, value = insert.targets[0].slice.value, insert.value
            if isinstance(value, ast.Attribute):
                mapping.append((key, value.value.id, "value_unless_none"))
            elif isinstance(value, ast.Constant):
                mapping.append((key, statement.test.id, "true_if_set"))
            else:
                mapping.append((key, value.id, "unless_none"))
            reads = isinstance(value, ast.Attribute)
            steps.append(Step(f"params.{key}", insert.lineno, reads or len(mapping) > ROOMY_KEYS))
        elif isinstance(statement, ast.Return):
            steps.append(Step("result", statement.lineno))
            value = statement.value
            if isinstance(value, ast.ListComp):
                result, model = "list", value.elt.func.value.id
            elif isinstance(value, ast.Call):
                result, model = "model", value.func.value.id
            else:
                result = "str"
        else:
            raise ValueError(f"{node.name}: line {statement.lineno} of the view is no step this table reads")
    return Endpoint(
        module_name,
        node.name,
        def_line=node.lineno,
        last_line=_last_line(lines, node),
        params=params,
        method=method,
        keyword=keyword,
        result=result,
        model=model,
        steps=tuple(steps),
        signature=_signature(node.name, params, returns),
        summary=ast.get_docstring(node),
        returns=returns,
        locals=_locals(node, set(by_name)),
        path=_path_of(pieces, by_name),
        body=body,
        path_pieces=pieces,
        mapping=tuple(mapping),
        node=node,
    )


def _read_rows() -> list[Endpoint]:
    import ast
    import linecache

    schema_stubs_if_needed()
    rows = []
    for module_name, source in SOURCE.items():
        module(module_name)
        lines = [line.rstrip("\n") for line in linecache.getlines(source)]
        tree = ast.parse("\n".join(lines))
        rows += [_endpoint(module_name, node, lines) for node in tree.body if isinstance(node, ast.FunctionDef)]
    return rows


def __getattr__(name: str) -> Any:
    """ENDPOINTS (the rows, in the modules' order), BY_NAME and MODEL_NAMES, read from the
    modules at their first use: importing this module loads neither of them."""
    if name not in ("ENDPOINTS", "BY_NAME", "MODEL_NAMES"):
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    rows = _read_rows()
    globals().update(
        ENDPOINTS=rows,
        BY_NAME={endpoint.name: endpoint for endpoint in rows},
        MODEL_NAMES={(e.module, e.model) for e in rows if e.model},
    )
    return globals()[name]


def body_names(module_name: str) -> list[str]:
    """The names the module body binds, in order: those its view binds (the imported names,
    API_VERSION, the functions), then __test__."""
    import ast
    import linecache

    module(module_name)
    names: list[str] = []
    for node in ast.parse("".join(linecache.getlines(SOURCE[module_name]))).body:
        if isinstance(node, ast.ImportFrom):
            names += [alias.name for alias in node.names]
        elif isinstance(node, ast.Assign):
            names += [target.id for target in node.targets]
        elif isinstance(node, ast.FunctionDef):
            names.append(node.name)
    return [*names, "__test__"]


def _row(endpoint: Endpoint | str) -> Endpoint:
    if isinstance(endpoint, str):
        return (globals().get("BY_NAME") or __getattr__("BY_NAME"))[endpoint]
    return endpoint
