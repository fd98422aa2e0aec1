"""The argument tests: the coercing int test, the exact type test, the truth conversion, and their order."""

from __future__ import annotations

import sys
from decimal import Decimal
from fractions import Fraction

import endpoint_table as table
import pytest
from endpoint_table import BY_NAME, endpoint_entry
from fakes import RecordingClient

NOTE = (
    "This check is stricter than Python's type-hinting rules, which admit subclasses of built-in types; "
    "it rejects them. Switching off the strict annotation typing build setting makes it accept such subclasses."
)


def incorrect(name: str, expected: str, got: str, note: bool = False) -> str:
    text = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    return text + ". " + NOTE if note else text


class IntSub(int):
    pass


class StrSub(str):
    pass


class Index:
    def __index__(self):
        return 9


class IntOnly:
    def __int__(self):
        return 11


class FloatOnly:
    def __float__(self):
        return 2.5


class TruncOnly:
    def __trunc__(self):
        return 4


class IndexReturnsText:
    def __index__(self):
        return "9"


class Refused(Exception):
    pass


class IndexRaises:
    def __init__(self):
        self.error = Refused("no int for you")

    def __index__(self):
        raise self.error


def case_id(value):
    """A test id that is the same on every run: no object's address."""
    text = repr(value)
    return type(value).__name__ if " object at 0x" in text else text


@pytest.fixture(autouse=True)
def recording_models(items_ns, client):
    client.response = []
    return items_ns


# ---------------------------------------------------------------------------
# The coercing int test

ACCEPTED_INTS = [
    (42, 42),
    (-5, -5),
    (0, 0),
    (10**30, 10**30),
    (True, 1),
    (False, 0),
    (3.9, 3),
    (-3.9, -3),
    (42.0, 42),
    (Decimal("7.8"), 7),
    (Fraction(15, 2), 7),
    (IntSub(5), 5),
    (Index(), 9),
    (IntOnly(), 11),
]


@pytest.mark.parametrize("value, expected", ACCEPTED_INTS, ids=case_id)
def test_coercing_int_test_converts_numbers_like_int(items, client, value, expected):
    items.sync_item_list(client, value, offset=value, limit=value)
    params = client.request.kwargs["params"]
    for key in ("source_id", "offset", "limit"):
        assert params[key] == expected and type(params[key]) is int
    items.sync_item_get(client, value)
    items.sync_item_reset(client, value)
    assert client.requests[1].path == f"/api/v1/sync/items/{expected}"
    assert client.requests[2].path == f"/api/v1/sync/items/{expected}/reset"


def test_exact_int_passes_unchanged(items, client):
    big = 10**40 + 1
    items.sync_item_list(client, big)
    assert client.request.kwargs["params"]["source_id"] is big


# Each int parameter of the endpoints: (function, parameter).
INT_PLACES = [
    (endpoint.name, param.name) for endpoint in table.ENDPOINTS for param in endpoint.params if param.test == table.INT
]


def call_with(client, name, parameter, value):
    """The endpoint called with its required arguments and `value` for `parameter`: in its
    place if it is required, by keyword if not."""
    endpoint = BY_NAME[name]
    args, kwargs = endpoint.valid_args(client), {}
    if endpoint.param(parameter).required:
        args[[p.name for p in endpoint.params].index(parameter)] = value
    else:
        kwargs[parameter] = value
    return table.function(endpoint)(*args, **kwargs)


NOT_NUMBERS = [
    ("12", "str"),
    (b"12", "bytes"),
    (None, "NoneType"),
    ([1], "list"),
    (StrSub("1"), "StrSub"),  # a str subclass: no note, it is no int
    (TruncOnly(), "TruncOnly"),  # int() would take it, the number check does not
    (object(), "object"),
]


@pytest.mark.parametrize("name, parameter", INT_PLACES)
@pytest.mark.parametrize("value, got", NOT_NUMBERS, ids=lambda value: type(value).__name__)
def test_value_that_is_no_number_is_refused(client, name, parameter, value, got):
    with pytest.raises(TypeError) as caught:
        call_with(client, name, parameter, value)
    assert str(caught.value) == incorrect(parameter, "int", got)
    assert endpoint_entry(caught.value, name) == BY_NAME[name].param(parameter).line
    assert client.requests == []


FAILING_CONVERSIONS = [
    float("nan"),
    float("inf"),
    float("-inf"),
    1j,
    FloatOnly(),
    IndexReturnsText(),
    Decimal("NaN"),
]


