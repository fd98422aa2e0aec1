"""The connector install, register, update and uninstall endpoints: `editable`, results.

Their requests are in tests/test_requests.py, their binding and argument
type failures in tests/test_binding.py and tests/test_argument_tests.py,
what they do when a step of their body fails in tests/test_body_failures.py.
"""

from __future__ import annotations

import pytest
from endpoint_table import BY_NAME, CONNECTORS, ENDPOINTS, endpoint_entry
from fakes import Model, RecordingClient


class Truth:
    """An editable value whose truth test is counted (and may raise)."""

    def __init__(self, result=True, error=None):
        self.result, self.error, self.tests = result, error, 0

    def __bool__(self):
        self.tests += 1
        if self.error is not None:
            raise self.error
        return self.result


class Empty:
    def __len__(self):
        return 0


# ---------------------------------------------------------------------------
# editable: a truth value, tested while the call is bound


@pytest.mark.parametrize(
    "editable, sent",
    [
        (True, True), (1, True), ("x", True), ("false", True), ([0], True), (0.5, True), (object(), True),
        (Truth(True), True), (False, False), (0, False), (None, False), ("", False), ([], False), (0.0, False),
        (Empty(), False), (Truth(False), False),
    ],
    ids=["True", "1", "x", "false-text", "[0]", "0.5", "object", "true-bool", "False", "0", "None", "empty-text",
         "[]", "0.0", "len-0", "false-bool"],
)  # fmt: skip
def test_editable_truth_table(connectors, connectors_ns, editable, sent):
    for call in (
        lambda c: connectors.connector_install_from_local(c, "/srv/files", editable),
        lambda c: connectors.connector_install_from_local(c, "/srv/files", editable=editable),
    ):
        client = RecordingClient()
        call(client)
        expected = [("package_path", "/srv/files")] + ([("editable", "true")] if sent else [])
        assert list(client.request.kwargs["params"].items()) == expected


def test_editable_is_tested_once_per_call(connectors, connectors_ns):
    editable = Truth(True)
    connectors.connector_install_from_local(RecordingClient(), "/srv/files", editable)
    assert editable.tests == 1


@pytest.mark.parametrize(
    "editable, exception, message",
    [
        (lambda: Truth(error=ZeroDivisionError("no truth")), ZeroDivisionError, "no truth"),
        (lambda: Truth(result=1), TypeError, None),  # the interpreter's text, which changed in 3.15
    ],
    ids=["raises", "not-a-bool"],
)
@pytest.mark.parametrize("package_path", ["/srv/files", 123, None], ids=["good-path", "int-path", "no-path"])
def test_a_failing_truth_test_ends_the_call_at_its_line(connectors, editable, exception, message, package_path):
    editable = editable()
    if message is None:
        with pytest.raises(exception) as direct:
            bool(editable)
        message = str(direct.value)
    client = RecordingClient()
    with pytest.raises(exception) as info:
        connectors.connector_install_from_local(client, package_path, editable)
    assert type(info.value) is exception and str(info.value) == message
    if exception is ZeroDivisionError:
        assert info.value is editable.error
    endpoint = BY_NAME["connector_install_from_local"]
    assert endpoint_entry(info.value, endpoint) == endpoint.param("editable").line
    assert client.requests == []


# ---------------------------------------------------------------------------
# Results


@pytest.mark.parametrize(
    "endpoint", [e for e in ENDPOINTS if e.module == CONNECTORS and e.result == "none"], ids=lambda e: e.name
)
@pytest.mark.parametrize("returned", [{"name": "wiki"}, [1, 2], "text", 0], ids=["dict", "list", "str", "int"])
def test_those_that_return_none_do_whatever_the_client_returned(connectors, connectors_ns, endpoint, returned):
    client = RecordingClient(response=returned)
    assert getattr(connectors, endpoint.name)(*endpoint.valid_args(client)) is None
    assert len(client.requests) == 1
    assert connectors.ConnectorRead.calls == []


def test_connector_install_returns_what_model_validate_returned(connectors, connectors_ns):
    data = {"name": "notes"}
    result = connectors.connector_install(RecordingClient(response=data), "/srv/notes")
    assert result == Model("ConnectorRead", data) and result.data is data
    assert connectors.ConnectorRead.calls == [data]

    marker = object()

    class Odd:
        @staticmethod
        def model_validate(value):
            return marker

    connectors_ns.set("ConnectorRead", Odd)
    assert connectors.connector_install(RecordingClient(response=None), "/srv/notes") is marker
