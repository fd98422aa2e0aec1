"""The frame's operations as the endpoint bodies use them: module-global lookup, path joining,
model list building, the result type test and the traceback entry."""

from __future__ import annotations

import builtins
import json
import sys
import types
import weakref

import pytest
from endpoint_table import BY_NAME, CONNECTORS, ITEMS, SOURCE, endpoint_entry
from endpoint_table import ENDPOINTS as ALL_ENDPOINTS
from fakes import Model, Namespace, RecordingClient, entries, recording_model, run_fresh


class Client(RecordingClient):
    """Answers a listing with the preset response (default: empty) and everything else with None."""

    def __init__(self, response=()):
        super().__init__(response)

    def _request(self, method, args, kwargs):
        answer = super()._request(method, args, kwargs)
        return answer if args[0].endswith("/sync/items") else None


@pytest.fixture
def client():
    return Client()


@pytest.fixture(autouse=True)
def recording_models(items_ns):
    return items_ns


@pytest.fixture
def builtins_ns():
    namespace = Namespace(builtins)
    yield namespace
    namespace.restore()


# Each endpoint with the path it requests under API_VERSION {v}.
ENDPOINTS = [
    ("sync_item_list", lambda items, c: items.sync_item_list(c, 1), "/api/{v}/sync/items"),
    ("sync_item_get", lambda items, c: items.sync_item_get(c, 42), "/api/{v}/sync/items/42"),
    ("sync_item_reset", lambda items, c: items.sync_item_reset(c, 7), "/api/{v}/sync/items/7/reset"),
    ("sync_item_prioritize", lambda items, c: items.sync_item_prioritize(c, 7), "/api/{v}/sync/items/7/prioritize"),
    (
        "sync_item_report_error",
        lambda items, c: items.sync_item_report_error(c, 7, "m"),
        "/api/{v}/sync/items/7/report-error",
    ),
    (
        "sync_item_get_error_report",
        lambda items, c: items.sync_item_get_error_report(c, 7, "m"),
        "/api/{v}/sync/items/7/error-report",
    ),
]
ENDPOINT_IDS = [name for name, *_ in ENDPOINTS]


def path_of(items, client, invoke):
    client.requests.clear()
    invoke(items, client)
    return client.request.path


def text(value: str) -> str:
    """`value` as a new str object."""
    return "".join(list(value))


# ---------------------------------------------------------------------------
# Module-global lookup


@pytest.mark.parametrize("name, invoke, template", ENDPOINTS, ids=ENDPOINT_IDS)
def test_lookup_always_gives_what_a_fresh_lookup_would(items, client, items_ns, builtins_ns, name, invoke, template):
    namespace = vars(items)
    items_ns.set("API_VERSION", "v1")
    steps = [
        ("as defined", lambda: None, "v1"),
        ("rebound", lambda: items_ns.set("API_VERSION", "v2"), "v2"),
        ("rebound back", lambda: items_ns.set("API_VERSION", "v1"), "v1"),
        ("new object", lambda: items_ns.set("API_VERSION", text("va")), "va"),
        ("another new object", lambda: items_ns.set("API_VERSION", text("vb")), "vb"),
        ("other name changed", lambda: items_ns.set("_unrelated", object()), "vb"),
        ("deleted", lambda: items_ns.delete("API_VERSION"), NameError),
        ("bound in builtins", lambda: builtins_ns.set("API_VERSION", "b1"), "b1"),
        ("rebound in builtins", lambda: builtins_ns.set("API_VERSION", "b2"), "b2"),
        ("shadowed by the module", lambda: items_ns.set("API_VERSION", "v3"), "v3"),
        ("module name deleted", lambda: items_ns.delete("API_VERSION"), "b2"),
        ("builtins name deleted", lambda: builtins_ns.delete("API_VERSION"), NameError),
        ("dict update", lambda: namespace.update(API_VERSION="v4"), "v4"),
        ("setdefault", lambda: namespace.setdefault("API_VERSION", "ignored"), "v4"),
        ("item assignment", lambda: namespace.__setitem__("API_VERSION", "v5"), "v5"),
        ("popped", lambda: namespace.pop("API_VERSION"), NameError),
        ("restored", lambda: items_ns.set("API_VERSION", "v1"), "v1"),
    ]
    for label, change, expected in steps:
        change()
        for _ in range(2):  # the second call may use what the first one kept
            if expected is NameError:
                client.requests.clear()
                with pytest.raises(NameError) as caught:
                    invoke(items, client)
                assert str(caught.value) == "name 'API_VERSION' is not defined", label
                assert endpoint_entry(caught.value, name) == BY_NAME[name].path_line, label
                assert client.requests == [], label
            else:
                assert path_of(items, client, invoke) == template.format(v=expected), label


