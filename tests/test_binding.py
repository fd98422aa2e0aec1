"""Call binding of the endpoint functions: counts, keywords, the generic call path."""

from __future__ import annotations

import ctypes
import sys

import endpoint_table as table
import pytest
from endpoint_table import BY_NAME, ITEMS, SOURCE, endpoint_entry
from fakes import RecordingClient, entries

CLIENT = object()  # stands for the client in the argument tables; replaced by the fixture


def with_client(values, client):
    return [client if value is CLIENT else value for value in values]


def call(items, client, name, args, kwargs):
    function = table.function(name)
    kwargs = {key: (client if value is CLIENT else value) for key, value in kwargs.items()}
    return function(*with_client(args, client), **kwargs)


def vectorcall(function, args, kwnames):
    """Calls `function` through PyObject_Vectorcall with the given keyword-name tuple."""
    vectorcall_api = ctypes.pythonapi.PyObject_Vectorcall
    vectorcall_api.restype = ctypes.py_object
    vectorcall_api.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object), ctypes.c_size_t, ctypes.py_object]
    array = (ctypes.py_object * max(len(args), 1))(*args)
    return vectorcall_api(function, array, len(args) - len(kwnames), kwnames)


@pytest.fixture(autouse=True)
def recording_models(items_ns, client):
    """Recording model classes in the items namespace; listings answer an empty list."""
    client.response = []
    return items_ns


def fails(items, client, name, args, kwargs, exception=TypeError):
    with pytest.raises(exception) as caught:
        call(items, client, name, args, kwargs)
    assert type(caught.value) is exception
    assert client.requests == []
    return caught.value


# ---------------------------------------------------------------------------
# The count error

