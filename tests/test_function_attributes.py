"""The endpoint function objects as introspection, pickling, copying, weak
references, the garbage collector, documentation tools and classes see them."""

from __future__ import annotations

import builtins
import copy
import dis
import functools
import gc
import inspect
import io
import itertools
import json
import pickle
import pickletools
import pydoc
import re
import sys
import types
import typing
import warnings
import weakref

import endpoint_table as table
import pytest
from endpoint_table import BY_NAME, CONNECTORS, ENDPOINTS, ITEMS
from fakes import RecordingClient, entry, run_fresh
from native_helpers import load_failalloc
from versions import help_signature

from lumaro_sdk.sync._client.resources import connectors, items

ALL = [table.function(endpoint) for endpoint in ENDPOINTS]
IDS = [endpoint.name for endpoint in ENDPOINTS]

# One function of each module for the cases that change attributes.
SAMPLES = [items.sync_item_list, connectors.connector_install_from_local]
SAMPLE_IDS = ["items", "connectors"]

ALIASES = {
    "func_doc": "__doc__",
    "func_name": "__name__",
    "func_dict": "__dict__",
    "func_globals": "__globals__",
    "func_closure": "__closure__",
    "func_code": "__code__",
    "func_defaults": "__defaults__",
}
READ_ONLY = ["__globals__", "func_globals", "__closure__", "func_closure", "__code__", "func_code", "_is_coroutine"]


class _Snapshot:
    """The writable fields of one function, to put back after a test."""

    def __init__(self, function):
        self.function = function
        self.fields = {name: getattr(function, name) for name in ("__name__", "__qualname__", "__module__", "__doc__")}
        self.defaults = function.__defaults__
        self.kwdefaults = function.__kwdefaults__
        self.annotations = function.__annotations__
        self.annotation_items = dict(self.annotations)
        self.annotate = getattr(function, "__annotate__", None)
        self.type_params = getattr(function, "__type_params__", None)
        self.dict = function.__dict__
        self.dict_items = dict(self.dict)

    def restore(self):
        f = self.function
        for name, value in self.fields.items():
            setattr(f, name, value)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            f.__defaults__ = self.defaults
            f.__kwdefaults__ = self.kwdefaults
        self.annotations.clear()
        self.annotations.update(self.annotation_items)
        f.__annotations__ = self.annotations
        if self.annotate is not None:
            f.__annotate__ = self.annotate  # its annotations are made again when read
        if self.type_params is not None:
            f.__type_params__ = self.type_params
        self.dict.clear()
        self.dict.update(self.dict_items)
        f.__dict__ = self.dict


@pytest.fixture(autouse=True)
def pristine_functions():
    """Every test here may change the functions' attributes: put them back."""
    snapshots = [_Snapshot(f) for f in ALL]
    yield
    for snapshot in snapshots:
        snapshot.restore()


def module_of(function):
    return items if function.__module__ == ITEMS else connectors


def python_twin(function):
    """The endpoint function as plain Python: the same name, parameters,
    defaults, annotation texts and docstring, in a copy of its module's
    namespace.  Where a behaviour is the interpreter's, the endpoint
    function must show what its twin shows on the running version."""
    signature = inspect.signature(function)
    parameters = ", ".join(
        f"{p.name}: {p.annotation}" + ("" if p.default is p.empty else f" = {p.default!r}")
        for p in signature.parameters.values()
    )
    namespace = dict(function.__globals__)
    source = f"from __future__ import annotations\ndef {function.__name__}({parameters}) -> {signature.return_annotation}: ..."
    exec(compile(source, "<twin>", "exec"), namespace)
    twin = namespace[function.__name__]
    twin.__doc__ = function.__doc__
    twin.__module__ = function.__module__
    twin.__annotations__  # made at its def statement, as the endpoint function's are
    return twin


def observe(action, function=None):
    """What an action gives, in terms that an endpoint function and its
    Python twin can share: the value, "callable" for a callable, or the
    exception's type and text (with the function's repr left out)."""
    try:
        value = action()
    except Exception as exc:
        text = str(exc)
        return type(exc).__name__, text.replace(repr(function), "<function>") if function else text
    return "callable" if callable(value) else value


# ---------------------------------------------------------------------------
# Reading


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=IDS)
def test_reading_every_attribute(endpoint):
    """What each function shows, as tests/endpoint_table.py gives it: the
    docstring, the annotations, the defaults and the code object."""
    function = table.function(endpoint)
    module = table.module(endpoint)
    name = endpoint.name
    code = function.__code__
    names = tuple(param.name for param in endpoint.params)

    assert function.__name__ == function.__qualname__ == name
    assert type(function.__name__) is str
    assert function.__module__ == module.__name__ == endpoint.module
    assert function.__doc__ == endpoint.docstring
    assert function.__dict__ == {}
    assert function.__globals__ is vars(module)
    assert function.__closure__ is None
    assert function.__kwdefaults__ is None
    assert function._is_coroutine is False

    defaults = function.__defaults__
    assert defaults == endpoint.defaults
    if defaults is not None:
        assert type(defaults) is tuple
        assert [type(value) for value in defaults] == [type(value) for value in endpoint.defaults]

    annotations = function.__annotations__
    assert type(annotations) is dict
    expected = [(param.name, param.annotation) for param in endpoint.params] + [("return", endpoint.returns)]
    assert list(annotations.items()) == expected
    assert all(type(text) is str for text in annotations.values())

    assert isinstance(code, types.CodeType)
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (len(names), 0, 0)
    assert code.co_varnames == names + endpoint.locals
    assert code.co_nlocals == len(code.co_varnames)
    assert code.co_flags == 3  # optimised, new locals; no *args or **kwargs
    assert code.co_filename == endpoint.source == "src/" + module.__name__.replace(".", "/")
    assert code.co_name == code.co_qualname == name
    assert code.co_firstlineno == endpoint.def_line

    # Each read gives the stored object, not a copy.
    for attribute in ("__dict__", "__annotations__", "__code__", "__defaults__", "__doc__"):
        assert getattr(function, attribute) is getattr(function, attribute)
    for alias, attribute in ALIASES.items():
        assert getattr(function, alias) is getattr(function, attribute), alias