@pytest.mark.parametrize("name, parameter", INT_PLACES)
@pytest.mark.parametrize("value", FAILING_CONVERSIONS, ids=case_id)
def test_failing_conversion_passes_its_own_error(client, name, parameter, value):
    with pytest.raises(Exception) as expected:
        int(value)
    with pytest.raises(Exception) as caught:
        call_with(client, name, parameter, value)
    assert type(caught.value) is type(expected.value)
    assert str(caught.value) == str(expected.value)
    assert endpoint_entry(caught.value, name) == BY_NAME[name].param(parameter).line
    assert client.requests == []


def test_conversion_error_is_the_very_exception_raised(items, client):
    value = IndexRaises()
    with pytest.raises(Refused) as caught:
        items.sync_item_get(client, value)
    assert caught.value is value.error
    assert endpoint_entry(caught.value, "sync_item_get") == BY_NAME["sync_item_get"].param("item_id").line
    assert client.requests == []


def test_type_names_are_cut_at_200_characters(items, client):
    long_named = type("N" * 300, (), {})
    with pytest.raises(TypeError) as caught:
        items.sync_item_get(client, long_named())
    assert str(caught.value) == incorrect("item_id", "int", "N" * 200)


# ---------------------------------------------------------------------------
# The exact type test

EXACT_CASES = [
    # function, positional, keywords, message
    ("sync_item_report_error", [7, None], {}, incorrect("message", "str", "NoneType")),
    ("sync_item_report_error", [7, 5], {}, incorrect("message", "str", "int")),
    ("sync_item_report_error", [7, b"text"], {}, incorrect("message", "str", "bytes")),
    ("sync_item_report_error", [7, StrSub("text")], {}, incorrect("message", "str", "StrSub", note=True)),
    ("sync_item_get_error_report", [7, None], {}, incorrect("message", "str", "NoneType")),
    ("sync_item_get_error_report", [7], {"message": StrSub("")}, incorrect("message", "str", "StrSub", note=True)),
    ("sync_item_list", [1], {"query": 5}, incorrect("query", "str", "int")),
    ("sync_item_list", [1], {"query": StrSub("q")}, incorrect("query", "str", "StrSub", note=True)),
    ("sync_item_list", [1], {"query": Decimal(1)}, incorrect("query", "str", "decimal.Decimal")),
    ("sync_item_list", [1], {"is_synchronized": 1}, incorrect("is_synchronized", "bool", "int")),
    ("sync_item_list", [1], {"is_synchronized": "true"}, incorrect("is_synchronized", "bool", "str")),
    ("sync_item_list", [1], {"has_priority": 0}, incorrect("has_priority", "bool", "int")),
    ("sync_item_list", [1], {"has_priority": 1.0}, incorrect("has_priority", "bool", "float")),
    (
        "sync_item_list",
        [1],
        {"scope_identifier": StrSub("s")},
        incorrect("scope_identifier", "str", "StrSub", note=True),
    ),
    ("sync_item_list", [1], {"scope_identifier": ["s"]}, incorrect("scope_identifier", "str", "list")),
    # the first failing test in parameter order is reported
    ("sync_item_list", [1], {"has_priority": 1, "query": 5}, incorrect("query", "str", "int")),
    ("sync_item_list", [1], {"scope_identifier": 2, "is_synchronized": 1}, incorrect("is_synchronized", "bool", "int")),
    # the connectors' str parameters: None passes only where the parameter is optional
    ("connector_get", [None], {}, incorrect("name", "str", "NoneType")),
    ("connector_get", [5], {}, incorrect("name", "str", "int")),
    ("connector_get", [b"wiki"], {}, incorrect("name", "str", "bytes")),
    ("connector_get", [StrSub("wiki")], {}, incorrect("name", "str", "StrSub", note=True)),
    ("connector_install_from_pypi", [None], {}, incorrect("package_name", "str", "NoneType")),
    ("connector_install_from_pypi", [1, 2, 3], {}, incorrect("package_name", "str", "int")),
    ("connector_install_from_pypi", [StrSub("p")], {}, incorrect("package_name", "str", "StrSub", note=True)),
    ("connector_install_from_pypi", ["p", 1, 2], {}, incorrect("version", "str", "int")),
    ("connector_install_from_pypi", ["p", b"1"], {}, incorrect("version", "str", "bytes")),
    ("connector_install_from_pypi", ["p"], {"index_url": 1}, incorrect("index_url", "str", "int")),
    ("connector_install_from_pypi", ["p", None, StrSub("u")], {}, incorrect("index_url", "str", "StrSub", note=True)),
    ("connector_install_from_local", [None, True], {}, incorrect("package_path", "str", "NoneType")),
    ("connector_install_from_local", [7], {}, incorrect("package_path", "str", "int")),
    ("connector_install_from_local", [StrSub("/p")], {}, incorrect("package_path", "str", "StrSub", note=True)),
    ("connector_install", [None], {}, incorrect("package_path", "str", "NoneType")),
    ("connector_install", [StrSub("/p")], {}, incorrect("package_path", "str", "StrSub", note=True)),
    ("connector_update_from_pypi", [1], {}, incorrect("package_name", "str", "int")),
    ("connector_update_from_pypi", ["p", 1], {}, incorrect("index_url", "str", "int")),
    ("connector_update_from_local", [None], {}, incorrect("package_path", "str", "NoneType")),
    ("connector_uninstall", [None], {}, incorrect("name", "str", "NoneType")),
    ("connector_uninstall", [3], {}, incorrect("name", "str", "int")),
    ("connector_uninstall", [StrSub("wiki")], {}, incorrect("name", "str", "StrSub", note=True)),
]


