"""connector_list and connector_get: requests, name encoding, results and failures."""

from __future__ import annotations

import builtins
import copy
import weakref
from urllib.parse import quote, unquote

import pytest
from fakes import Model, RecordingClient, Request, entries, recording_model
from hypothesis import given, settings
from hypothesis import strategies as st

FULL_NAME = "lumaro_sdk.sync._client.resources.connectors"
SOURCE = "src/lumaro_sdk/sync/_client/resources/connectors"
COLLECTION = "/api/v1/sync/connectors"


def our_entries(exc: BaseException) -> list[tuple[str, int, str]]:
    return [found for found in entries(exc) if found[0] == SOURCE]


def entry_at(function: str, line: int) -> list[tuple[str, int, str]]:
    return [(SOURCE, line, f"{FULL_NAME}.{function}")]


class WeakList(list):
    """A list that can be watched with a weak reference."""


class FailingFormat:
    def __format__(self, wanted):
        raise LookupError("no text form")


class ShortText(str):
    def __format__(self, wanted):
        return "v7"


class NamedStr(str):
    pass


# ---------------------------------------------------------------------------
# Request shapes and results


@pytest.mark.parametrize(
    "call",
    [
        lambda m, c: m.connector_list(c),
        lambda m, c: m.connector_list(client=c),
    ],
    ids=["positional", "keyword"],
)
def test_list_gets_the_collection_and_validates_every_item(connectors, connectors_ns, call):
    data = [{"name": "wiki"}, {"name": "imap"}, {"name": "drive"}]
    client = RecordingClient(response=data)
    result = call(connectors, client)
    assert client.request == Request("get", (COLLECTION,), {})
    assert result == [Model("ConnectorRead", item) for item in data]
    assert all(model.data is item for model, item in zip(result, data, strict=True))
    assert type(result) is list and result is not data


@pytest.mark.parametrize(
    "call",
    [
        lambda m, c: m.connector_get(c, "my-connector"),
        lambda m, c: m.connector_get(c, name="my-connector"),
        lambda m, c: m.connector_get(client=c, name="my-connector"),
        lambda m, c: m.connector_get(name="my-connector", client=c),
    ],
    ids=["positional", "name-keyword", "keywords", "keywords-reversed"],
)
def test_get_requests_one_connector_and_validates_the_response(connectors, connectors_ns, call):
    data = {"name": "my-connector"}
    client = RecordingClient(response=data)
    result = call(connectors, client)
    assert client.request == Request("get", (COLLECTION + "/my-connector",), {})
    assert result == Model("ConnectorRead", data) and result.data is data
    assert connectors.ConnectorRead.calls == [data]


@pytest.mark.parametrize("returned", [None, 42, "text", {"any": "object"}])
def test_whatever_model_validate_returns_is_returned_unchanged(connectors, connectors_ns, returned):
    class Passing:
        @staticmethod
        def model_validate(data):
            return returned

    connectors_ns.set("ConnectorRead", Passing)
    assert connectors.connector_get(RecordingClient(response={}), "x") is returned
    listed = connectors.connector_list(RecordingClient(response=[1, 2]))
    assert len(listed) == 2 and all(value is returned for value in listed)


def test_model_list_of_the_response_items_themselves_is_a_new_list(connectors, connectors_ns):
    class Identity:
        @staticmethod
        def model_validate(data):
            return data

    connectors_ns.set("ConnectorRead", Identity)
    data = ["a", "b"]
    result = connectors.connector_list(RecordingClient(response=data))
    assert result == data and result is not data


# ---------------------------------------------------------------------------
# The name as one path segment (shared by connector_get and connector_uninstall)

ENCODINGS = [
    ("my-connector", "my-connector"),
    ("Wiki_2", "Wiki_2"),
    ("~-._", "~-._"),
    ("...", "..."),
    (".hidden", ".hidden"),
    ("a.", "a."),
    ("", ""),
    ("a/b", "a%2Fb"),
    ("..%2F..", "..%252F.."),
    ("what?x=1", "what%3Fx%3D1"),
    ("a#b", "a%23b"),
    ("100%", "100%25"),
    ("%41", "%2541"),
    ("two words", "two%20words"),
    ("a+b&c;d", "a%2Bb%26c%3Bd"),
    ("!*'()", "%21%2A%27%28%29"),
    (":@$,", "%3A%40%24%2C"),
    ("\\", "%5C"),
    ("\x00\n\x7f", "%00%0A%7F"),
    ("caf\xe9", "caf%C3%A9"),
    ("\xff", "%C3%BF"),
    ("\u65e5\u672c", "%E6%97%A5%E6%9C%AC"),
    ("\U0001f600", "%F0%9F%98%80"),
    ("\ufffe", "%EF%BF%BE"),
]