COUNT_CASES = [
    # function, positional, keywords, message
    ("sync_item_get", [CLIENT], {}, "sync_item_get() takes exactly 2 positional arguments (1 given)"),
    ("sync_item_get", [], {"item_id": 42}, "sync_item_get() takes exactly 2 positional arguments (0 given)"),
    ("sync_item_get", [], {}, "sync_item_get() takes exactly 2 positional arguments (0 given)"),
    ("sync_item_get", [], {"client": CLIENT}, "sync_item_get() takes exactly 2 positional arguments (1 given)"),
    ("sync_item_get", [CLIENT, 1, 2], {}, "sync_item_get() takes exactly 2 positional arguments (3 given)"),
    (
        "sync_item_get",
        [CLIENT, 1, 2],
        {"item_id": 3},
        "sync_item_get() takes exactly 2 positional arguments (3 given)",
    ),
    ("sync_item_reset", [CLIENT], {}, "sync_item_reset() takes exactly 2 positional arguments (1 given)"),
    (
        "sync_item_prioritize",
        [CLIENT, 1, 2],
        {},
        "sync_item_prioritize() takes exactly 2 positional arguments (3 given)",
    ),
    # a missing parameter after the keywords: its position is the count given
    (
        "sync_item_report_error",
        [CLIENT],
        {"message": "m"},
        "sync_item_report_error() takes exactly 3 positional arguments (1 given)",
    ),
    (
        "sync_item_report_error",
        [CLIENT, 7],
        {},
        "sync_item_report_error() takes exactly 3 positional arguments (2 given)",
    ),
    (
        "sync_item_report_error",
        [CLIENT],
        {"sync_item_id": 7},
        "sync_item_report_error() takes exactly 3 positional arguments (2 given)",
    ),
    (
        "sync_item_report_error",
        [],
        {"message": "m", "sync_item_id": 7},
        "sync_item_report_error() takes exactly 3 positional arguments (0 given)",
    ),
    (
        "sync_item_get_error_report",
        [CLIENT, 7],
        {},
        "sync_item_get_error_report() takes exactly 3 positional arguments (2 given)",
    ),
    ("sync_item_list", [CLIENT], {}, "sync_item_list() takes at least 2 positional arguments (1 given)"),
    ("sync_item_list", [], {}, "sync_item_list() takes at least 2 positional arguments (0 given)"),
    (
        "sync_item_list",
        [CLIENT],
        {"query": "q", "limit": 5},
        "sync_item_list() takes at least 2 positional arguments (1 given)",
    ),
    ("sync_item_list", [], {"source_id": 1}, "sync_item_list() takes at least 2 positional arguments (0 given)"),
    (
        "sync_item_list",
        [CLIENT] + [None] * 10,
        {},
        "sync_item_list() takes at most 10 positional arguments (11 given)",
    ),
    (
        "sync_item_list",
        [CLIENT] + [None] * 10,
        {"query": "q"},
        "sync_item_list() takes at most 10 positional arguments (11 given)",
    ),
    # the connectors: "exactly" with a singular ending for connector_list
    ("connector_list", [], {}, "connector_list() takes exactly 1 positional argument (0 given)"),
    ("connector_list", [CLIENT, CLIENT], {}, "connector_list() takes exactly 1 positional argument (2 given)"),
    ("connector_get", [CLIENT], {}, "connector_get() takes exactly 2 positional arguments (1 given)"),
    ("connector_get", [], {"name": "x"}, "connector_get() takes exactly 2 positional arguments (0 given)"),
    ("connector_get", [CLIENT, "x", "y"], {}, "connector_get() takes exactly 2 positional arguments (3 given)"),
    (
        "connector_install_from_pypi",
        [CLIENT],
        {},
        "connector_install_from_pypi() takes at least 2 positional arguments (1 given)",
    ),
    (
        "connector_install_from_pypi",
        [CLIENT, "p", "1", "u", "x"],
        {},
        "connector_install_from_pypi() takes at most 4 positional arguments (5 given)",
    ),
    (
        "connector_install_from_pypi",
        [CLIENT],
        {"version": "1"},
        "connector_install_from_pypi() takes at least 2 positional arguments (1 given)",
    ),
    (
        "connector_install_from_local",
        [CLIENT],
        {},
        "connector_install_from_local() takes at least 2 positional arguments (1 given)",
    ),
    (
        "connector_install_from_local",
        [CLIENT, "/p", True, 1],
        {},
        "connector_install_from_local() takes at most 3 positional arguments (4 given)",
    ),
    ("connector_install", [CLIENT], {}, "connector_install() takes exactly 2 positional arguments (1 given)"),
    (
        "connector_install",
        [CLIENT, "/p", "/q"],
        {},
        "connector_install() takes exactly 2 positional arguments (3 given)",
    ),
    (
        "connector_install",
        [],
        {"package_path": "/p"},
        "connector_install() takes exactly 2 positional arguments (0 given)",
    ),
    (
        "connector_update_from_pypi",
        [CLIENT, "p", "https://idx", "1.0"],
        {},
        "connector_update_from_pypi() takes at most 3 positional arguments (4 given)",
    ),
    (
        "connector_update_from_pypi",
        [CLIENT],
        {},
        "connector_update_from_pypi() takes at least 2 positional arguments (1 given)",
    ),
    (
        "connector_update_from_local",
        [CLIENT, "/p", True],
        {},
        "connector_update_from_local() takes exactly 2 positional arguments (3 given)",
    ),
    ("connector_uninstall", [], {}, "connector_uninstall() takes exactly 2 positional arguments (0 given)"),
]


@pytest.mark.parametrize("name, args, kwargs, message", COUNT_CASES)
def test_count_error(items, client, name, args, kwargs, message):
    error = fails(items, client, name, args, kwargs)
    assert str(error) == message
    assert endpoint_entry(error, name) == BY_NAME[name].def_line


def test_binding_entry_is_the_last_one_and_stands_for_the_def_statement(items, client):
    with pytest.raises(TypeError) as caught:
        items.sync_item_get(client)
    here = sys._getframe().f_code.co_name
    (caller, entry) = entries(caught.value)
    assert caller[2] == here
    def_line = BY_NAME["sync_item_get"].def_line
    assert entry == (SOURCE[ITEMS], def_line, f"{ITEMS}.sync_item_get")
    frame = caught.value.__traceback__.tb_next.tb_frame
    assert frame.f_code.co_firstlineno == def_line
    assert frame.f_globals is items.__dict__


# ---------------------------------------------------------------------------
# Keywords


