"""connector_list and connector_get: name encoding, results, model list building.

Their requests are in tests/test_requests.py, what they do when a step of
their body fails in tests/test_body_failures.py.
"""

from __future__ import annotations

import builtins
import weakref
from urllib.parse import quote, unquote

import pytest
from endpoint_table import BY_NAME, endpoint_entry
from fakes import Model, RecordingClient, Request, recording_model
from hypothesis import given, settings
from hypothesis import strategies as st

COLLECTION = "/api/v1/sync/connectors"


class WeakList(list):
    """A list that can be watched with a weak reference."""


# ---------------------------------------------------------------------------
# Results


def test_list_validates_every_item_into_a_new_list(connectors, connectors_ns):
    data = [{"name": "wiki"}, {"name": "imap"}, {"name": "drive"}]
    result = connectors.connector_list(RecordingClient(response=data))
    assert result == [Model("ConnectorRead", item) for item in data]
    assert all(model.data is item for model, item in zip(result, data, strict=True))
    assert type(result) is list and result is not data


def test_get_validates_the_whole_response(connectors, connectors_ns):
    data = {"name": "my-connector"}
    result = connectors.connector_get(RecordingClient(response=data), "my-connector")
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

    if name in ("", ".", ".."):
        return
    tail = segment_request(connectors, "connector_uninstall", name).path[len(COLLECTION) + 1 :]
    assert tail == quote(name, safe="")
    assert unquote(tail, errors="strict") == name
    assert not set(tail) & set("/?#")


@pytest.mark.parametrize("function", ["connector_get", "connector_uninstall"])
@pytest.mark.parametrize(
    "name, error",
    [
        ("", ValueError),
        (".", ValueError),
        ("..", ValueError),
        ("\ud800", UnicodeEncodeError),
        ("a\udfffb", UnicodeEncodeError),
        ("\udc80.", UnicodeEncodeError),
    ],
)
def test_dot_names_and_lone_surrogates_fail_before_any_request(connectors, function, name, error):
    client = RecordingClient(response={})
    with pytest.raises(error) as info:
        getattr(connectors, function)(client, name)
    if error is ValueError:
        assert str(info.value) == (
            "Argument 'name' must not be empty, '.' or '..': such a name would leave the connector's path"
        )
    assert client.requests == []
    assert endpoint_entry(info.value, function) == BY_NAME[function].path_line


# ---------------------------------------------------------------------------
# Module-level names read at every call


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