class Colliding:
    """A key of the same hash as a name, whose comparison raises once armed."""

    armed = False

    def __init__(self, name):
        self.name = name

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if Colliding.armed:
            raise ZeroDivisionError("compared")
        return False


def twin_reading(name, namespace):
    """A Python function that reads the global `name` in `namespace`, as the endpoint does."""
    made = {}
    exec(f"def read():\n    return {name}", made)
    return types.FunctionType(made["read"].__code__, namespace)


@pytest.mark.parametrize(
    "name, bound, endpoint",
    [
        ("API_VERSION", "namespace", "sync_item_get"),
        ("API_VERSION", "builtins", "sync_item_get"),
        ("API_VERSION", "nowhere", "sync_item_get"),
        ("SyncItemRead", "namespace", "sync_item_get"),
        ("SyncItemReadSummary", "namespace", "sync_item_list"),
    ],
    ids=["bound", "in-builtins", "unbound", "model-class", "listing-model-class"],
)
def test_error_inside_the_namespace_lookup_ends_the_call(items, client, items_ns, builtins_ns, name, bound, endpoint):
    """A key that the lookup compares with the name (it took the name's place in the table) raises.

    A Python function with the same globals raises that error; so does the endpoint.
    """
    value = vars(items)[name]
    call = {
        "sync_item_get": lambda: items.sync_item_get(client, 42),
        "sync_item_list": lambda: items.sync_item_list(client, 1),
    }[endpoint]
    client.response = [{"n": 1}]
    items_ns.delete(name)
    key = Colliding(name)
    vars(items)[key] = "never found"
    if bound == "namespace":
        items_ns.set(name, value)  # now behind the colliding key
    elif bound == "builtins":
        builtins_ns.set(name, value)
    twin = twin_reading(name, vars(items))
    Colliding.armed = True
    try:
        with pytest.raises(ZeroDivisionError, match="^compared$"):
            twin()
        with pytest.raises(ZeroDivisionError, match="^compared$") as caught:
            call()
    finally:
        Colliding.armed = False
        del vars(items)[key]
    row = BY_NAME[endpoint]
    if name == "API_VERSION":
        assert endpoint_entry(caught.value, endpoint) == row.path_line
        assert client.requests == []
    else:  # the model class is looked up once the answer is there
        assert endpoint_entry(caught.value, endpoint) == row.result_line
        assert len(client.requests) == 1
    if bound != "nowhere":  # nothing was kept: the next call finds the name
        call()
        assert client.requests[-1].path.startswith("/api/v1/sync/items")


class MissingHere(AttributeError):
    pass


@pytest.mark.parametrize(
    "raised, expected",
    [
        (MissingHere("not here"), NameError),
        (AttributeError("plain"), NameError),
        (RuntimeError("broken builtins"), RuntimeError),
    ],
    ids=["attribute-error-subclass", "attribute-error", "other-error"],
)
def test_errors_of_the_builtins_lookup(items, client, items_ns, builtins_ns, raised, expected):
    def missing(name):
        raise raised

    items_ns.delete("API_VERSION")
    builtins_ns.set("__getattr__", missing)
    try:
        with pytest.raises(expected) as caught:
            items.sync_item_list(client, 1)
    finally:
        builtins_ns.restore()
    if expected is NameError:
        assert str(caught.value) == "name 'API_VERSION' is not defined"
    else:
        assert caught.value is raised
    assert endpoint_entry(caught.value, "sync_item_list") == BY_NAME["sync_item_list"].path_line
    assert client.requests == []


