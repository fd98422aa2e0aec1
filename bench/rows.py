"""What the benchmark makes of the project's rows: the plain module, the floor's endpoints, the cases.

    python bench/rows.py      # write them into build/bench and say what each row became

The rows are read from the project's modules, as the tests read them
(tests/endpoint_table.py: each module's source view, its def statements and
bodies), and every row is written out twice:

  - plain_endpoints.py: the row's own Python source, from its module's
    view, with the argument tests a plain function makes first (int() for
    an int, True or False for a flag, an exact type check for a str or
    bool), a str parameter in the path encoded as one segment (quote) after
    a test that it names something, and the result test of a str result;
  - floor_rows.h: the row as the floor's C (bench/floor/floor.c), composed
    of the floor's hand-written steps: one for each shape of a path (fixed,
    an int id with a tail, an encoded name), of a query mapping or JSON body,
    and of a result (None, a str, one model, a list of models); its
    signature, its parameter names and its defaults.

A row with a step no shape here makes fails, naming the row and the step:
the floor, written once per shape, then needs its new shape.  rows.json
gives cases.py each row's name, client method and result, for the cases of
rows without a case of their own.
"""

from __future__ import annotations

import ast
import copy
import json
import os
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
OUT = os.path.join(ROOT, "build", "bench")
sys.path.insert(0, os.path.join(ROOT, "tests"))

import endpoint_table as table  # noqa: E402

INT, TRUTH, STR, OPT_STR, OPT_BOOL = table.INT, table.TRUTH, table.STR, table.OPT_STR, table.OPT_BOOL


class NoShape(Exception):
    """A row has a step for which the floor has no shape."""

    def __init__(self, endpoint: table.Endpoint, step: str) -> None:
        super().__init__(f"{endpoint.name}: the floor has no shape for {step}; write one in bench/floor/floor.c")


# ---------------------------------------------------------------------------
# The plain module

PLAIN_HEAD = '''"""The endpoint functions as a plain Python module, made by bench/rows.py from the rows.

This is what a user would ship without the compiled modules: ordinary
functions with the same parameters and defaults, making the same requests
through the client and building the same results.  Arguments are tested the
plain Python way: exact type checks for str and bool, int() coercion for
numbers, a TypeError raised from the function's own frame otherwise.
"""

{imports}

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
    return TypeError(f"Argument '{{name}}' has incorrect type (expected {{expected}}, got {{type(value).__name__}})")


def _unnamed() -> ValueError:
    return ValueError("Argument 'name' must not be empty, '.' or '..': such a name would leave the connector's path")
'''

# The statements of each test, __param__ standing for the parameter.
PLAIN_TESTS = {
    INT: """
if type(__param__) is not int:
    if not _is_number(__param__):
        raise _incorrect_type("__param__", "int", __param__)
    __param__ = int(__param__)
""",
    TRUTH: "__param__ = True if __param__ else False",
    STR: 'if type(__param__) is not str:\n    raise _incorrect_type("__param__", "str", __param__)',
    OPT_STR: "if __param__ is not None and type(__param__) is not str:\n"
    '    raise _incorrect_type("__param__", "str", __param__)',
    OPT_BOOL: "if __param__ is not None and type(__param__) is not bool:\n"
    '    raise _incorrect_type("__param__", "bool", __param__)',
}
PLAIN_SEGMENT_TEST = "if __param__ in _UNNAMED:\n    raise _unnamed()"
PLAIN_RESULT_TEST = """
if response_data is not None and type(response_data) is not str:
    raise TypeError(f"Expected str, got {type(response_data).__name__}")
"""


def _statements(template: str, name: str) -> list[ast.stmt]:
    return ast.parse(template.strip().replace("__param__", name)).body


def segments(endpoint: table.Endpoint) -> list[str]:
    """The str parameters that stand in the path, each encoded as one segment."""
    return [
        text for kind, text in endpoint.path_pieces if kind == "name" and text != "API_VERSION"
        and endpoint.param(text).test == STR
    ]  # fmt: skip