# ---------------------------------------------------------------------------
# Parity with a Python function of the running interpreter: every attribute a
# Python function has here, an endpoint function has, with the value that the
# same function defined in Python in its module has, and it reads, takes its
# own value back, refuses a value of no fitting type and is deleted as that
# function's does.  The attributes are the interpreter's, so that what a new
# version gives its functions fails here until the endpoints have it.

# What an endpoint function has that a Python function has not, and why.
EXTRA_ATTRIBUTES = {
    "func_doc": "the older name of __doc__, which the functions keep",
    "func_name": "the older name of __name__",
    "func_dict": "the older name of __dict__",
    "func_globals": "the older name of __globals__",
    "func_closure": "the older name of __closure__",
    "func_code": "the older name of __code__",
    "func_defaults": "the older name of __defaults__",
    "_is_coroutine": "False, where asyncio's older test of coroutine functions looks",
    "__vectorcalloffset__": "where the type keeps each function's call, as a type of compiled functions declares it",
}

# What both have and do differently, and why.
DIFFERENT_ATTRIBUTES = {
    "__class__": "the endpoint function type, not the type of Python functions",
    "__code__": "read-only: it describes the function (arguments, locals, lines) but is not what runs",
    "__defaults__": "a value written warns that calls keep the defaults fixed when the module ran",
    "__kwdefaults__": "the same warning as for __defaults__",
}


def defined_in_module(function):
    """The endpoint function as a Python function defined in its module (and not bound there):
    the same name, parameters, defaults, annotation texts and docstring, and its globals."""
    signature = inspect.signature(function)
    parameters = ", ".join(
        f"{p.name}: {p.annotation!r}" + ("" if p.default is p.empty else f" = {p.default!r}")
        for p in signature.parameters.values()
    )
    made = {}
    source = f"def {function.__name__}({parameters}) -> {signature.return_annotation!r}: ..."
    exec(compile(source, "<defined in the module>", "exec", dont_inherit=True), function.__globals__, made)
    python = made[function.__name__]
    python.__doc__ = function.__doc__
    return python


class Unfitting:
    """A value of no type any function attribute takes."""


def attribute_outcomes(function, name) -> dict:
    """What reading `name` gives, and what writing its own value back, writing an Unfitting
    and deleting do: "ok" or the exception's type (and a TypeError's text), with the
    warnings issued.  The function is put back after each."""
    extra = set(vars(function))

    def attempt(action):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                action()
                outcome = "ok"
            except Exception as error:
                outcome = (type(error).__name__, str(error) if type(error) is TypeError else None)
        return outcome, sorted(w.category.__name__ for w in caught)

    def put_back(value):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            try:
                setattr(function, name, value)
            except Exception:
                pass
        for added in set(vars(function)) - extra:
            del vars(function)[added]

    value = getattr(function, name)
    # a method, or __annotate__: what it is; a type (__class__) and any other value: itself
    outcomes = {"read": "callable" if callable(value) and not isinstance(value, type) else value}
    for label, action in [
        ("write back", lambda: setattr(function, name, value)),
        ("write unfitting", lambda: setattr(function, name, Unfitting())),
        ("delete", lambda: delattr(function, name)),
    ]:
        outcomes[label] = attempt(action)
        put_back(value)
    return outcomes


@pytest.mark.parametrize("function", SAMPLES, ids=SAMPLE_IDS)
def test_every_attribute_of_a_python_function_is_there_and_behaves_as_its(function):
    python = defined_in_module(function)
    python_names = set(dir(python))
    assert set(dir(function)) - python_names == set(EXTRA_ATTRIBUTES)
    assert python_names <= set(dir(function)), python_names - set(dir(function))
    differing = {}
    for name in sorted(python_names):
        expected, got = attribute_outcomes(python, name), attribute_outcomes(function, name)
        if expected != got:
            differing[name] = (expected, got)
    assert set(differing) == set(DIFFERENT_ATTRIBUTES), differing


@pytest.mark.parametrize("function", SAMPLES, ids=SAMPLE_IDS)
def test_the_attributes_a_python_function_gained_lately_have_its_values(function):
    python = defined_in_module(function)
    assert function.__builtins__ is python.__builtins__ is vars(builtins)
    if sys.version_info >= (3, 12):
        assert function.__type_params__ == python.__type_params__ == ()
        T = typing.TypeVar("T")
        function.__type_params__ = (T,)
        assert function.__type_params__ == (T,)
        assert items.sync_item_get.__type_params__ == ()  # each function its own


# ---------------------------------------------------------------------------
# Writing and deleting: one table of cases.

KEEP = object()  # the value read back is the one written
DELETE = object()  # delete instead of assigning


class Text(str):
    pass


class Pairs(tuple):
    pass


class Mapping(dict):
    pass


def _type_error(text):
    return ("TypeError", text)