def test_model_class_is_looked_up_at_every_call(items, client, items_ns, builtins_ns):
    first = recording_model("First")
    second = recording_model("Second")
    items_ns.set("SyncItemRead", first)
    assert items.sync_item_get(client, 1) == Model("First", None)
    items_ns.set("SyncItemRead", second)
    assert items.sync_item_get(client, 1) == Model("Second", None)
    items_ns.delete("SyncItemRead")
    builtins_ns.set("SyncItemRead", first)
    assert items.sync_item_get(client, 1) == Model("First", None)
    builtins_ns.delete("SyncItemRead")
    client.requests.clear()
    with pytest.raises(NameError, match="^name 'SyncItemRead' is not defined$") as caught:
        items.sync_item_get(client, 1)
    assert endpoint_entry(caught.value, "sync_item_get") == BY_NAME["sync_item_get"].result_line
    assert len(client.requests) == 1  # looked up only after the answer came


# ---------------------------------------------------------------------------
# Path joining


class IntSub(int):
    def __str__(self):
        return "int-sub"


class FloatSub(float):
    def __str__(self):
        return "float-sub"


class StrSub(str):
    pass


class StrFormatted(str):
    def __format__(self, how):
        return f"formatted[{how}]"


class StrShown(str):
    def __str__(self):
        return "shown"


class Formatted:
    def __format__(self, how):
        return f"obj[{how}]"


API_VERSION_TEXTS = [
    # value of API_VERSION, its text in the path
    ("v1", "v1"),
    ("", ""),
    (2, "2"),
    (-7, "-7"),
    (0, "0"),
    (2**63, "9223372036854775808"),
    (-(2**63) - 1, "-9223372036854775809"),
    (10**25, "1" + "0" * 25),
    (2.5, "2.5"),
    (1e22, "1e+22"),
    (-0.0, "-0.0"),
    (float("nan"), "nan"),
    (True, "True"),
    (None, "None"),
    (IntSub(3), "int-sub"),
    (FloatSub(2.5), "float-sub"),
    (StrSub("sub"), "sub"),
    (StrFormatted("x"), "formatted[]"),
    (StrShown("x"), format(StrShown("x"), "")),
    (Formatted(), "obj[]"),
    ("v\xe9", "v\xe9"),
    ("v\u0100", "v\u0100"),
    ("v\U0001f600", "v\U0001f600"),
]


@pytest.mark.parametrize("name, invoke, template", ENDPOINTS, ids=ENDPOINT_IDS)
@pytest.mark.parametrize("value, expected", API_VERSION_TEXTS, ids=repr)
def test_path_joining_turns_values_into_text(items, client, items_ns, name, invoke, template, value, expected):
    items_ns.set("API_VERSION", value)
    path = path_of(items, client, invoke)
    assert type(path) is str
    assert path == template.format(v=expected)


def test_value_that_unbinds_itself_while_joined(items, client, items_ns):
    class Leaving:
        def __format__(self, how):
            items_ns.delete("API_VERSION")  # the namespace drops its reference now
            return f"left-{id(self) == expected_id}"

    value = Leaving()
    expected_id = id(value)
    items_ns.set("API_VERSION", value)
    del value
    items.sync_item_reset(client, 1)
    assert client.request.path == "/api/left-True/sync/items/1/reset"
    with pytest.raises(NameError):
        items.sync_item_reset(client, 1)


class Counting:
    """A value whose text changes every time it is formatted."""

    def __init__(self):
        self.count = 0

    def __format__(self, how):
        self.count += 1
        return f"c{self.count}"


class Version(str):
    def __format__(self, how):
        return "sub-" + str.__format__(self, how)


def test_path_follows_every_change_of_the_version_text(items, client, items_ns):
    """Each call joins the text API_VERSION has at that moment, whatever was joined before."""
    counting = Counting()
    steps = [
        ("v1", "/api/v1/sync/items/1/reset"),
        ("v1", "/api/v1/sync/items/1/reset"),
        ("".join(["v", "1"]), "/api/v1/sync/items/1/reset"),  # an equal str, another object
        ("v2", "/api/v2/sync/items/1/reset"),
        (2, "/api/2/sync/items/1/reset"),
        (2.5, "/api/2.5/sync/items/1/reset"),
        (counting, "/api/c1/sync/items/1/reset"),
        (counting, "/api/c2/sync/items/1/reset"),
        (Version("v3"), "/api/sub-v3/sync/items/1/reset"),
        (Version("v3"), "/api/sub-v3/sync/items/1/reset"),
        ("v1", "/api/v1/sync/items/1/reset"),
    ]
    for value, path in steps:
        items_ns.set("API_VERSION", value)
        items.sync_item_reset(client, 1)
        assert client.requests[-1].path == path, value
    assert counting.count == 2