class _Plain(ast.NodeTransformer):
    """Encodes the path's str parameters and tests a str result before it is returned."""

    def __init__(self, endpoint: table.Endpoint) -> None:
        self.endpoint = endpoint
        self.encoded = set(segments(endpoint))

    def visit_FormattedValue(self, node: ast.FormattedValue) -> ast.AST:
        if isinstance(node.value, ast.Name) and node.value.id in self.encoded:
            quoted = ast.Call(ast.Name("quote", ast.Load()), [node.value], [ast.keyword("safe", ast.Constant(""))])
            return ast.FormattedValue(quoted, node.conversion, node.format_spec)
        return node

    def visit_FunctionDef(self, node: ast.FunctionDef) -> ast.AST:
        self.generic_visit(node)
        body: list[ast.stmt] = []
        for statement in node.body:
            if isinstance(statement, ast.Return) and self.endpoint.result == "str":
                body += _statements(PLAIN_RESULT_TEST, "")
            body.append(statement)
        node.body = body
        return node


def plain_function(endpoint: table.Endpoint) -> ast.FunctionDef:
    """The row's def statement as a plain function: its tests first, conversions before type tests."""
    function = _Plain(endpoint).visit(copy.deepcopy(endpoint.node))
    # the view's own argument tests, which the module's loader runs, give way to a plain function's
    function.body = [statement for statement in function.body if not table.argument_tests(statement)]
    params = endpoint.params[1:]
    tests = [p for p in params if p.test in (INT, TRUTH)] + [p for p in params if p.test in (STR, OPT_STR, OPT_BOOL)]
    first = [statement for p in tests for statement in _statements(PLAIN_TESTS[p.test], p.name)]
    first += [statement for name in segments(endpoint) for statement in _statements(PLAIN_SEGMENT_TEST, name)]
    function.body[1:1] = first
    return function


def plain_module(endpoints: list[table.Endpoint]) -> str:
    import linecache

    imported: dict[str, set[str]] = {}
    for module_name, source in table.SOURCE.items():
        table.module(module_name)
        view = ast.parse("".join(linecache.getlines(source)))
        for node in view.body:
            if isinstance(node, ast.ImportFrom):
                imported.setdefault(node.module, set()).update(alias.name for alias in node.names)
    imported.setdefault("typing", set()).add("Any")
    lines = [f"from typing import {', '.join(sorted(imported.pop('typing')))}", "from urllib.parse import quote", ""]
    lines += [f"from {module} import {', '.join(sorted(names))}" for module, names in imported.items()]
    functions = ast.Module([plain_function(endpoint) for endpoint in endpoints], type_ignores=[])
    text = PLAIN_HEAD.format(imports="\n".join(lines))
    return text + "\n\n" + "\n\n\n".join(ast.unparse(node) for node in functions.body) + "\n"


# ---------------------------------------------------------------------------
# The floor's endpoints


def _c_text(text: str) -> str:
    return json.dumps(text)  # a C string literal: the texts are ASCII


# The floor's type test of each test that takes one, and its conversions: the
# local that holds the value, the test of the conversion's failure.
TYPE_TESTS = {STR: "exact_str", OPT_STR: "optional_str", OPT_BOOL: "optional_bool"}
CONVERSIONS = {
    INT: ("PyObject *{local} = {value}, *conv{position} = NULL;", "coerce_int(&{local}, &conv{position}, {name}) < 0"),
    TRUTH: ("int {local} = truth({value});", "UNLIKELY({local} < 0)"),
}