WRITE_CASES = [
    # attribute, value written (or DELETE), what reading gives afterwards (or the error)
    ("__doc__", "Another docstring.", KEEP),
    ("__doc__", 42, KEEP),
    ("__doc__", None, None),
    ("__doc__", DELETE, None),
    ("func_doc", "Through the alias.", KEEP),
    ("func_doc", DELETE, None),
    ("__name__", "renamed", KEEP),
    ("__name__", Text("subclass"), KEEP),
    ("__name__", 1, _type_error("__name__ must be set to a string object")),
    ("__name__", None, _type_error("__name__ must be set to a string object")),
    ("__name__", b"bytes", _type_error("__name__ must be set to a string object")),
    ("__name__", DELETE, _type_error("__name__ must be set to a string object")),
    ("func_name", "renamed", KEEP),
    ("func_name", 1, _type_error("__name__ must be set to a string object")),
    ("func_name", DELETE, _type_error("__name__ must be set to a string object")),
    ("__qualname__", "Outer.inner", KEEP),
    ("__qualname__", Text("subclass"), KEEP),
    ("__qualname__", 1, _type_error("__qualname__ must be set to a string object")),
    ("__qualname__", DELETE, _type_error("__qualname__ must be set to a string object")),
    ("__module__", "elsewhere", KEEP),
    ("__module__", 7, KEEP),
    ("__module__", None, None),
    ("__dict__", {"tag": 1}, KEEP),
    ("__dict__", Mapping(tag=1), KEEP),
    ("func_dict", {"tag": 2}, KEEP),
    ("__defaults__", (1, 2), KEEP),
    ("__defaults__", Pairs((1,)), KEEP),
    ("__defaults__", (), KEEP),
    ("__defaults__", None, None),
    ("__defaults__", DELETE, None),
    ("__defaults__", [1, 2], _type_error("__defaults__ must be set to a tuple object")),
    ("__defaults__", {"a": 1}, _type_error("__defaults__ must be set to a tuple object")),
    ("func_defaults", (3,), KEEP),
    ("func_defaults", DELETE, None),
    ("func_defaults", "abc", _type_error("__defaults__ must be set to a tuple object")),
    ("__kwdefaults__", {"limit": 5}, KEEP),
    ("__kwdefaults__", Mapping(limit=5), KEEP),
    ("__kwdefaults__", None, None),
    ("__kwdefaults__", DELETE, None),
    ("__kwdefaults__", (), _type_error("__kwdefaults__ must be set to a dict object")),
    ("__kwdefaults__", types.MappingProxyType({}), _type_error("__kwdefaults__ must be set to a dict object")),
    ("__annotations__", {"client": "object"}, KEEP),
    ("__annotations__", Mapping(), KEEP),
    ("__annotations__", [("client", "object")], _type_error("__annotations__ must be set to a dict object")),
    ("__annotations__", types.MappingProxyType({}), _type_error("__annotations__ must be set to a dict object")),
    ("__annotations__", "int", _type_error("__annotations__ must be set to a dict object")),
] + [(attribute, value, "AttributeError") for attribute in READ_ONLY for value in (None, 1, DELETE)]


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_code_locations_span_the_source_and_disassemble(function):
    code = function.__code__
    endpoint = BY_NAME[function.__name__]
    first, last = endpoint.def_line, endpoint.last_line  # the def statement to the body's last line
    ranges = list(code.co_lines())
    assert ranges[0][0] == 0 and ranges[-1][1] == len(code.co_code)
    assert all(end == start for (_, end, _), (start, _, _) in itertools.pairwise(ranges))
    assert [line for _, _, line in ranges] == [first, last]
    assert [position[0] for position in code.co_positions()][-1] == last
    shown = io.StringIO()
    dis.dis(code, file=shown)
    assert shown.getvalue().splitlines()[0].split()[0] == str(first)
    assert any(line.split()[0] == str(last) for line in shown.getvalue().splitlines() if line.strip())


WARNS = {"__defaults__", "func_defaults", "__kwdefaults__"}


def _case_id(case):
    attribute, value, _ = case
    shown = "del" if value is DELETE else type(value).__name__
    return f"{attribute}-{shown}"


@pytest.mark.parametrize("function", SAMPLES, ids=SAMPLE_IDS)
@pytest.mark.parametrize("case", WRITE_CASES, ids=[_case_id(case) for case in WRITE_CASES])
def test_writing_and_deleting(function, case):
    attribute, value, outcome = case
    before = getattr(function, attribute)

    def write():
        if value is DELETE:
            delattr(function, attribute)
        else:
            setattr(function, attribute, value)

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if outcome == "AttributeError":
            with pytest.raises(AttributeError) as raised:
                write()
            assert type(raised.value) is AttributeError
            assert re.fullmatch(rf"attribute '{attribute}' of '[\w.]+' objects is not writable", str(raised.value))
        elif isinstance(outcome, tuple):
            with pytest.raises(TypeError) as raised:
                write()
            assert str(raised.value) == outcome[1]
        else:
            write()

    if outcome == "AttributeError" or isinstance(outcome, tuple):
        assert getattr(function, attribute) is before
        assert caught == []
        return
    expected = value if outcome is KEEP else outcome
    assert getattr(function, attribute) is expected
    alias = ALIASES.get(attribute) or {v: k for k, v in ALIASES.items()}.get(attribute)
    if alias is not None:
        assert getattr(function, alias) is expected
    if attribute in WARNS:
        assert [w.category for w in caught] == [RuntimeWarning]
        message = str(caught[0].message)
        shown = "__kwdefaults__" if attribute == "__kwdefaults__" else "__defaults__"
        assert shown in message and "call" in message
        assert caught[0].filename == __file__  # reported at the assignment
    else:
        assert caught == []


@pytest.mark.parametrize("function", SAMPLES, ids=SAMPLE_IDS)
@pytest.mark.parametrize("clear", ["none", "delete"])
def test_cleared_annotations_read_as_a_new_kept_dict(function, clear):
    old = function.__annotations__
    if clear == "none":
        function.__annotations__ = None
    else:
        del function.__annotations__
    fresh = function.__annotations__
    assert fresh == {} and fresh is not old
    assert function.__annotations__ is fresh
    assert typing.get_type_hints(function) == {}
    fresh["client"] = "Anything"
    assert function.__annotations__ == {"client": "Anything"}
    # What the documentation tools see follows the kept dict.
    assert "(client: 'Anything'," in str(inspect.signature(function))
    assert inspect.signature(function).return_annotation is inspect.Signature.empty