def test_keywords_in_any_order_bind_their_parameters(items, client):
    items.sync_item_list(client, 7, "q", True, False, "scope", None, None, 5, 6)
    items.sync_item_list(
        limit=6, offset=5, scope_identifier="scope", has_priority=False, is_synchronized=True, query="q",
        source_id=7, client=client,
    )  # fmt: skip
    first, second = client.requests
    assert first.args == second.args
    assert list(first.kwargs["params"].items()) == list(second.kwargs["params"].items())


class Folded(str):
    """A keyword name that equals any name of the same letters, whatever their case."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    __hash__ = str.__hash__


class Comparing(str):
    def __eq__(self, other):
        raise ZeroDivisionError("no comparison today")

    __hash__ = str.__hash__


def built(text: str) -> str:
    """`text` as a new str object, not the interned one."""
    made = "".join(list(text))
    assert made == text
    return made


@pytest.mark.parametrize(
    "key",
    [
        pytest.param("item_id", id="interned"),
        pytest.param(built("item_id"), id="same-text"),
        pytest.param(Folded("item_id"), id="str-subclass"),
        pytest.param(Folded("ITEM_ID"), id="str-subclass-own-equality"),
    ],
)
def test_keyword_names_match_by_identity_text_or_equality(items, client, key):
    items.sync_item_get(client, **{key: 42})
    assert client.request.path == "/api/v1/sync/items/42"


@pytest.mark.parametrize(
    "kwnames",
    [
        pytest.param(("item_id",), id="interned"),
        pytest.param((built("item_id"),), id="same-text"),
        pytest.param((Folded("ITEM_ID"),), id="str-subclass"),
    ],
)
def test_keyword_name_tuple_of_a_vectorcall(items, client, kwnames):
    vectorcall(items.sync_item_get, [client, 42], kwnames)
    assert client.request.path == "/api/v1/sync/items/42"


def test_empty_keyword_name_tuple_counts_as_no_keywords(items, client):
    vectorcall(items.sync_item_get, [client, 42], ())
    assert client.request.path == "/api/v1/sync/items/42"
    with pytest.raises(TypeError, match=r"^sync_item_get\(\) takes exactly 2 positional arguments \(1 given\)$"):
        vectorcall(items.sync_item_get, [client], ())


def test_raising_comparison_of_a_keyword_name_ends_the_call(items, client):
    with pytest.raises(ZeroDivisionError, match="no comparison today") as caught:
        items.sync_item_get(client, **{Comparing("item_id"): 42})
    assert endpoint_entry(caught.value, "sync_item_get") == BY_NAME["sync_item_get"].def_line
    assert client.requests == []


KEYWORD_CASES = [
    # function, positional, keywords, message
    (
        "sync_item_get",
        [CLIENT, 1],
        {"item_id": 2},
        "sync_item_get() got multiple values for keyword argument 'item_id'",
    ),
    (
        "sync_item_get",
        [CLIENT, 1],
        {built("item_id"): 2},
        "sync_item_get() got multiple values for keyword argument 'item_id'",
    ),
    (
        "sync_item_get",
        [CLIENT, 1],
        {Folded("CLIENT"): 2},
        "sync_item_get() got multiple values for keyword argument 'CLIENT'",
    ),
    (
        "sync_item_list",
        [CLIENT, 1],
        {"client": 2},
        "sync_item_list() got multiple values for keyword argument 'client'",
    ),
    ("sync_item_get", [CLIENT, 1], {"foo": 2}, "sync_item_get() got an unexpected keyword argument 'foo'"),
    (
        "sync_item_get",
        [CLIENT],
        {"item_id": 1, "bogus": 2},
        "sync_item_get() got an unexpected keyword argument 'bogus'",
    ),
    ("sync_item_get", [CLIENT], {Folded("itemid"): 2}, "sync_item_get() got an unexpected keyword argument 'itemid'"),
    ("sync_item_list", [CLIENT, 1], {"Query": "q"}, "sync_item_list() got an unexpected keyword argument 'Query'"),
    # keywords are matched in the order given, before missing parameters are looked for
    (
        "sync_item_get",
        [CLIENT],
        {"bogus": 1, "client": 2},
        "sync_item_get() got an unexpected keyword argument 'bogus'",
    ),
    (
        "sync_item_get",
        [CLIENT],
        {"client": 2, "bogus": 1},
        "sync_item_get() got multiple values for keyword argument 'client'",
    ),
    ("sync_item_get", [], {"foo": 1}, "sync_item_get() got an unexpected keyword argument 'foo'"),
    (
        "sync_item_report_error",
        [CLIENT, 7, "m"],
        {"message": "n"},
        "sync_item_report_error() got multiple values for keyword argument 'message'",
    ),
    # the connectors
    (
        "connector_list",
        [CLIENT],
        {"client": CLIENT},
        "connector_list() got multiple values for keyword argument 'client'",
    ),
    ("connector_list", [CLIENT], {"limit": 1}, "connector_list() got an unexpected keyword argument 'limit'"),
    ("connector_list", [], {"clients": CLIENT}, "connector_list() got an unexpected keyword argument 'clients'"),
    ("connector_get", [CLIENT, "x"], {"name": "y"}, "connector_get() got multiple values for keyword argument 'name'"),
    ("connector_get", [CLIENT, "x"], {"version": "1"}, "connector_get() got an unexpected keyword argument 'version'"),
    (
        "connector_install_from_pypi",
        [CLIENT, "p"],
        {"package_name": "q"},
        "connector_install_from_pypi() got multiple values for keyword argument 'package_name'",
    ),
    (
        "connector_install_from_pypi",
        [CLIENT, "p"],
        {"editable": True},
        "connector_install_from_pypi() got an unexpected keyword argument 'editable'",
    ),
    (
        "connector_install_from_local",
        [CLIENT, "/p", True],
        {"editable": False},
        "connector_install_from_local() got multiple values for keyword argument 'editable'",
    ),
    (
        "connector_update_from_pypi",
        [CLIENT, "p"],
        {"version": "1.0"},
        "connector_update_from_pypi() got an unexpected keyword argument 'version'",
    ),
    (
        "connector_update_from_local",
        [CLIENT, "/p"],
        {"editable": True},
        "connector_update_from_local() got an unexpected keyword argument 'editable'",
    ),
    (
        "connector_uninstall",
        [CLIENT, "a"],
        {"name": "b"},
        "connector_uninstall() got multiple values for keyword argument 'name'",
    ),
]


@pytest.mark.parametrize("name, args, kwargs, message", KEYWORD_CASES)
def test_keyword_errors(items, client, name, args, kwargs, message):
    error = fails(items, client, name, args, kwargs)
    assert str(error) == message
    assert endpoint_entry(error, name) == BY_NAME[name].def_line


# Two keywords for one parameter: the same name twice in a keyword-name tuple
# (from C), or a str subclass equal to the name but hashed apart from it beside
# the name itself (a dict can hold both).  A Python function of the same
# signature refuses the second with its own text; so does the endpoint.
DUPLICATE_KEYWORDS = [
    # function, positional, keywords in order, the parameter named twice (as the second names it)
    ("sync_item_get", [CLIENT], [("item_id", 1), ("item_id", 2)], "item_id"),
    ("sync_item_get", [CLIENT], [("item_id", 1), (built("item_id"), 2)], "item_id"),
    ("sync_item_get", [CLIENT], [(Folded("ITEM_ID"), 1), ("item_id", 2)], "item_id"),
    ("sync_item_get", [CLIENT], [("item_id", 2), (Folded("ITEM_ID"), 1)], "ITEM_ID"),
    ("sync_item_get", [], [("client", CLIENT), ("item_id", 1), ("client", CLIENT)], "client"),
    # the last two keywords come in parameter order, each the one after the one before
    (
        "sync_item_list",
        [CLIENT, 7],
        [("scope_identifier", "a"), ("is_synchronized", True), ("has_priority", True), ("scope_identifier", "b")],
        "scope_identifier",
    ),
    ("connector_uninstall", [CLIENT], [(Folded("NAME"), "keep-me"), ("name", "other")], "name"),
    (
        "connector_install_from_local",
        [CLIENT],
        [("package_path", "/p"), ("editable", True), ("editable", 0)],
        "editable",
    ),
]


def python_twin(name):
    """A Python function of the endpoint's name and parameters."""
    namespace = {}
    exec(f"def {name}({', '.join(p.name for p in BY_NAME[name].params)}): pass", namespace)
    return namespace[name]