class FloorRow:
    """One row as the floor's C: its steps chosen by shape, its values named by C expressions."""

    def __init__(self, endpoint: table.Endpoint, names: dict, ints: dict, models: set) -> None:
        self.endpoint = endpoint
        self.names, self.ints, self.models = names, ints, models
        self.params = endpoint.params
        self.required = endpoint.required_count
        self.total = len(self.params)
        self.index = {p.name: index for index, p in enumerate(self.params)}
        self.path = self._path_shape()
        self.always = [(key, name) for key, name, how in endpoint.mapping if how == "always"]
        self.inserts = [(key, name, how) for key, name, how in endpoint.mapping if how != "always"]
        # A mapping of several first keys is made by insertions into a new dict, and
        # copied from one of the defaults when only the required arguments are given.
        self.in_place = len(self.always) >= 2
        if endpoint.result == "model" or endpoint.result == "list":
            models.add(endpoint.model)
        for name in [p.name for p in self.params] + [key for key, _, _ in endpoint.mapping]:
            names.setdefault(name, "p_" + "".join(c if c.isalnum() else "_" for c in name))
        for p in self.params:
            if type(p.default) is int:
                ints.setdefault(p.default, f"int_{p.default}".replace("-", "minus_"))
        for p in self.params[1:]:
            if p.test == table.NO_TEST and not any(name == p.name and how == "value_unless_none"
                                                   for _, name, how in endpoint.mapping):  # fmt: skip
                raise NoShape(endpoint, f"the parameter {p.name} ({p.annotation}) other than as an enumeration's value")

    # -- what the row is made of

    def _path_shape(self) -> tuple:
        """("fixed", head) | ("id", head, NAME, tail) | ("segment", head, NAME, tail)."""
        e = self.endpoint
        pieces = list(e.path_pieces)
        if pieces[:2] != [("text", "/api/"), ("name", "API_VERSION")] or len(pieces) < 3 or pieces[2][0] != "text":
            raise NoShape(e, f"the path {e.request.split(' ', 1)[1]}")
        head, rest = pieces[2][1], pieces[3:]
        if not rest:
            return ("fixed", head)
        if rest[0][0] == "name" and len(rest) <= 2 and all(kind == "text" for kind, _ in rest[1:]):
            name = rest[0][1]
            tail = rest[1][1] if len(rest) == 2 else ""
            test = e.param(name).test
            if test == INT:
                return ("id", head, name, tail)
            if test == STR:
                return ("segment", head, name, tail)
        raise NoShape(e, f"the path {e.request.split(' ', 1)[1]}")

    def default_of(self, p) -> str:
        if p.default is None:
            return "Py_None"
        if p.default is False:
            return "Py_False"
        if type(p.default) is int:
            return self.ints[p.default]
        raise NoShape(self.endpoint, f"the default {p.default!r} of {p.name}")

    # -- C

    def signature(self) -> str:
        e = self.endpoint
        params = ", ".join(f"&{self.names[p.name]}" for p in self.params)
        defaults = ", ".join(
            "NULL" if p.required else {"Py_None": "NONE_D", "Py_False": "&false_ref"}.get(d, f"&{d}")
            for p in self.params
            for d in [None if p.required else self.default_of(p)]
        )
        return (
            f"static Signature sig_{e.name} = {{\n    {_c_text(e.name)}, {self.required}, {self.total},\n"
            f"    {{{params}}},\n    {{{defaults}}},\n}};"
        )

    def defaults_mapping(self) -> str | None:
        """The name of the mapping of the first keys with the defaults (None for a required one)."""
        return f"defaults_{self.endpoint.name}" if self.in_place and self.required < self.total else None

    def endpoint_function(self) -> str:
        if self.in_place:
            return self._in_place()
        return self._by_steps()

    def _request(self, out: list, client: str, path: str, mapping: str | None) -> None:
        """The call and the result; `path` (and `mapping`) are released after the call."""
        e = self.endpoint
        method = f"s_{e.method}"
        if mapping is None:
            out.append(f"PyObject *response = call0({method}, {client}, {path});")
        else:
            out.append(f"PyObject *response = call1({method}, {client}, {path}, kw_{e.keyword}, {mapping});")
            out.append(f"Py_DECREF({mapping});")
        out.append(f"Py_DECREF({path});")
        if e.result == "none":
            out.append("return discard(response);")
        elif e.result == "str":
            out.append("if (LIKELY(response == NULL || PyUnicode_CheckExact(response) || response == Py_None)) {")
            out.append("    return response;")
            out.append("}")
            out.append("return not_str(response);")
        else:
            out.append("if (UNLIKELY(response == NULL)) {")
            out.append("    return NULL;")
            out.append("}")
            make = "validate" if e.result == "model" else "model_list"
            arguments = f"&g_{e.model}, response" if e.result == "model" else f"response, &g_{e.model}"
            out.append(f"PyObject *result = {make}({arguments});")
            out.append("Py_DECREF(response);")
            out.append("return result;")

    def _path_call(self, value) -> str:
        shape = self.path
        if shape[0] == "fixed":
            return f"fixed_path(LIT({_c_text(shape[1])}))"
        head, name, tail = shape[1], shape[2], shape[3]
        join = "id_path" if shape[0] == "id" else "segment_path"
        return f"{join}(LIT({_c_text(head)}), {value(name)}, LIT({_c_text(tail)}))"

    def _by_steps(self) -> str:
        """Binding into the caller's vector where it can, each step as the source takes them."""
        e = self.endpoint
        out: list[str] = []
        if self.required < self.total:
            out.append(f"if (LIKELY(kwnames == NULL && PyVectorcall_NARGS(nargsf) == {self.required})) {{")
            out += ["    " + line for line in self._steps("args", given=self.required)]
            out.append("}")
        out.append(f"BIND(&sig_{e.name}, {self.required}, {self.total});")
        out += self._steps("a", given=self.total)
        return f"ENDPOINT({e.name})\n{{\n" + "\n".join("    " + line if line else "" for line in out) + "\n}\n"

    def _steps(self, vector: str, given: int) -> list[str]:
        """The tests, the path, the mapping, the call and the result, on the first `given`
        values of `vector` and the defaults of the others."""
        e = self.endpoint
        out: list[str] = []
        owned: list[str] = []  # the conversions' new references, held until their last use
        locals_: dict[str, str] = {}

        def value(name: str) -> str:
            position = self.index[name]
            if name in locals_:
                return locals_[name]
            if position < given:
                return f"{vector}[{position}]"
            return self.default_of(self.params[position])

        def fail(extra: list[str] = ()) -> list[str]:
            released = [f"Py_DECREF({name});" for name in extra] + [f"Py_XDECREF({name});" for name in owned]
            return ["    " + line for line in released] + ["    return NULL;"]

        given_params = list(self.params[1:given])
        for p in given_params:
            if p.test not in CONVERSIONS:
                continue
            position = self.index[p.name]
            local = f"v{position}"
            declare, failed = (
                text.format(local=local, value=f"{vector}[{position}]", position=position, name=self.names[p.name])
                for text in CONVERSIONS[p.test]
            )
            out += [declare, f"if ({failed}) {{", *fail(), "}"]
            locals_[p.name] = local
            if p.test == INT:
                owned.append(f"conv{position}")
        checks = [
            f"{TYPE_TESTS[p.test]}({vector}[{self.index[p.name]}], {self.names[p.name]}) < 0"
            for p in given_params
            if p.test in TYPE_TESTS
        ]
        if checks:
            out.append("if (" + " ||\n        ".join(checks) + ") {")
            out += fail()
            out.append("}")
        mapping_first = bool(self.endpoint.mapping) and not self._mapping_in_call()
        made: list[str] = []  # path, mapping, in the order made
        uses = {name: set() for name in locals_}
        if len(self.path) > 2 and self.path[2] in uses:
            uses[self.path[2]].add("path")
        for _, name, _ in e.mapping:
            if name in uses:
                uses[name].add("mapping")

        def release_used(step: str) -> None:
            """Releases the conversions that no step after `step` uses."""
            done = {*made, step}
            for name in list(locals_):
                holder = f"conv{self.index[name]}"
                if holder in owned and uses[name] <= done:
                    out.append(f"Py_XDECREF({holder});")
                    owned.remove(holder)

        def make_path() -> None:
            out.append(f"PyObject *path = {self._path_call(value)};")
            release_used("path")
            out.append("if (UNLIKELY(path == NULL)) {")
            out.extend(fail(made))
            out.append("}")
            made.append("path")

        def make_mapping() -> None:
            key, name = self.always[0] if self.always else (None, None)
            first = f"dict1({self.names[key]}, {value(name)})" if key else "PyDict_New()"
            out.append(f"PyObject *mapping = {first};")
            conditions = ["UNLIKELY(mapping == NULL)"]
            for key, name, how in self.inserts:
                position = self.index[name]
                if position >= given and self.params[position].default in (None, False):
                    continue  # not given: its default leaves the key out
                if how == "unless_none":
                    conditions.append(f"({value(name)} != Py_None && PyDict_SetItem(mapping, {self.names[key]}, "
                                      f"{value(name)}) < 0)")  # fmt: skip
                elif how == "true_if_set":
                    conditions.append(f"({value(name)} && PyDict_SetItem(mapping, {self.names[key]}, s_true) < 0)")
                else:
                    raise NoShape(e, f"the key {key} of its {e.keyword} mapping, made of one key")
            if len(conditions) == 1:
                out.append("if (UNLIKELY(mapping == NULL)) {")
                out.extend(fail(made))
            else:
                out.append("if (" + " ||\n        ".join(conditions) + ") {")
                out.extend(["    Py_XDECREF(mapping);", *fail(made)[:-1], "    return NULL;"])
            out.append("}")
            release_used("mapping")
            made.append("mapping")

        if mapping_first:
            make_mapping()
            make_path()
        else:
            make_path()
            if self.endpoint.mapping:
                make_mapping()
        self._request(out, f"{vector}[0]", "path", "mapping" if self.endpoint.mapping else None)
        return out

    def _mapping_in_call(self) -> bool:
        """Whether the mapping is written in the client call (params={...}), after the path,
        rather than made before it."""
        names = [step.name for step in self.endpoint.steps]
        made = [index for index, name in enumerate(names) if name in ("params", "body")]
        return bool(made) and made[0] > names.index("path")

    def _in_place(self) -> str:
        """A mapping of several first keys (a listing's query): the values bound into an
        array and tested in place, the mapping made by a function of its own."""
        e = self.endpoint
        ints = [p for p in self.params if p.test == INT]
        if any(p.test == TRUTH for p in self.params) or any(how == "true_if_set" for _, _, how in self.inserts):
            raise NoShape(e, "a flag in a mapping of several first keys")
        conv = {p.name: index for index, p in enumerate(ints)}
        out = [
            "Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);",
            f"PyObject *a[{self.total}];",
            f"PyObject *conv[{len(ints)}] = {{{', '.join('NULL' for _ in ints)}}};" if ints else "",
            "PyObject *params, *result = NULL;",
        ]
        out = [line for line in out if line]
        if self.required < self.total:
            out.append(f"if (LIKELY(kwnames == NULL && nargs == {self.required})) {{")
            body = []
            for p in self.params[1 : self.required]:
                position = self.index[p.name]
                if p.test == INT:
                    body.append(f"a[{position}] = args[{position}];")
                    body.append(f"if (coerce_int(&a[{position}], &conv[{conv[p.name]}], {self.names[p.name]}) < 0) {{")
                    body.append("    return NULL;")  # the conversions before it hold nothing
                    body.append("}")
                elif p.test in TYPE_TESTS:
                    body.append(f"a[{position}] = args[{position}];")
                    body.append(f"if ({TYPE_TESTS[p.test]}(a[{position}], {self.names[p.name]}) < 0) {{")
                    body.append("    return NULL;")
                    body.append("}")
                else:
                    body.append(f"a[{position}] = args[{position}];")
            sets = [
                f"PyDict_SetItem(params, {self.names[key]}, a[{self.index[name]}]) < 0"
                for key, name in self.always
                if self.index[name] < self.required
            ]
            released = [f"Py_XDECREF(conv[{conv[p.name]}]);" for p in ints if self.index[p.name] < self.required]
            body.append(f"params = PyDict_Copy({self.defaults_mapping()});")
            body.append("if (" + " || ".join(["params == NULL", *sets]) + ") {")
            body.append("    Py_XDECREF(params);")
            body += ["    " + line for line in released]
            body.append("    return NULL;")
            body.append("}")
            body += released
            body.append(f"return {e.name}_request(args[0], params);")
            out += ["    " + line for line in body]
            out.append("}")
        out.append(f"if (bind(&sig_{e.name}, {self.required}, {self.total}, args, nargs, kwnames, a) < 0) {{")
        out.append("    return NULL;")
        out.append("}")
        checks = [
            f"coerce_int(&a[{self.index[p.name]}], &conv[{conv[p.name]}], {self.names[p.name]}) < 0" for p in ints
        ]
        checks += [
            f"{TYPE_TESTS[p.test]}(a[{self.index[p.name]}], {self.names[p.name]}) < 0"
            for p in self.params[1:]
            if p.test in TYPE_TESTS
        ]
        if checks:
            out.append("if (" + " ||\n        ".join(checks) + ") {")
            out.append("    goto done;")
            out.append("}")
        out.append(f"if ((params = {e.name}_params(a)) != NULL) {{")
        out.append(f"    result = {e.name}_request(a[0], params);")
        out.append("}")
        out.append("done:")
        out += [f"Py_XDECREF(conv[{index}]);" for index in range(len(ints))]
        out.append("return result;")
        function = f"ENDPOINT({e.name})\n{{\n" + "\n".join("    " + line for line in out) + "\n}\n"
        return self._in_place_params() + "\n" + self._in_place_request() + "\n" + function

    def _in_place_params(self) -> str:
        """NAME_params(a): the first keys, then each other key whose value is not None."""
        e = self.endpoint
        optional = [f"(a[{self.index[name]}] != Py_None)" for _, name, _ in self.inserts]
        first = len(self.always)
        out = [
            f"Py_ssize_t keys = {first}" + "".join(f" + {term}" for term in optional) + ";",
            "PyObject *params = keys > 5 ? _PyDict_NewPresized(keys) : PyDict_New();",
            "if (params == NULL) {",
            "    return NULL;",
            "}",
            "if ("
            + " ||\n        ".join(
                f"PyDict_SetItem(params, {self.names[key]}, a[{self.index[name]}]) < 0" for key, name in self.always
            )
            + ") {",
            "    goto fail;",
            "}",
        ]
        if self.inserts:
            out += [f"if (keys == {first}) {{", "    return params;", "}"]
        for key, name, how in self.inserts:
            value = f"a[{self.index[name]}]"
            if how == "unless_none":
                out += [
                    f"if ({value} != Py_None && PyDict_SetItem(params, {self.names[key]}, {value}) < 0) {{",
                    "    goto fail;",
                    "}",
                ]
            else:
                out += [
                    f"if ({value} != Py_None) {{",
                    f"    PyObject *value = get_attr({value}, s_value);",
                    "    if (value == NULL) {",
                    "        goto fail;",
                    "    }",
                    f"    int rc = PyDict_SetItem(params, {self.names[key]}, value);",
                    "    Py_DECREF(value);",
                    "    if (rc < 0) {",
                    "        goto fail;",
                    "    }",
                    "}",
                ]
        out += ["return params;", "fail:", "Py_DECREF(params);", "return NULL;"]
        body = "\n".join("    " + line if line != "fail:" else line for line in out)
        return f"static PyObject *\n{e.name}_params(PyObject *const *a)\n{{\n{body}\n}}\n"

    def _in_place_request(self) -> str:
        """NAME_request(client, params): the path, the call and the result; takes params over."""
        e = self.endpoint
        if self.path[0] != "fixed":
            raise NoShape(e, "a path with a parameter beside a mapping of several first keys")
        out = ["PyObject *result = NULL;", f"PyObject *path = {self._path_call(None)};", "if (path != NULL) {"]
        call = f"call1(s_{e.method}, client, path, kw_{e.keyword}, params)"
        out.append(f"    PyObject *response = {call};")
        out.append("    Py_DECREF(path);")
        if e.result == "none":
            out.append("    result = discard(response);")
        else:
            if e.result == "str":
                raise NoShape(e, "a str result beside a mapping of several first keys")
            make = f"validate(&g_{e.model}, response)" if e.result == "model" else f"model_list(response, &g_{e.model})"
            out += ["    if (response != NULL) {", f"        result = {make};", "        Py_DECREF(response);", "    }"]
        out += ["}", "Py_DECREF(params);", "return result;"]
        body = "\n".join("    " + line for line in out)
        return f"static PyObject *\n{e.name}_request(PyObject *client, PyObject *params)\n{{\n{body}\n}}\n"