def test_arbitrary_attributes_live_in_the_attribute_dict():
    f = connectors.connector_get
    f.tag = "one"
    assert f.__dict__ == {"tag": "one"} and vars(f) is f.__dict__ is f.func_dict
    f.__dict__["other"] = 2
    assert f.other == 2
    del f.tag
    assert f.__dict__ == {"other": 2}
    assert not hasattr(f, "tag")


def test_setting_defaults_warning_as_error_keeps_the_field():
    f = items.sync_item_list
    before = f.__defaults__
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        with pytest.raises(RuntimeWarning, match="__defaults__"):
            f.__defaults__ = (1,)
        with pytest.raises(RuntimeWarning, match="__kwdefaults__"):
            f.__kwdefaults__ = {}
    assert f.__defaults__ is before
    assert f.__kwdefaults__ is None


# ---------------------------------------------------------------------------
# What the attributes do not change


def test_calls_keep_the_defaults_fixed_at_module_execution():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        items.sync_item_list.__defaults__ = ("q", True, True, "s", "o", "d", 7, 8)
        items.sync_item_list.__kwdefaults__ = {"limit": 1}
        connectors.connector_install_from_local.__defaults__ = (True,)
        del connectors.connector_install_from_pypi.__defaults__
        connectors.connector_update_from_pypi.__defaults__ = ("https://index.invalid/",)

    client = RecordingClient(response=[])
    assert items.sync_item_list(client, 3) == []
    assert client.request.kwargs == {"params": {"source_id": 3, "offset": 0, "limit": 100}}

    client = RecordingClient()
    connectors.connector_install_from_local(client, "/pkg")
    connectors.connector_install_from_pypi(client, "pkg")
    connectors.connector_update_from_pypi(client, "pkg")
    assert [r.kwargs for r in client.requests] == [
        {"params": {"package_path": "/pkg"}},
        {"params": {"package_name": "pkg"}},
        {"params": {"package_name": "pkg"}},
    ]
    # The attribute shows what was written.
    assert items.sync_item_list.__defaults__ == ("q", True, True, "s", "o", "d", 7, 8)
    assert connectors.connector_install_from_pypi.__defaults__ is None


@pytest.mark.parametrize(
    "function, call, message",
    [
        (items.sync_item_get, lambda f: f(RecordingClient()), "sync_item_get() takes exactly 2 positional arguments (1 given)"),
        (items.sync_item_get, lambda f: f(RecordingClient(), 1, 2), "sync_item_get() takes exactly 2 positional arguments (3 given)"),
        (items.sync_item_get, lambda f: f(RecordingClient(), 1, bogus=1), "sync_item_get() got an unexpected keyword argument 'bogus'"),
        (items.sync_item_get, lambda f: f(RecordingClient(), 1, item_id=1), "sync_item_get() got multiple values for keyword argument 'item_id'"),
        (connectors.connector_list, lambda f: f(), "connector_list() takes exactly 1 positional argument (0 given)"),
        (connectors.connector_install_from_pypi, lambda f: f(RecordingClient(), "p", version=None, x=1), "connector_install_from_pypi() got an unexpected keyword argument 'x'"),
    ],
    ids=["count", "too-many", "unexpected", "multiple", "connectors-count", "connectors-unexpected"],
)  # fmt: skip
def test_binding_errors_keep_the_name_fixed_at_definition(function, call, message):
    original = function.__name__
    function.__name__ = "renamed"
    function.__qualname__ = "Renamed.again"
    function.__module__ = "elsewhere"
    with pytest.raises(TypeError) as raised:
        call(function)
    assert str(raised.value) == message
    # The traceback entry keeps the module's full name and the original name too.
    module = ITEMS if original.startswith("sync_item") else CONNECTORS
    assert entry(raised.value)[0] == "src/" + module.replace(".", "/")
    assert entry(raised.value)[2] == f"{module}.{original}"
    assert repr(function).startswith("<") and "Renamed.again" in repr(function)


# ---------------------------------------------------------------------------
# Printable form, identity, the type


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_repr_shows_a_type_word_the_qualified_name_and_the_address(function):
    match = re.fullmatch(r"<([\w ]+) (\S+) at (0x[0-9a-fA-F]+)>", repr(function))
    assert match, repr(function)
    assert match[2] == function.__qualname__
    assert int(match[3], 16) == id(function)
    assert str(function) == repr(function)
    function.__qualname__ = "Holder.method"
    assert repr(function) == f"<{match[1]} Holder.method at {match[3]}>"


def test_equality_and_hashing_are_by_identity():
    assert len(set(ALL)) == len(ALL)
    for function in ALL:
        assert function == function
        assert hash(function) == object.__hash__(function)
    assert items.sync_item_get != items.sync_item_reset
    assert items.sync_item_get.__eq__(items.sync_item_reset) is NotImplemented
    f = items.sync_item_get
    lookup = {f: "kept"}
    before = hash(f)
    f.__name__ = f.__qualname__ = "renamed"
    f.__doc__ = None
    assert hash(f) == before and lookup[f] == "kept"
    with pytest.raises(TypeError):
        f < items.sync_item_reset  # noqa: B015


def test_the_function_type_is_shared_and_cannot_be_instantiated_or_subclassed():
    function_type = type(items.sync_item_get)
    assert all(type(f) is function_type for f in ALL)
    assert function_type is not types.FunctionType
    with pytest.raises(TypeError):
        function_type()
    with pytest.raises(TypeError):
        function_type.__new__(function_type)
    with pytest.raises(TypeError):
        type("Sub", (function_type,), {})
    with pytest.raises(TypeError):
        function_type.extra = 1
    assert callable(items.sync_item_get)