@pytest.mark.parametrize("name, args, keywords, parameter", DUPLICATE_KEYWORDS)
@pytest.mark.parametrize("route", ["vectorcall", "generic"])
def test_two_keywords_for_one_parameter(items, client, name, args, keywords, parameter, route):
    keywords = [(key, client if value is CLIENT else value) for key, value in keywords]
    if route == "generic" and len(dict(keywords)) < len(keywords):
        pytest.skip("a dict holds only one of the two")

    def call_with(function):
        if route == "generic":
            return function(*with_client(args, client), **dict(keywords))
        names = tuple(key for key, _ in keywords)
        return vectorcall(function, with_client(args, client) + [value for _, value in keywords], names)

    with pytest.raises(TypeError) as twin_error:
        call_with(python_twin(name))
    with pytest.raises(TypeError) as caught:
        call_with(table.function(name))
    assert str(caught.value) == f"{name}() got multiple values for argument '{parameter}'"
    assert str(caught.value) == str(twin_error.value)
    assert endpoint_entry(caught.value, name) == BY_NAME[name].def_line
    assert client.requests == []


def test_non_str_key_through_the_generic_call_path(items, client):
    with pytest.raises(TypeError) as caught:
        items.sync_item_get(client, **{1: 2})
    assert str(caught.value) == "keywords must be strings"
    assert endpoint_entry(caught.value, "sync_item_get") is None
    assert client.requests == []