def segment_request(connectors, function, name):
    client = RecordingClient(response={})
    getattr(connectors, function)(client, name)
    return client.request


@pytest.mark.parametrize("function, method", [("connector_get", "get"), ("connector_uninstall", "delete")])
@pytest.mark.parametrize("name, encoded", ENCODINGS)
def test_the_name_is_percent_encoded_as_one_segment(connectors, connectors_ns, function, method, name, encoded):
    request = segment_request(connectors, function, name)
    assert request == Request(method, (f"{COLLECTION}/{encoded}",), {})


@pytest.mark.parametrize("version", ["v\xe9", "v\u65e5", "\U0001f600"], ids=["latin-1", "bmp", "astral"])
def test_the_segment_is_written_into_paths_of_any_width(connectors, connectors_ns, version):
    connectors_ns.set("API_VERSION", version)
    for function in ("connector_get", "connector_uninstall"):
        path = segment_request(connectors, function, "a/\xe9~").path
        assert path == f"/api/{version}/sync/connectors/a%2F%C3%A9~"


@settings(deadline=None, max_examples=300)
@given(st.text())
def test_any_encodable_name_stays_in_the_last_segment(name):
    from lumaro_sdk.sync._client.resources import connectors

    if name in (".", ".."):
        return
    tail = segment_request(connectors, "connector_uninstall", name).path[len(COLLECTION) + 1 :]
    assert tail == quote(name, safe="")
    assert unquote(tail, errors="strict") == name
    assert not set(tail) & set("/?#")


@pytest.mark.parametrize("function, line", [("connector_get", 20), ("connector_uninstall", 90)])
@pytest.mark.parametrize(
    "name, error",
    [
        (".", ValueError),
        ("..", ValueError),
        ("\ud800", UnicodeEncodeError),
        ("a\udfffb", UnicodeEncodeError),
        ("\udc80.", UnicodeEncodeError),
    ],
)
def test_dot_names_and_lone_surrogates_fail_before_any_request(connectors, function, line, name, error):
    client = RecordingClient(response={})
    with pytest.raises(error) as info:
        getattr(connectors, function)(client, name)
    if error is ValueError:
        assert "'name'" in str(info.value)
    assert client.requests == []
    assert our_entries(info.value) == entry_at(function, line)


# ---------------------------------------------------------------------------
# Module-level names read at every call


@pytest.mark.parametrize(
    "version, prefix",
    [("v2", "/api/v2/"), (2, "/api/2/"), (-3, "/api/-3/"), (10**30, f"/api/{10**30}/"),
     (1.5, "/api/1.5/"), (True, "/api/True/"), (ShortText("v1"), "/api/v7/")],
)  # fmt: skip
def test_api_version_is_read_at_every_call(connectors, connectors_ns, version, prefix):
    client = RecordingClient(response=[])
    connectors_ns.set("API_VERSION", version)
    connectors.connector_list(client)
    connectors.connector_get(client, "wiki")
    assert [request.path for request in client.requests] == [
        prefix + "sync/connectors",
        prefix + "sync/connectors/wiki",
    ]
    connectors_ns.restore()
    connectors.connector_list(client)
    assert client.requests[-1].path == COLLECTION


def test_api_version_falls_back_to_builtins(connectors, connectors_ns, monkeypatch):
    monkeypatch.setattr(builtins, "API_VERSION", "v9", raising=False)
    connectors_ns.delete("API_VERSION")
    client = RecordingClient(response=[])
    connectors.connector_list(client)
    assert client.request.path == "/api/v9/sync/connectors"