@pytest.mark.parametrize("name, args, kwargs, message", EXACT_CASES)
def test_exact_type_test_refuses_before_any_request_and_adds_no_entry(client, name, args, kwargs, message):
    with pytest.raises(TypeError) as caught:
        table.function(name)(client, *args, **kwargs)
    assert str(caught.value) == message
    assert endpoint_entry(caught.value, name) is None
    assert client.requests == []


def test_long_type_name_of_a_subclass_is_cut_and_keeps_the_note(items, client):
    long_named = type("S" * 300, (str,), {})
    with pytest.raises(TypeError) as caught:
        items.sync_item_report_error(client, 7, long_named("m"))
    assert str(caught.value) == incorrect("message", "str", "S" * 200, note=True)


@pytest.mark.parametrize(
    "kwargs, sent",
    [
        ({"query": None, "is_synchronized": None, "has_priority": None, "scope_identifier": None}, {}),
        ({"query": "", "is_synchronized": False, "has_priority": True, "scope_identifier": ""},
         {"is_synchronized": False, "has_priority": True, "scope_identifier": "", "query": ""}),
    ],
    ids=["none-passes", "exact-values"],
)  # fmt: skip
def test_optional_exact_type_tests_let_none_and_exact_values_pass(items, client, kwargs, sent):
    items.sync_item_list(client, 1, **kwargs)
    params = client.request.kwargs["params"]
    assert {key: params[key] for key in list(params)[3:]} == sent


def test_message_passes_as_the_very_object(items):
    kept = []

    class Keeping:
        def post(self, path, **kwargs):
            kept.append(kwargs["json"])

    message = "".join(["disk ", "full"])
    items.sync_item_report_error(Keeping(), 7, message)
    assert kept[0]["message"] is message


# ---------------------------------------------------------------------------
# Conversions run before the exact type tests

ORDER_CASES = [
    # function, positional, keywords, exception, message, the parameter whose line the entry carries (None: no entry)
    ("sync_item_list", [1], {"query": 5, "offset": "abc"}, TypeError, incorrect("offset", "int", "str"), "offset"),
    ("sync_item_list", [1], {"query": 5, "limit": "x"}, TypeError, incorrect("limit", "int", "str"), "limit"),
    ("sync_item_list", ["x"], {"is_synchronized": 1}, TypeError, incorrect("source_id", "int", "str"), "source_id"),
    (
        "sync_item_list",
        ["x"],
        {"offset": "y", "limit": "z"},
        TypeError,
        incorrect("source_id", "int", "str"),
        "source_id",
    ),
    (
        "sync_item_list",
        [1],
        {"offset": float("nan"), "limit": "z"},
        ValueError,
        "cannot convert float NaN to integer",
        "offset",
    ),
    (
        "sync_item_list",
        [1],
        {"limit": None, "scope_identifier": 0},
        TypeError,
        incorrect("limit", "int", "NoneType"),
        "limit",
    ),
    (
        "sync_item_report_error",
        ["7", None],
        {},
        TypeError,
        incorrect("sync_item_id", "int", "str"),
        "sync_item_id",
    ),
    (
        "sync_item_get_error_report",
        [float("inf"), 5],
        {},
        OverflowError,
        "cannot convert float infinity to integer",
        "sync_item_id",
    ),
    # converted values then pass: the exact type test is the one that fails
    ("sync_item_list", [Decimal(3)], {"offset": 2.5, "query": 5}, TypeError, incorrect("query", "str", "int"), None),
    (
        "sync_item_report_error",
        [True, StrSub("m")],
        {},
        TypeError,
        incorrect("message", "str", "StrSub", note=True),
        None,
    ),
]