def floor_rows(endpoints: list[table.Endpoint]) -> str:
    names: dict[str, str] = {}
    ints: dict[int, str] = {}
    models: set[str] = set()
    rows = [FloorRow(endpoint, names, ints, models) for endpoint in endpoints]
    out = ["/* Made by bench/rows.py from the project's rows: do not edit. */", ""]
    out.append("/* parameter names, which double as query keys */")
    out.append("static PyObject " + ", ".join(f"*{c}" for c in names.values()) + ";")
    out.append("static PyObject " + ", ".join(f"*s_{m}" for m in sorted(models)) + ";")
    out.append("static PyObject " + ", ".join(f"*{c}" for c in ints.values()) + ";" if ints else "")
    out += [f"static Global g_{m} = {{&s_{m}, 0, NULL}};" for m in sorted(models)]
    defaults = [row for row in rows if row.defaults_mapping()]
    if defaults:
        out.append("static PyObject " + ", ".join(f"*{row.defaults_mapping()}" for row in defaults) + ";")
    out.append("")
    out += [row.signature() for row in rows]
    out.append("")
    out += [row.endpoint_function() for row in rows]
    out.append("static Signature *const signatures[] = {")
    out += [f"    &sig_{row.endpoint.name}," for row in rows]
    out.append("};")
    out.append("")
    out.append("static PyMethodDef floor_methods[] = {")
    out += [f"    FASTCALL({row.endpoint.name})," for row in rows]
    out.append("    {NULL, NULL, 0, NULL},")
    out.append("};")
    out.append("")
    out.append("/* The names and constants of the rows; the mappings of their defaults. */")
    out.append("static int")
    out.append("make_row_names(void)")
    out.append("{")
    out.append("    struct {")
    out.append("        PyObject **slot;")
    out.append("        const char *text;")
    out.append("    } names[] = {")
    out += [f"        {{&{c}, {_c_text(n)}}}," for n, c in names.items()]
    out += [f"        {{&s_{m}, {_c_text(m)}}}," for m in sorted(models)]
    out.append("    };")
    out.append("    for (size_t i = 0; i < sizeof(names) / sizeof(names[0]); i++) {")
    out.append("        if ((*names[i].slot = PyUnicode_InternFromString(names[i].text)) == NULL) {")
    out.append("            return -1;")
    out.append("        }")
    out.append("    }")
    for value, c in ints.items():
        out.append(f"    if (({c} = PyLong_FromLong({value})) == NULL) {{")
        out.append("        return -1;")
        out.append("    }")
    for row in defaults:
        mapping = row.defaults_mapping()
        out.append(f"    if (({mapping} = PyDict_New()) == NULL) {{")
        out.append("        return -1;")
        out.append("    }")
        for key, name in row.always:
            p = row.params[row.index[name]]
            value = "Py_None" if p.required else row.default_of(p)
            out.append(f"    if (PyDict_SetItem({mapping}, {names[key]}, {value}) < 0) {{")
            out.append("        return -1;")
            out.append("    }")
    out.append("    return 0;")
    out.append("}")
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------