def test_connector_read_is_looked_up_at_every_call(connectors, connectors_ns):
    client = RecordingClient(response={"name": "wiki"})
    assert connectors.connector_get(client, "wiki").model == "ConnectorRead"
    connectors_ns.set("ConnectorRead", recording_model("Other"))
    assert connectors.connector_get(client, "wiki").model == "Other"
    client.response = [{}]
    assert connectors.connector_list(client)[0].model == "Other"


# ---------------------------------------------------------------------------
# Model list building over the response


def generated(values):
    yield from values


class Countdown:
    """An iterator of its own that ends with StopIteration."""

    def __init__(self, values):
        self.values = list(values)

    def __iter__(self):
        return self

    def __next__(self):
        if not self.values:
            raise StopIteration
        return self.values.pop(0)


class ReversedList(list):
    def __iter__(self):
        return iter(list(list.__iter__(self))[::-1])


class ReversedTuple(tuple):
    def __iter__(self):
        return iter(list(tuple.__iter__(self))[::-1])


@pytest.mark.parametrize(
    "make, order",
    [(list, 1), (tuple, 1), (generated, 1), (Countdown, 1), (lambda v: iter(list(v)), 1),
     (ReversedList, -1), (ReversedTuple, -1)],
    ids=["list", "tuple", "generator", "iterator", "list-iterator", "list-subclass", "tuple-subclass"],
)  # fmt: skip
def test_any_iterable_response_is_walked_in_its_iteration_order(connectors, connectors_ns, make, order):
    """Only an exact list or tuple is walked by index; subclasses iterate their own way."""
    values = [{"name": "a"}, {"name": "b"}, {"name": "c"}]
    result = connectors.connector_list(RecordingClient(response=make(values)))
    assert [model.data for model in result] == values[::order]
    assert connectors.ConnectorRead.calls == values[::order]


@pytest.mark.parametrize("make", [list, tuple, generated], ids=["list", "tuple", "generator"])
def test_an_empty_response_needs_no_model_class(connectors, connectors_ns, make):
    connectors_ns.delete("ConnectorRead")
    assert connectors.connector_list(RecordingClient(response=make([]))) == []


def test_a_list_growing_while_walked_is_walked_to_its_new_end(connectors, connectors_ns):
    data = [1, 2]

    class Growing:
        @staticmethod
        def model_validate(item):
            if item == 1:
                data.append(3)
            return item * 10

    connectors_ns.set("ConnectorRead", Growing)
    assert connectors.connector_list(RecordingClient(response=data)) == [10, 20, 30]


def test_a_list_shrinking_while_walked_stops_at_its_new_end(connectors, connectors_ns):
    data = [1, 2, 3, 4]

    class Shrinking:
        @staticmethod
        def model_validate(item):
            del data[2:]
            return item * 10

    connectors_ns.set("ConnectorRead", Shrinking)
    assert connectors.connector_list(RecordingClient(response=data)) == [10, 20]


def test_the_model_class_is_looked_up_for_every_item(connectors, connectors_ns):
    second = recording_model("Second")

    class First:
        @staticmethod
        def model_validate(item):
            connectors_ns.set("ConnectorRead", second)
            return Model("First", item)

    connectors_ns.set("ConnectorRead", First)
    result = connectors.connector_list(RecordingClient(response=["a", "b", "c"]))
    assert [model.model for model in result] == ["First", "Second", "Second"]


# ---------------------------------------------------------------------------
# Failures and their source lines


def missing(name):
    return lambda ns: ns.delete(name)


def bound(name, value):
    return lambda ns: ns.set(name, value)


def failing_items():
    yield {"name": "a"}
    raise RuntimeError("stream broke")


class NoModelValidate:
    pass