@pytest.mark.parametrize("item_id", [0, -1, 2**63 - 1, 2**63, -(2**63), -(2**63) - 1, 10**40, -(10**40)])
def test_identifiers_are_joined_as_decimal_digits(items, client, item_id):
    items.sync_item_get(client, item_id)
    items.sync_item_get_error_report(client, item_id, "m")
    assert [request.path for request in client.requests] == [
        f"/api/v1/sync/items/{item_id}",
        f"/api/v1/sync/items/{item_id}/error-report",
    ]


@pytest.mark.parametrize("version", ["v\xe9", "v\u0100", "v\U0001f600"], ids=["latin-1", "ucs-2", "ucs-4"])
def test_wide_text_and_digits_in_one_path(items, client, items_ns, version):
    items_ns.set("API_VERSION", version)
    items.sync_item_prioritize(client, -12345678901234567890)
    assert client.request.path == f"/api/{version}/sync/items/-12345678901234567890/prioritize"


# ---------------------------------------------------------------------------
# Model list building (sync_item_list)

LISTING_LINE = BY_NAME["sync_item_list"].result_line


def summaries(values):
    return [Model("SyncItemReadSummary", value) for value in values]


class Reversed(list):
    def __iter__(self):
        return iter(self[::-1])


class ReversedTuple(tuple):
    def __iter__(self):
        return iter(self[::-1])


class Iterable:
    def __iter__(self):
        yield from ("a", "b")


def generator(values):
    yield from values


RESPONSES = [
    ("list", lambda: [{"id": 1}, {"id": 2}, {"id": 3}], [{"id": 1}, {"id": 2}, {"id": 3}]),
    ("tuple", lambda: ({"id": 1}, {"id": 2}), [{"id": 1}, {"id": 2}]),
    ("generator", lambda: generator([3, 1, 2]), [3, 1, 2]),
    ("dict", lambda: {"x": 1, "y": 2}, ["x", "y"]),
    ("str", lambda: "ab", ["a", "b"]),
    ("range", lambda: range(3), [0, 1, 2]),
    ("iterable", lambda: Iterable(), ["a", "b"]),
    ("list-subclass", lambda: Reversed([1, 2, 3]), [3, 2, 1]),
    ("tuple-subclass", lambda: ReversedTuple((1, 2, 3)), [3, 2, 1]),
]


@pytest.mark.parametrize(
    "make, expected", [(make, expected) for _, make, expected in RESPONSES], ids=[r[0] for r in RESPONSES]
)
def test_one_model_per_item_in_the_order_iterated(items, client, items_ns, make, expected):
    response = make()
    client.response = response
    result = items.sync_item_list(client, 1)
    assert type(result) is list and result is not response
    assert result == summaries(expected)
    assert items.SyncItemReadSummary.calls == expected


@pytest.mark.parametrize(
    "make",
    [list, tuple, lambda: generator([]), dict, str, lambda: iter(())],
    ids=["list", "tuple", "generator", "dict", "str", "iterator"],
)
def test_empty_response_gives_an_empty_list_without_the_model_class(items, client, items_ns, make):
    items_ns.delete("SyncItemReadSummary")
    client.response = make()
    assert items.sync_item_list(client, 1) == []


@pytest.mark.parametrize("response", [None, 5, object()], ids=["None", "int", "object"])
def test_response_that_cannot_be_iterated(items, client, response):
    client.response = response
    with pytest.raises(TypeError) as expected:
        iter(response)
    with pytest.raises(TypeError) as caught:
        items.sync_item_list(client, 1)
    assert str(caught.value) == str(expected.value)
    assert endpoint_entry(caught.value, "sync_item_list") == LISTING_LINE
    assert len(client.requests) == 1


def broken_stream(error):
    yield {"id": 1}
    raise error


class IterRaises:
    def __init__(self, error):
        self.error = error

    def __iter__(self):
        raise self.error


@pytest.mark.parametrize("make", [broken_stream, IterRaises], ids=["mid-stream", "iter"])
def test_iteration_error_ends_the_call(items, client, make):
    error = ConnectionResetError("stream broke")
    client.response = make(error)
    with pytest.raises(ConnectionResetError) as caught:
        items.sync_item_list(client, 1)
    assert caught.value is error
    assert endpoint_entry(caught.value, "sync_item_list") == LISTING_LINE