# The argument of a case's call, by the parameter's test (ob: an enumeration member).
CASE_ARGUMENTS = {INT: "42", TRUTH: "True", STR: "'my-connector'", OPT_STR: "'text'", OPT_BOOL: "True"}


def rows_json(endpoints: list[table.Endpoint]) -> str:
    made = [
        {
            "name": e.name,
            "method": e.method,
            "result": e.result,
            # the call of a case: the required arguments, each a value its test passes
            "arguments": [CASE_ARGUMENTS.get(p.test, "ob") for p in e.params[1:] if p.required],
        }
        for e in endpoints
    ]
    return json.dumps(made, indent=1) + "\n"


def _write(name: str, text: str) -> bool:
    """Writes build/bench/NAME when its text changed (a build then sees it newer); True if it did."""
    path = os.path.join(OUT, name)
    try:
        with open(path, encoding="utf-8") as existing:
            if existing.read() == text:
                return False
    except FileNotFoundError:
        pass
    os.makedirs(OUT, exist_ok=True)
    with open(path, "w", encoding="utf-8") as out:
        out.write(text)
    return True


def write() -> list[str]:
    """Writes what the benchmark makes of the rows; gives the names of the files that changed."""
    endpoints = table.ENDPOINTS
    made = {
        "plain_endpoints.py": plain_module(endpoints),
        "floor_rows.h": floor_rows(endpoints),
        "rows.json": rows_json(endpoints),
    }
    return [name for name, text in made.items() if _write(name, text)]


def main() -> None:
    changed = write()
    for endpoint in table.ENDPOINTS:
        print(f"{endpoint.name}: {endpoint.request}, {endpoint.result}")
    print(f"build/bench: {', '.join(changed) or 'unchanged'}")


if __name__ == "__main__":
    main()