@pytest.mark.parametrize("key", [1, None, b"item_id", ("item_id",)])
@pytest.mark.parametrize("args", [[CLIENT, 42], [CLIENT, 5, 42]], ids=["unbound", "all-bound"])
def test_non_str_name_in_the_keyword_name_tuple(items, client, key, args):
    with pytest.raises(TypeError) as caught:
        vectorcall(items.sync_item_get, with_client(args, client), (key,))
    assert str(caught.value) == "sync_item_get() keywords must be strings"
    assert endpoint_entry(caught.value, "sync_item_get") == BY_NAME["sync_item_get"].def_line
    assert client.requests == []


# ---------------------------------------------------------------------------
# The generic call path and defaults


def test_generic_call_path_binds_like_vectorcall(items, client):
    function = items.sync_item_list
    type(function).__call__(function, client, 3, limit=7)
    function.__call__(client, source_id=3, limit=7)
    first, second = client.requests
    assert list(first.kwargs["params"].items()) == list(second.kwargs["params"].items())
    assert list(first.kwargs["params"].items()) == [("source_id", 3), ("offset", 0), ("limit", 7)]


def test_unbound_optional_parameters_take_their_defaults(items, client):
    items.sync_item_list(client, 3, limit=7)
    items.sync_item_list(client, 3, None, None, None, None, None, None, 4)
    first, second = client.requests
    assert list(first.kwargs["params"].items()) == [("source_id", 3), ("offset", 0), ("limit", 7)]
    assert list(second.kwargs["params"].items()) == [("source_id", 3), ("offset", 4), ("limit", 100)]


# ---------------------------------------------------------------------------
# Nothing leaks through a failed binding

LEAK_CASES = [
    ("sync_item_get", [CLIENT, "payload", "payload"], {}),
    ("sync_item_get", [CLIENT, "payload"], {"item_id": "payload"}),
    ("sync_item_get", [CLIENT], {"payload": "payload"}),
    ("sync_item_list", [CLIENT], {"query": "payload"}),
    ("sync_item_report_error", [CLIENT], {"message": "payload"}),
]


@pytest.mark.parametrize("name, args, kwargs", LEAK_CASES)
def test_failed_binding_keeps_no_reference(items, name, args, kwargs):
    client = RecordingClient()
    payload = object()
    args = [payload if value == "payload" else value for value in args]
    kwargs = {key: (payload if value == "payload" else value) for key, value in kwargs.items()}
    before = sys.getrefcount(client), sys.getrefcount(payload)
    for _ in range(200):
        try:
            call(items, client, name, args, kwargs)
        except TypeError:
            pass
        else:
            raise AssertionError("the call did not fail")
    assert (sys.getrefcount(client), sys.getrefcount(payload)) == before
    assert client.requests == []