def test_the_function_type_names_its_module_and_pickles_by_reference():
    function_type = type(items.sync_item_get)
    module_name = function_type.__module__
    assert type(module_name) is str
    assert f"{module_name}.{function_type.__qualname__}" in repr(function_type)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function_type, protocol)) is function_type
    # The functions keep their own: read, written and deleted on each alone.
    f = items.sync_item_get
    assert f.__module__ == ITEMS and connectors.connector_get.__module__ == CONNECTORS
    assert getattr(f, "".join(["__mod", "ule__"])) == ITEMS  # a name that is not interned
    f.__module__ = "elsewhere"
    assert (f.__module__, items.sync_item_reset.__module__, function_type.__module__) == (
        "elsewhere",
        ITEMS,
        module_name,
    )
    del f.__module__
    assert f.__module__ is None


# ---------------------------------------------------------------------------
# Method binding


class Holder(RecordingClient):
    """A client class that stores endpoint functions as methods."""

    sync_item_get = items.sync_item_get
    connector_uninstall = connectors.connector_uninstall


def test_stored_in_a_class_it_binds_the_instance_as_client(items_ns):
    assert Holder.sync_item_get is items.sync_item_get
    assert Holder.__dict__["connector_uninstall"].__get__(None, Holder) is connectors.connector_uninstall
    holder = Holder(response={"id": 5})
    method = holder.sync_item_get
    assert isinstance(method, types.MethodType)
    assert method.__self__ is holder and method.__func__ is items.sync_item_get
    assert method == items.sync_item_get.__get__(holder, Holder)
    assert repr(method).startswith("<bound method sync_item_get of ")

    # Called directly on the instance and through the bound method object.
    assert holder.sync_item_get(5).data == {"id": 5}
    assert method(item_id=6).data == {"id": 5}
    holder.connector_uninstall("pkg")
    assert [(r.method, r.path) for r in holder.requests] == [
        ("get", "/api/v1/sync/items/5"),
        ("get", "/api/v1/sync/items/6"),
        ("delete", "/api/v1/sync/connectors/pkg"),
    ]
    # The instance counts as the first positional argument.
    with pytest.raises(TypeError, match=re.escape("sync_item_get() takes exactly 2 positional arguments (1 given)")):
        holder.sync_item_get()
    with pytest.raises(TypeError, match=re.escape("sync_item_get() got multiple values for keyword argument 'client'")):
        method(client=holder)
    assert str(inspect.signature(method)) == "(item_id: 'int') -> 'SyncItemRead'"


def test_bound_methods_pickle_and_copy():
    holder = Holder()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        method = pickle.loads(pickle.dumps(holder.connector_uninstall, protocol))
        assert method.__func__ is connectors.connector_uninstall
        assert type(method.__self__) is Holder
    assert copy.copy(holder.sync_item_get).__func__ is items.sync_item_get
    assert copy.deepcopy(holder.sync_item_get).__func__ is items.sync_item_get


# ---------------------------------------------------------------------------
# pickle and copy


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_pickling_stores_a_reference_and_gives_the_same_object(function):
    assert function.__reduce__() == function.__qualname__
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert function.__reduce_ex__(protocol) == function.__qualname__
        for dumps in (pickle.dumps, pickle._dumps):  # the C and the Python pickler
            data = dumps(function, protocol)
            assert pickle.loads(data) is function
            assert pickle._loads(data) is function
        # Only the module and the name travel.
        texts = [arg for _, arg, _ in pickletools.genops(data) if isinstance(arg, str)]
        assert function.__module__ in " ".join(texts) and function.__qualname__ in " ".join(texts)
    assert pickle.loads(pickle.dumps([function, {"f": function}])) == [function, {"f": function}]


def test_pickling_follows_the_module_and_qualified_name_fields():
    f = items.sync_item_reset
    f.__module__ = CONNECTORS
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(f)
    f.__module__ = ITEMS
    f.__qualname__ = "sync_item_prioritize"
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(f)