# (function, call, namespace change, client response, client error, exception, message, line, requests)
FAILURES = {
    "list-no-arguments": ("connector_list", lambda m, c: m.connector_list(), None, [], None, TypeError,
                          "connector_list() takes exactly 1 positional argument (0 given)", 12, 0),
    "list-two-positional": ("connector_list", lambda m, c: m.connector_list(c, c), None, [], None, TypeError,
                            "connector_list() takes exactly 1 positional argument (2 given)", 12, 0),
    "list-client-twice": ("connector_list", lambda m, c: m.connector_list(c, client=c), None, [], None, TypeError,
                          "connector_list() got multiple values for keyword argument 'client'", 12, 0),
    "list-unknown-keyword": ("connector_list", lambda m, c: m.connector_list(c, limit=1), None, [], None,
                             TypeError, "connector_list() got an unexpected keyword argument 'limit'", 12, 0),
    "list-misspelt-client": ("connector_list", lambda m, c: m.connector_list(clients=c), None, [], None,
                             TypeError, "connector_list() got an unexpected keyword argument 'clients'", 12, 0),
    "list-no-api-version": ("connector_list", lambda m, c: m.connector_list(c), missing("API_VERSION"), [], None,
                            NameError, "name 'API_VERSION' is not defined", 14, 0),
    "list-api-version-text": ("connector_list", lambda m, c: m.connector_list(c),
                              bound("API_VERSION", FailingFormat()), [], None, LookupError, "no text form", 14, 0),
    "list-client-fails": ("connector_list", lambda m, c: m.connector_list(c), None, None, ConnectionError("down"),
                          ConnectionError, "down", 14, 1),
    "list-client-lacks-get": ("connector_list", lambda m, c: m.connector_list(object()), None, [], None,
                              AttributeError, "'object' object has no attribute 'get'", 14, 0),
    "list-not-iterable": ("connector_list", lambda m, c: m.connector_list(c), None, None, None, TypeError,
                          "'NoneType' object is not iterable", 15, 1),
    "list-iteration-fails": ("connector_list", lambda m, c: m.connector_list(c), None, "generator", None,
                             RuntimeError, "stream broke", 15, 1),
    "list-no-model-class": ("connector_list", lambda m, c: m.connector_list(c), missing("ConnectorRead"), [{}],
                            None, NameError, "name 'ConnectorRead' is not defined", 15, 1),
    "list-no-model-validate": ("connector_list", lambda m, c: m.connector_list(c),
                               bound("ConnectorRead", NoModelValidate), [{}], None, AttributeError,
                               "type object 'NoModelValidate' has no attribute 'model_validate'", 15, 1),
    "list-third-item-invalid": ("connector_list", lambda m, c: m.connector_list(c),
                                bound("ConnectorRead", recording_model("ConnectorRead", fail_at=3)),
                                [1, 2, 3, 4], None, ValueError, "invalid item 3", 15, 1),
    "get-client-only": ("connector_get", lambda m, c: m.connector_get(c), None, {}, None, TypeError,
                        "connector_get() takes exactly 2 positional arguments (1 given)", 18, 0),
    "get-name-only": ("connector_get", lambda m, c: m.connector_get(name="x"), None, {}, None, TypeError,
                      "connector_get() takes exactly 2 positional arguments (0 given)", 18, 0),
    "get-three-positional": ("connector_get", lambda m, c: m.connector_get(c, "x", "y"), None, {}, None,
                             TypeError, "connector_get() takes exactly 2 positional arguments (3 given)", 18, 0),
    "get-name-twice": ("connector_get", lambda m, c: m.connector_get(c, "x", name="y"), None, {}, None, TypeError,
                       "connector_get() got multiple values for keyword argument 'name'", 18, 0),
    "get-unknown-keyword": ("connector_get", lambda m, c: m.connector_get(c, "x", version="1"), None, {}, None,
                            TypeError, "connector_get() got an unexpected keyword argument 'version'", 18, 0),
    "get-no-api-version": ("connector_get", lambda m, c: m.connector_get(c, "x"), missing("API_VERSION"), {}, None,
                           NameError, "name 'API_VERSION' is not defined", 20, 0),
    "get-api-version-text": ("connector_get", lambda m, c: m.connector_get(c, "x"),
                             bound("API_VERSION", FailingFormat()), {}, None, LookupError, "no text form", 20, 0),
    "get-client-fails": ("connector_get", lambda m, c: m.connector_get(c, "x"), None, None, ConnectionError("down"),
                         ConnectionError, "down", 20, 1),
    "get-client-lacks-get": ("connector_get", lambda m, c: m.connector_get(None, "x"), None, {}, None,
                             AttributeError, "'NoneType' object has no attribute 'get'", 20, 0),
    "get-no-model-class": ("connector_get", lambda m, c: m.connector_get(c, "x"), missing("ConnectorRead"), {},
                           None, NameError, "name 'ConnectorRead' is not defined", 21, 1),
    "get-no-model-validate": ("connector_get", lambda m, c: m.connector_get(c, "x"),
                              bound("ConnectorRead", NoModelValidate), {}, None, AttributeError,
                              "type object 'NoModelValidate' has no attribute 'model_validate'", 21, 1),
    "get-invalid": ("connector_get", lambda m, c: m.connector_get(c, "x"),
                    bound("ConnectorRead", recording_model("ConnectorRead", fail_at=1)), {"bad": 1}, None,
                    ValueError, "invalid item {'bad': 1}", 21, 1),
}  # fmt: skip