@pytest.mark.parametrize("make", [list, tuple, generator], ids=["list", "tuple", "generator"])
def test_failing_model_drops_the_models_already_built(items, client, items_ns, make):
    built = []
    error = ValueError("third item is invalid")

    class Tracked:
        pass

    class Failing:
        @classmethod
        def model_validate(cls, data):
            if len(built) == 2:
                raise error
            model = Tracked()
            built.append(weakref.ref(model))
            return model

    items_ns.set("SyncItemReadSummary", Failing)
    client.response = make([{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}])
    with pytest.raises(ValueError) as caught:
        items.sync_item_list(client, 1)
    assert caught.value is error
    assert endpoint_entry(caught.value, "sync_item_list") == LISTING_LINE
    assert len(built) == 2 and all(ref() is None for ref in built)


def test_list_is_walked_by_its_current_length(items, client, items_ns):
    response = [1, 2]

    class Growing:
        @classmethod
        def model_validate(cls, data):
            if len(response) < 5:
                response.append(len(response) + 1)
            return data

    items_ns.set("SyncItemReadSummary", Growing)
    client.response = response
    assert items.sync_item_list(client, 1) == [1, 2, 3, 4, 5]

    class Shrinking:
        @classmethod
        def model_validate(cls, data):
            response.pop()
            return data

    items_ns.set("SyncItemReadSummary", Shrinking)
    response[:] = [1, 2, 3, 4]
    assert items.sync_item_list(client, 1) == [1, 2]

    class Clearing:
        @classmethod
        def model_validate(cls, data):
            response.clear()
            return data

    items_ns.set("SyncItemReadSummary", Clearing)
    response[:] = [{"kept": True}, 2, 3]
    assert items.sync_item_list(client, 1) == [{"kept": True}]


def test_class_is_looked_up_for_every_item_after_fetching_it(items, client, items_ns):
    other = recording_model("Other")

    def stream():
        yield 1
        items_ns.set("SyncItemReadSummary", other)  # between the first and the second item
        yield 2
        yield 3

    client.response = stream()
    assert items.sync_item_list(client, 1) == [Model("SyncItemReadSummary", 1), Model("Other", 2), Model("Other", 3)]


def test_model_validate_is_read_for_every_item(items, client, items_ns):
    reads = []

    class Meta(type):
        @property
        def model_validate(cls):
            reads.append(cls.__name__)
            return lambda data: ("model", data)

    items_ns.set("SyncItemReadSummary", Meta("Counted", (), {}))
    client.response = [1, 2, 3]
    assert items.sync_item_list(client, 1) == [("model", 1), ("model", 2), ("model", 3)]
    assert reads == ["Counted"] * 3


def test_models_are_collected_as_model_validate_returns_them(items, client, items_ns):
    same = object()

    class Anything:
        answers = [None, same, 0]

        @classmethod
        def model_validate(cls, data):
            return cls.answers.pop(0)

    items_ns.set("SyncItemReadSummary", Anything)
    client.response = [1, 2, 3]
    result = items.sync_item_list(client, 1)
    assert result[0] is None and result[1] is same and result[2] == 0


def test_listing_keeps_no_reference_to_the_response(items, client):
    response = [{"id": 1}, {"id": 2}]
    client.response = response
    entries_before = [sys.getrefcount(item) for item in response]
    before = sys.getrefcount(response)
    for _ in range(100):
        items.sync_item_list(client, 1)
    client.requests.clear()
    items.SyncItemReadSummary.calls.clear()
    assert sys.getrefcount(response) == before
    assert [sys.getrefcount(item) for item in response] == entries_before


# ---------------------------------------------------------------------------
# The result type test (sync_item_get_error_report)


class ReportClient(RecordingClient):
    pass


REPORT = "Error report\nfor item 7\n"


@pytest.mark.parametrize("answer", [REPORT, "", None], ids=["text", "empty", "None"])
def test_report_passes_when_exactly_a_str_or_none(items, answer):
    client = ReportClient(answer)
    assert items.sync_item_get_error_report(client, 7, "m") is answer