def test_unpickled_in_another_interpreter_is_that_interpreters_function():
    data = pickle.dumps([items.sync_item_get, connectors.connector_list])
    result = run_fresh(
        f"""
        import pickle
        from lumaro_sdk.sync._client.resources import items, connectors
        loaded = pickle.loads({data!r})
        assert loaded[0] is items.sync_item_get and loaded[1] is connectors.connector_list, loaded
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_copies_are_the_function_itself(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    nested = copy.deepcopy({"handlers": [function], "pair": (function, 1)})
    assert nested["handlers"][0] is function and nested["pair"][0] is function


# ---------------------------------------------------------------------------
# functools


def test_functools_wraps_copies_the_attributes_and_leads_back():
    wrapped = items.sync_item_list
    wrapped.tag = "kept"

    @functools.wraps(wrapped)
    def wrapper(*args, **kwargs):
        return wrapped(*args, **kwargs)

    twin = python_twin(wrapped)
    twin_wrapper = functools.wraps(twin)(lambda *args, **kwargs: None)

    assert wrapper.__wrapped__ is wrapped
    for attribute in ("__module__", "__name__", "__qualname__", "__doc__"):
        assert getattr(wrapper, attribute) is getattr(wrapped, attribute), attribute
    # The annotations come across as they do from a Python function: the dict
    # itself before 3.14, made again by the copied __annotate__ from 3.14 on.
    assert wrapper.__annotations__ == wrapped.__annotations__
    assert (wrapper.__annotations__ is wrapped.__annotations__) == (
        twin_wrapper.__annotations__ is twin.__annotations__
    )
    assert getattr(wrapper, "__annotate__", None) is getattr(wrapped, "__annotate__", None)
    assert wrapper.tag == "kept"
    assert inspect.signature(wrapper) == inspect.signature(wrapped)
    # Type hints of the wrapper are resolved in the wrapped function's globals.
    assert typing.get_type_hints(wrapper)["return"] == typing.List[items.SyncItemReadSummary]
    client = RecordingClient(response=[])
    assert wrapper(client, 1, limit=5) == []
    assert client.request.kwargs["params"]["limit"] == 5


def test_an_endpoint_function_can_itself_be_the_wrapper():
    def original(client: str) -> int:
        """Original doc."""

    f = connectors.connector_list
    twin = functools.update_wrapper(python_twin(f), original)
    functools.update_wrapper(f, original)
    assert f.__name__ == "original" and f.__doc__ == "Original doc." and f.__wrapped__ is original
    assert f.__annotations__ == original.__annotations__
    assert (f.__annotations__ is original.__annotations__) == (twin.__annotations__ is original.__annotations__)
    assert str(inspect.signature(f)) == "(client: 'str') -> 'int'"
    # Its own parameters and behaviour stay.
    f = connectors.connector_get
    functools.update_wrapper(f, original)
    assert str(inspect.signature(f, follow_wrapped=False)) == "(client: 'str', name) -> 'int'"
    client = RecordingClient(response=[])
    assert connectors.connector_list(client) == []
    assert client.request.path == "/api/v1/sync/connectors"


# ---------------------------------------------------------------------------
# __annotate__: annotations made on demand, where the interpreter evaluates
# them lazily (3.14 on).  Each scenario runs on an endpoint function and on
# its Python twin; both must show the same.


def _annotate_returning(value):
    return lambda format: value


def _failing_annotate(format):
    raise LookupError("no annotations today")


ANNOTATE_SCENARIOS = {
    "as defined": [],
    "annotate set to None keeps the annotations": [("__annotate__", None)],
    "annotate set to a callable makes them anew": [("__annotate__", _annotate_returning({"client": "Other"}))],
    "annotate returning a non-dict": [("__annotate__", _annotate_returning(5))],
    "annotate raising": [("__annotate__", _failing_annotate)],
    "annotate that is not callable": [("__annotate__", 5)],
    "annotate deleted": [("__annotate__", DELETE)],
    "annotations set": [("__annotations__", {"client": "Set"})],
    "annotations set to None": [("__annotations__", None)],
    "annotations deleted": [("__annotations__", DELETE)],
    "annotations set, then annotate": [
        ("__annotations__", {"client": "Set"}),
        ("__annotate__", _annotate_returning({"client": "Again"})),
    ],
}


def _run_annotate_scenario(function, steps):
    def see(action):
        seen.append(observe(action, function))

    seen = []
    for attribute, value in steps:
        if value is DELETE:
            see(lambda attribute=attribute: delattr(function, attribute))
        else:
            see(lambda attribute=attribute, value=value: setattr(function, attribute, value))
    see(lambda: function.__annotate__)
    see(lambda: function.__annotations__)
    see(lambda: function.__annotations__ is function.__annotations__)
    for format in annotationlib.Format:
        if format != annotationlib.Format.VALUE_WITH_FAKE_GLOBALS:
            see(lambda format=format: annotationlib.get_annotations(function, format=format))
    see(lambda: str(inspect.signature(function, annotation_format=annotationlib.Format.STRING)))
    see(lambda: typing.get_type_hints(function))
    return seen


annotationlib = pytest.importorskip("annotationlib") if sys.version_info >= (3, 14) else None


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotations are evaluated eagerly before 3.14")
@pytest.mark.parametrize("function", SAMPLES, ids=SAMPLE_IDS)
@pytest.mark.parametrize("scenario", list(ANNOTATE_SCENARIOS))
def test_annotate_behaves_as_for_a_python_function(function, scenario):
    twin = python_twin(function)
    steps = ANNOTATE_SCENARIOS[scenario]
    assert _run_annotate_scenario(function, steps) == _run_annotate_scenario(twin, steps)


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotations are evaluated eagerly before 3.14")
def test_own_annotate_makes_the_annotation_texts_in_every_format():
    f = items.sync_item_list
    annotate = f.__annotate__
    assert annotate is f.__annotate__
    texts = dict(f.__annotations__)
    for format in (annotationlib.Format.VALUE, annotationlib.Format.FORWARDREF, annotationlib.Format.STRING):
        made = annotate(format)
        assert made == texts and made is not f.__annotations__
        assert annotationlib.call_annotate_function(annotate, format) == texts
    with pytest.raises(NotImplementedError):
        annotate(annotationlib.Format.VALUE_WITH_FAKE_GLOBALS)
    with pytest.raises(TypeError):
        annotate("value")
    # Changing the stored dict does not change what __annotate__ makes.
    f.__annotations__["client"] = "Changed"
    assert annotate(1)["client"] == "LumaroHTTPClient"

    # Copied to a Python function, it gives that function the same annotations.
    def plain(*args):
        pass

    plain.__annotate__ = annotate
    assert plain.__annotations__ == texts


class TrackedAnnotations(dict):
    pass


def _annotations_stored_while_annotate_runs(function):
    """__annotate__ stores annotations of its own, then gives others: which are kept, and the first ones freed."""
    stored = [TrackedAnnotations(client="Stored")]
    freed = weakref.ref(stored[0])
    function.__annotate__ = lambda format: (setattr(function, "__annotations__", stored.pop()), {"client": "Made"})[1]
    seen = dict(function.__annotations__)
    gc.collect()
    return seen, freed() is None


def _annotate_reading_the_annotations(function):
    """An __annotate__ that reads the annotations again, through C callables alone."""
    function.__annotate__ = functools.partial(getattr, function, "__annotations__")
    try:
        function.__annotations__
    except RecursionError:
        return "RecursionError"
    return "returned"


@pytest.mark.skipif(sys.version_info < (3, 14), reason="annotations are evaluated eagerly before 3.14")
@pytest.mark.parametrize("scenario", [_annotations_stored_while_annotate_runs, _annotate_reading_the_annotations])
def test_annotate_that_reenters_the_function(scenario):
    function = items.sync_item_reset
    twin = python_twin(function)  # made from the function's signature while it is as defined
    assert scenario(function) == scenario(twin)


def test_annotate_exists_where_python_functions_have_it():
    for function in SAMPLES:
        assert hasattr(function, "__annotate__") == hasattr(python_twin(function), "__annotate__")


def test_functools_partial_binds_the_client():
    client = RecordingClient()
    bound = functools.partial(connectors.connector_install_from_pypi, client, version="1.0")
    bound("pkg")
    bound("other", index_url="https://index.invalid/")
    assert [r.kwargs["params"] for r in client.requests] == [
        {"package_name": "pkg", "version": "1.0"},
        {"package_name": "other", "version": "1.0", "index_url": "https://index.invalid/"},
    ]
    assert str(inspect.signature(bound)) == (
        "(package_name: 'str', *, version: 'Optional[str]' = '1.0', index_url: 'Optional[str]' = None) -> 'None'"
    )
    assert pickle.loads(pickle.dumps(bound)).func is connectors.connector_install_from_pypi


# ---------------------------------------------------------------------------
# inspect and typing


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_inspect_sees_a_routine_with_its_signature_and_doc(function):
    module = module_of(function)
    assert inspect.isroutine(function)
    assert not inspect.iscoroutinefunction(function) and not inspect.isgeneratorfunction(function)
    assert inspect.getmodule(function) is module
    assert inspect.getdoc(function) == function.__doc__

    signature = inspect.signature(function)
    code = function.__code__
    assert list(signature.parameters) == list(code.co_varnames[: code.co_argcount])
    assert {p.kind for p in signature.parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    defaults = tuple(p.default for p in signature.parameters.values() if p.default is not inspect.Parameter.empty)
    assert defaults == (function.__defaults__ or ())
    annotations = {name: p.annotation for name, p in signature.parameters.items()}
    assert annotations == {k: v for k, v in function.__annotations__.items() if k != "return"}
    assert signature.return_annotation == function.__annotations__["return"]
    # The signature line of the docstring shows the same parameter names.
    assert re.findall(r"(\w+):", function.__doc__.split("\n")[0]) == list(signature.parameters)

    assert inspect.get_annotations(function) == function.__annotations__
    evaluated = inspect.signature(function, eval_str=True)
    assert evaluated.parameters["client"].annotation is module.LumaroHTTPClient


def test_inspect_with_attributes_changed():
    f = items.sync_item_get
    f.__doc__ = None
    assert inspect.getdoc(f) is None
    with pytest.warns(RuntimeWarning):
        items.sync_item_list.__defaults__ = (1, 2)
    signature = inspect.signature(items.sync_item_list)
    assert [p.default for p in signature.parameters.values()][-3:] == [inspect.Parameter.empty, 1, 2]
    # The signature follows the attribute, calls keep their own defaults.
    with pytest.raises(TypeError):
        signature.bind(RecordingClient(), 1)
    client = RecordingClient(response=[])
    assert items.sync_item_list(client, 1) == []


def test_asyncio_does_not_take_them_for_coroutine_functions():
    import asyncio

    assert not any(asyncio.iscoroutinefunction(f) for f in ALL)


@pytest.mark.parametrize("function", ALL, ids=IDS)
def test_type_hints_are_evaluated_in_the_module_globals(function):
    module = module_of(function)
    hints = typing.get_type_hints(function)
    assert list(hints) == list(function.__annotations__)
    assert hints["client"] is module.LumaroHTTPClient
    for name, text in function.__annotations__.items():
        expected = type(None) if text == "None" else eval(text, vars(module))
        assert hints[name] == expected, name


def test_type_hints_follow_the_module_names_at_the_time_of_asking(items_ns, connectors_ns):
    assert typing.get_type_hints(items.sync_item_get)["return"] is items_ns.module.SyncItemRead
    assert typing.get_type_hints(items.sync_item_list)["return"] == typing.List[items.SyncItemReadSummary]
    assert typing.get_type_hints(connectors.connector_install)["return"] is connectors_ns.module.ConnectorRead
    connectors_ns.delete("ConnectorRead")
    with pytest.raises(NameError, match="ConnectorRead"):
        typing.get_type_hints(connectors.connector_get)


# ---------------------------------------------------------------------------
# pydoc and help()


def one_line(text):
    """Help text with long signatures joined back into one line, as newer pydoc splits them."""
    return re.sub(r",\n\s+", ", ", re.sub(r"\(\n\s+", "(", re.sub(r",?\n\)", ")", text)))


@pytest.mark.parametrize(
    "function",
    [items.sync_item_list, items.sync_item_get, connectors.connector_install_from_local],
    ids=["list", "get", "local"],
)
def test_help_shows_the_signature_and_the_docstring(function):
    output = io.StringIO()
    pydoc.Helper(output=output).help(function)
    text = one_line(output.getvalue())
    assert f"in module {function.__module__}" in text.splitlines()[0]
    assert one_line(help_signature(function)) + "\n" in text
    for line in function.__doc__.split("\n"):
        assert ("    " + line).rstrip() + "\n" in text

    # Below its title (pydoc names the kind of routine there), help shows what
    # it shows for the same function written in Python.
    def body(renderer_output):
        return renderer_output.split("\n", 1)[1]

    twin = python_twin(function)
    assert body(pydoc.render_doc(function, renderer=pydoc.plaintext)) == body(
        pydoc.render_doc(twin, renderer=pydoc.plaintext)
    )
    html = pydoc.HTMLDoc().document(function)
    assert f"<strong>{function.__name__}</strong>" in html


def test_module_help_lists_every_endpoint_function():
    for module in (items, connectors):
        text = pydoc.render_doc(module, renderer=pydoc.plaintext)
        functions = text.split("FUNCTIONS\n", 1)[1].split("\nDATA\n", 1)[0]
        listed = re.findall(r"^    (\w+)\(", functions, re.MULTILINE)
        assert listed == sorted(e.name for e in ENDPOINTS if e.module == module.__name__)


def test_module_help_shows_each_signature_line_and_summary():
    for module in (items, connectors):
        output = io.StringIO()
        pydoc.Helper(output=output)(module)
        shown = [line.strip() for line in output.getvalue().splitlines()]
        for endpoint in ENDPOINTS:
            if endpoint.module == module.__name__:
                assert endpoint.signature in shown and endpoint.summary in shown, endpoint.name


def test_help_follows_changed_attributes():
    f = connectors.connector_uninstall
    f.__doc__ = None
    text = one_line(pydoc.render_doc(f, renderer=pydoc.plaintext))
    assert text.rstrip().endswith(one_line(help_signature(f)))
    f.__annotations__ = None
    assert "connector_uninstall(client, name)" in pydoc.render_doc(f, renderer=pydoc.plaintext)


# ---------------------------------------------------------------------------
# weakref


def test_weak_references_and_registries():
    fired = []
    refs = [weakref.ref(f, fired.append) for f in ALL]
    assert [r() for r in refs] == ALL
    assert weakref.getweakrefcount(items.sync_item_get) >= 1

    registry = weakref.WeakSet(ALL)
    assert len(registry) == len(ALL) and items.sync_item_get in registry
    callbacks = weakref.WeakKeyDictionary({f: f.__name__ for f in ALL})
    assert callbacks[connectors.connector_list] == "connector_list"
    by_name = weakref.WeakValueDictionary({f.__name__: f for f in ALL})
    assert by_name["sync_item_list"] is items.sync_item_list
    proxy = weakref.proxy(connectors.connector_list)
    client = RecordingClient(response=[])
    assert proxy(client) == []
    assert gc.collect() >= 0 and fired == []  # alive: the module holds them


def test_weak_method_of_a_bound_endpoint_function():
    holder = Holder()
    fired = []
    method = weakref.WeakMethod(holder.connector_uninstall, fired.append)
    assert method() == holder.connector_uninstall and method().__func__ is connectors.connector_uninstall
    with pytest.raises(TypeError):
        weakref.WeakMethod(connectors.connector_uninstall)  # not a bound method
    del holder
    gc.collect()
    assert method() is None and fired == [method]
    assert weakref.ref(connectors.connector_uninstall)() is connectors.connector_uninstall


# ---------------------------------------------------------------------------
# The garbage collector


class Node:
    pass


def test_tracked_and_referents_include_the_fields():
    f = items.sync_item_list
    f.__dict__["node"] = node = Node()
    node.function = f  # a cycle through the attribute dict
    assert gc.is_tracked(f)
    referents = gc.get_referents(f)
    for field in (f.__dict__, f.__globals__, f.__code__, f.__annotations__, f.__defaults__, f.__doc__, type(f)):
        assert any(r is field for r in referents), field
    assert any(r is f.__dict__ for r in gc.get_referrers(node))
    gc.collect()
    assert f.node is node and node.function is f

    # A cycle of its own stored in the dict is collected once it leaves.
    looped = Node()
    looped.me = looped
    f.looped = looped
    alive = weakref.ref(looped)
    del looped
    gc.collect()
    assert alive() is f.looped
    del f.looped
    gc.collect()
    assert alive() is None


def test_a_function_in_a_cycle_through_its_dict_is_collected():
    result = run_fresh(
        """
        import gc, weakref
        from lumaro_sdk.sync._client.resources import items, connectors

        class Node:
            pass

        gc.collect()
        fired = []
        refs = []
        for module, name in ((items, "sync_item_get"), (connectors, "connector_list")):
            function = getattr(module, name)
            delattr(module, name)
            node = Node()
            node.function = function
            function.node = node
            function.__annotations__["self"] = function
            refs.append((weakref.ref(function, fired.append), weakref.ref(node)))
            del function, node
        assert all(ref() is not None for ref, _ in refs), "freed without the collector"
        assert gc.collect() > 0
        assert all(ref() is None and node() is None for ref, node in refs), refs
        assert len(fired) == 2 and gc.garbage == []
        # The rest of the module is unharmed.
        print(items.sync_item_list.__qualname__, hasattr(connectors, "connector_get"))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "sync_item_list True\n"


def test_a_function_the_collector_cleared_still_reads_calls_and_frees():
    """The collector clears what can hold a function in a cycle, as for a
    Python function: its name and qualified name become "" (a str subclass
    can hold anything), its code stays; every attribute still reads, and the
    function still calls and is freed once."""
    failalloc = load_failalloc()
    result = run_fresh(
        f"""
        import gc, importlib.util, json, sys, weakref
        spec = importlib.util.spec_from_file_location("failalloc", {failalloc.__file__!r})
        failalloc = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(failalloc)
        from lumaro_sdk.sync._client.resources import items

        class Name(str):
            pass

        function = items.sync_item_list
        code = function.__code__
        function.__name__ = Name("renamed")
        function.attribute = object()
        failalloc.clear(function)
        seen = {{
            "name": function.__name__, "qualname": function.__qualname__, "code": function.__code__ is code,
            "repr": repr(function).startswith("<endpoint function  at "), "doc": function.__doc__,
            "module": function.__module__, "globals": function.__globals__, "defaults": function.__defaults__,
            "annotations": type(function.__annotations__).__name__, "dict": function.__dict__,
            "reduce": function.__reduce__(),
        }}

        class Client:
            def get(self, path, params):
                return []

        seen["call"] = function(Client(), 7)
        alive = weakref.ref(function)
        del items.sync_item_list, function
        gc.collect()
        seen["freed"] = alive() is None
        print(json.dumps(seen))
        """
    )
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout) == {
        "name": "", "qualname": "", "code": True, "repr": True, "doc": None, "module": None, "globals": None,
        "defaults": None, "annotations": "dict", "dict": {}, "reduce": "", "call": [], "freed": True,
    }  # fmt: skip