@pytest.mark.parametrize(
    "function, call, change, response, error, exception, message, line, requests",
    list(FAILURES.values()),
    ids=list(FAILURES),
)
def test_failures_carry_the_line_of_their_step(
    connectors, connectors_ns, function, call, change, response, error, exception, message, line, requests
):
    if change is not None:
        change(connectors_ns)
    error = copy.copy(error)  # a new exception, with no traceback of an earlier run
    client = RecordingClient(response=failing_items() if response == "generator" else response, error=error)
    with pytest.raises(exception) as info:
        call(connectors, client)
    assert type(info.value) is exception
    assert str(info.value) == message
    if error is not None:
        assert info.value is error  # passed through unchanged
    assert our_entries(info.value) == entry_at(function, line)
    assert len(client.requests) == requests


def test_the_entry_stands_between_the_caller_and_the_client(connectors):
    error = ConnectionError("down")
    with pytest.raises(ConnectionError) as info:
        connectors.connector_get(RecordingClient(error=error), "x")
    found = entries(info.value)
    ours = found.index((SOURCE, 20, f"{FULL_NAME}.connector_get"))
    assert found[ours - 1][0] == __file__
    assert all(place[0].endswith("fakes.py") for place in found[ours + 1 :]) and found[ours + 1 :]
    frame = info.value.__traceback__.tb_next.tb_frame
    assert frame.f_code.co_firstlineno == 20
    assert frame.f_globals is vars(connectors)


@pytest.mark.parametrize(
    "name, message",
    [
        (None, "Argument 'name' has incorrect type (expected str, got NoneType)"),
        (5, "Argument 'name' has incorrect type (expected str, got int)"),
        (b"wiki", "Argument 'name' has incorrect type (expected str, got bytes)"),
        (NamedStr("wiki"), "Argument 'name' has incorrect type (expected str, got NamedStr). "),
    ],
)
def test_a_name_that_is_not_exactly_a_str_fails_without_an_entry(connectors, connectors_ns, name, message):
    client = RecordingClient(response={})
    with pytest.raises(TypeError) as info:
        connectors.connector_get(client, name)
    text = str(info.value)
    if message.endswith(". "):
        assert text.startswith(message) and len(text) > len(message) + 40  # the note on subclasses
    else:
        assert text == message
    assert our_entries(info.value) == []
    assert client.requests == []


# ---------------------------------------------------------------------------
# No reference to the response is kept


class DroppedModel:
    @staticmethod
    def model_validate(data):
        return "model"


class RejectingModel:
    @staticmethod
    def model_validate(data):
        raise ValueError("rejected")


@pytest.mark.parametrize(
    "call, model, fails",
    [
        (lambda m, c: m.connector_list(c), DroppedModel, False),
        (lambda m, c: m.connector_get(c, "x"), DroppedModel, False),
        (lambda m, c: m.connector_list(c), RejectingModel, True),
        (lambda m, c: m.connector_get(c, "x"), RejectingModel, True),
    ],
    ids=["list", "get", "list-failing", "get-failing"],
)
def test_the_response_data_is_released(connectors, connectors_ns, call, model, fails):
    class FreshResponse(RecordingClient):
        def get(self, *args, **kwargs):
            super().get(*args, **kwargs)
            data = WeakList([{"name": "a"}])
            self.watch = weakref.ref(data)
            return data

    connectors_ns.set("ConnectorRead", model)
    client = FreshResponse()
    try:
        call(connectors, client)
    except ValueError as exc:
        assert fails
        exc.__traceback__ = None  # the validator's frame would hold the data
        del exc
    else:
        assert not fails
    assert client.watch() is None