@pytest.mark.parametrize(
    "answer, got",
    [(StrSub("report"), "StrSub"), ({"report": "x"}, "dict"), (["x"], "list"), (b"report", "bytes"), (5, "int"),
     (type("L" * 300, (), {})(), "L" * 200)],
    ids=["str-subclass", "dict", "list", "bytes", "int", "long-type-name"],
)  # fmt: skip
def test_report_of_another_type_fails_after_the_request(items, answer, got):
    client = ReportClient(answer)
    before = sys.getrefcount(answer)
    with pytest.raises(TypeError) as caught:
        items.sync_item_get_error_report(client, 7, "m")
    assert str(caught.value) == f"Expected str, got {got}"
    endpoint = BY_NAME["sync_item_get_error_report"]
    assert endpoint_entry(caught.value, endpoint) == endpoint.result_line
    assert len(client.requests) == 1
    del caught
    assert sys.getrefcount(answer) == before


# ---------------------------------------------------------------------------
# The traceback entry


def test_entry_stands_between_the_caller_and_the_code_called(items):
    error = ConnectionError("service down")
    cause = OSError("socket")

    class Failing:
        def get(self, path, **kwargs):
            raise error from cause

    with pytest.raises(ConnectionError) as caught:
        items.sync_item_list(Failing(), 1)
    assert caught.value is error
    assert caught.value.args == ("service down",) and caught.value.__cause__ is cause
    names = [name for _, _, name in entries(caught.value)]
    assert names == [sys._getframe().f_code.co_name, f"{ITEMS}.sync_item_list", "get"]
    frame = caught.value.__traceback__.tb_next.tb_frame
    assert frame.f_code.co_filename == SOURCE[ITEMS]
    line = BY_NAME["sync_item_list"].request_line
    assert frame.f_code.co_firstlineno == line and caught.value.__traceback__.tb_next.tb_lineno == line
    assert frame.f_globals is vars(items)


def test_endpoint_has_no_frame_while_it_runs(items):
    seen = []

    class Looking:
        def patch(self, path):
            seen.append(sys._getframe(1).f_code.co_name)

    items.sync_item_reset(Looking(), 7)
    assert seen == [sys._getframe().f_code.co_name]


def test_finalizers_that_fail_at_the_same_line_while_an_entry_is_made():
    """Each entry keeps its own frame, whatever the garbage collector runs while it is made.

    The functions of a failed execution outlive it, with the namespace they were
    made in; they share the endpoints' cache of entry frames with the functions of
    the execution that succeeded.  A finalizer that the collector runs while one
    of them adds its entry calls the other, which fails at the same line and
    replaces the cached frame.  Every allocation starts the collector here.
    """
    code = f"""
import gc, importlib, importlib.util, json, sys

class Collide(str):
    # hashed as __test__, the body's last name: binding it fails
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise ZeroDivisionError("collides")

def failed_execution(name):
    spec = importlib.util.find_spec(name)
    module = spec.loader.create_module(spec)
    vars(module)[Collide("__test__")] = None
    try:
        spec.loader.exec_module(module)
    except ZeroDivisionError:
        pass
    del sys.modules[name]
    return module

class Finalizer:
    def __init__(self, function):
        self.function, self.cycle = function, self

    def __del__(self):
        try:
            self.function()
        except TypeError:
            pass

def fail_with_a_finalizer(function, other):
    gc.disable()
    Finalizer(other)  # garbage, until the collector runs
    gc.set_threshold(1)
    gc.enable()
    try:
        function()  # too few arguments: the entry at the def line
    except TypeError as error:
        entry = error.__traceback__
        while entry.tb_next is not None:
            entry = entry.tb_next
        return entry.tb_frame.f_globals
    finally:
        gc.set_threshold(700)

failed = {{name: failed_execution(name) for name in ({ITEMS!r}, {CONNECTORS!r})}}
found = []
for module_name, name in {[(e.module, e.name) for e in ALL_ENDPOINTS]!r}:
    ready, old = importlib.import_module(module_name), failed[module_name]
    assert vars(ready) is not vars(old)
    # each function three times in a row: the first makes the frame of its
    # namespace, the others find it cached
    for function, other in ((ready, old), (old, ready)):
        for _ in range(3):
            globals_of_entry = fail_with_a_finalizer(getattr(function, name), getattr(other, name))
            found.append(globals_of_entry is vars(function))
print(json.dumps(found))
"""
    result = run_fresh(code)
    assert result.returncode == 0, result.stderr[-3000:]
    assert json.loads(result.stdout) == [True] * (6 * len(ALL_ENDPOINTS))