@pytest.mark.parametrize("name, args, kwargs, exception, message, parameter", ORDER_CASES)
def test_conversions_run_before_exact_type_tests(items, client, name, args, kwargs, exception, message, parameter):
    with pytest.raises(exception) as caught:
        getattr(items, name)(client, *args, **kwargs)
    assert str(caught.value) == message
    assert endpoint_entry(caught.value, name) == (None if parameter is None else BY_NAME[name].param(parameter).line)
    assert client.requests == []


def test_the_argument_tests_come_before_the_path_is_joined(connectors, client, connectors_ns):
    """API_VERSION's text form is asked for once per call, and not at all when
    an argument fails its test."""
    asked = []

    class Watching:
        def __format__(self, wanted):
            asked.append(wanted)
            return "v1"

    connectors_ns.set("API_VERSION", Watching())
    connectors.connector_install_from_pypi(client, "p", "1", "u")
    assert asked == [""]
    with pytest.raises(TypeError):
        connectors.connector_install_from_pypi(client, "p", 1)  # the type test comes first
    assert asked == [""] and len(client.requests) == 1


# ---------------------------------------------------------------------------
# The truth conversion (connectors' `editable` flag)


class Truth:
    def __init__(self, value):
        self.value = value
        self.asked = 0

    def __bool__(self):
        self.asked += 1
        return self.value


class Sized:
    def __init__(self, size):
        self.size = size

    def __len__(self):
        return self.size

    def __repr__(self):
        return f"Sized({self.size})"


class NoTruth:
    def __init__(self):
        self.error = Refused("no truth")

    def __bool__(self):
        raise self.error


@pytest.mark.parametrize(
    "editable, sent",
    [
        ("omitted", False),
        (True, True),
        (False, False),
        (None, False),
        ("yes", True),
        ("", False),
        (0, False),
        (2, True),
        ([], False),
        ([0], True),
        (Sized(0), False),
        (Sized(3), True),
    ],
    ids=case_id,
)
def test_truth_conversion(connectors, client, editable, sent):
    if editable == "omitted":
        connectors.connector_install_from_local(client, "/opt/pkg")
    else:
        connectors.connector_install_from_local(client, "/opt/pkg", editable)
    params = client.request.kwargs["params"]
    assert params == ({"package_path": "/opt/pkg", "editable": "true"} if sent else {"package_path": "/opt/pkg"})


def test_truth_test_is_asked_once_and_gives_a_plain_truth_value(connectors, client):
    flag = Truth(True)
    connectors.connector_install_from_local(client, "/opt/pkg", editable=flag)
    assert flag.asked == 1
    assert client.request.kwargs["params"]["editable"] == "true"


def test_failing_truth_test_ends_the_call_before_the_exact_type_tests(connectors, client):
    flag = NoTruth()
    with pytest.raises(Refused) as caught:
        connectors.connector_install_from_local(client, 5, flag)
    assert caught.value is flag.error
    endpoint = BY_NAME["connector_install_from_local"]
    assert endpoint_entry(caught.value, endpoint) == endpoint.param("editable").line
    assert client.requests == []


# ---------------------------------------------------------------------------
# Nothing leaks through the tests


@pytest.mark.parametrize(
    "name, make_args, exception",
    [
        ("sync_item_get", lambda payload: [payload], TypeError),
        ("sync_item_get", lambda payload: [Decimal("NaN")], ValueError),
        ("sync_item_report_error", lambda payload: [Decimal(7), payload], TypeError),
        ("sync_item_get_error_report", lambda payload: [7.5, StrSub("payload")], TypeError),
        ("sync_item_list", lambda payload: [1, StrSub("q"), None, None, None, payload, payload], TypeError),
    ],
    ids=["no-number", "conversion", "exact-test", "subclass-note", "untested-arguments"],
)
def test_failed_tests_keep_no_reference(items, name, make_args, exception):
    client = RecordingClient()
    payload = object()
    args = make_args(payload)
    watched = [client, payload, *args]
    before = [sys.getrefcount(value) for value in watched]
    for _ in range(200):
        try:
            getattr(items, name)(client, *args)
        except exception:
            pass
        else:
            raise AssertionError("the call did not fail")
    assert [sys.getrefcount(value) for value in watched] == before
    assert client.requests == []


def test_converted_values_are_released(items, client):
    value = Decimal("7.9")
    before = sys.getrefcount(value), sys.getrefcount(client)
    for _ in range(200):
        items.sync_item_reset(client, value)
    client.requests.clear()
    assert (sys.getrefcount(value), sys.getrefcount(client)) == before
