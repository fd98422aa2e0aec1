"""The connector install, register, update and uninstall endpoints: requests, `editable`, results.

Their binding and argument type failures are in tests/test_binding.py and
tests/test_argument_tests.py, what they do when a step of their body fails
in tests/test_body_failures.py.
"""

from __future__ import annotations

import pytest
from endpoint_table import BY_NAME, endpoint_entry
from fakes import Model, RecordingClient, Request

BASE = "/api/v1/sync/connectors"
INSTALL_PYPI = BASE + "/install/pypi"
INSTALL_LOCAL = BASE + "/install/local"
UPDATE_PYPI = BASE + "/update/pypi"
UPDATE_LOCAL = BASE + "/update/local"

FUNCTIONS = [
    "connector_install_from_pypi",
    "connector_install_from_local",
    "connector_install",
    "connector_update_from_pypi",
    "connector_update_from_local",
    "connector_uninstall",
]


def shape(request: Request):
    """A request with its keyword dicts as (key, value) lists, so that key order counts."""
    return request.method, request.args, {key: list(value.items()) for key, value in request.kwargs.items()}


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
# Request shapes

# (call, method, path, keyword argument: its (key, value) pairs in order)
SHAPES = {
    "pypi-name-only": (lambda m, c: m.connector_install_from_pypi(c, "lumaro-connector-jira"),
                       "post", INSTALL_PYPI, {"params": [("package_name", "lumaro-connector-jira")]}),
    "pypi-all-positional": (lambda m, c: m.connector_install_from_pypi(c, "jira", "2.1", "https://idx/simple"),
                            "post", INSTALL_PYPI,
                            {"params": [("package_name", "jira"), ("version", "2.1"),
                                        ("index_url", "https://idx/simple")]}),
    "pypi-keywords-reversed": (lambda m, c: m.connector_install_from_pypi(
                                   index_url="u", version="1", package_name="p", client=c),
                               "post", INSTALL_PYPI,
                               {"params": [("package_name", "p"), ("version", "1"), ("index_url", "u")]}),
    "pypi-index-url-only": (lambda m, c: m.connector_install_from_pypi(c, "p", index_url="u"),
                            "post", INSTALL_PYPI, {"params": [("package_name", "p"), ("index_url", "u")]}),
    "pypi-version-only": (lambda m, c: m.connector_install_from_pypi(c, "p", "1.0"),
                          "post", INSTALL_PYPI, {"params": [("package_name", "p"), ("version", "1.0")]}),
    "pypi-explicit-nones": (lambda m, c: m.connector_install_from_pypi(c, "p", None, None),
                            "post", INSTALL_PYPI, {"params": [("package_name", "p")]}),
    "pypi-empty-strings": (lambda m, c: m.connector_install_from_pypi(c, "", "", ""),
                           "post", INSTALL_PYPI,
                           {"params": [("package_name", ""), ("version", ""), ("index_url", "")]}),
    "local-path-only": (lambda m, c: m.connector_install_from_local(c, "/srv/files"),
                        "post", INSTALL_LOCAL, {"params": [("package_path", "/srv/files")]}),
    "local-editable": (lambda m, c: m.connector_install_from_local(c, "/srv/files", True),
                       "post", INSTALL_LOCAL, {"params": [("package_path", "/srv/files"), ("editable", "true")]}),
    "local-keywords": (lambda m, c: m.connector_install_from_local(editable=True, package_path="", client=c),
                       "post", INSTALL_LOCAL, {"params": [("package_path", ""), ("editable", "true")]}),
    "local-not-editable": (lambda m, c: m.connector_install_from_local(c, "/srv/files", editable=False),
                           "post", INSTALL_LOCAL, {"params": [("package_path", "/srv/files")]}),
    "install": (lambda m, c: m.connector_install(c, "/srv/notes"),
                "post", BASE, {"json": [("package_path", "/srv/notes")]}),
    "install-keywords": (lambda m, c: m.connector_install(package_path="", client=c),
                         "post", BASE, {"json": [("package_path", "")]}),
    "update-pypi-name-only": (lambda m, c: m.connector_update_from_pypi(c, "jira"),
                              "post", UPDATE_PYPI, {"params": [("package_name", "jira")]}),
    "update-pypi-index-url": (lambda m, c: m.connector_update_from_pypi(c, "jira", "https://idx"),
                              "post", UPDATE_PYPI, {"params": [("package_name", "jira"), ("index_url", "https://idx")]}),
    "update-pypi-empty-index-url": (lambda m, c: m.connector_update_from_pypi(c, "jira", index_url=""),
                                    "post", UPDATE_PYPI, {"params": [("package_name", "jira"), ("index_url", "")]}),
    "update-pypi-none": (lambda m, c: m.connector_update_from_pypi(c, "jira", None),
                         "post", UPDATE_PYPI, {"params": [("package_name", "jira")]}),
    "update-local": (lambda m, c: m.connector_update_from_local(c, "/srv/files"),
                     "post", UPDATE_LOCAL, {"params": [("package_path", "/srv/files")]}),
    "update-local-keywords": (lambda m, c: m.connector_update_from_local(package_path="/p", client=c),
                              "post", UPDATE_LOCAL, {"params": [("package_path", "/p")]}),
    "uninstall": (lambda m, c: m.connector_uninstall(c, "wiki"), "delete", BASE + "/wiki", {}),
    "uninstall-encoded": (lambda m, c: m.connector_uninstall(name="a/b?c", client=c),
                          "delete", BASE + "/a%2Fb%3Fc", {}),
}  # fmt: skip


@pytest.mark.parametrize("call, method, path, keyword", list(SHAPES.values()), ids=list(SHAPES))
def test_request_shapes(connectors, connectors_ns, call, method, path, keyword):
    client = RecordingClient(response={"name": "x"})
    call(connectors, client)
    assert shape(client.request) == (method, (path,), keyword)
    for mapping in client.request.kwargs.values():
        assert all(type(value) is str for value in mapping.values())


def test_the_callers_own_strings_are_sent(connectors, connectors_ns):
    name, version, url, path = ("".join([part, "-x"]) for part in ("pkg", "1.0", "https://idx", "/srv"))
    client = RecordingClient(response={})
    connectors.connector_install_from_pypi(client, name, version, url)
    connectors.connector_install(client, path)
    params, body = client.requests[0].kwargs["params"], client.requests[1].kwargs["json"]
    assert params["package_name"] is name and params["version"] is version and params["index_url"] is url
    assert body["package_path"] is path


@pytest.mark.parametrize("function", FUNCTIONS[:5])
def test_every_call_hands_over_a_new_dict(connectors, connectors_ns, function):
    handed = []

    class Keeping:
        def post(self, path, **keywords):
            (mapping,) = keywords.values()
            handed.append((mapping, dict(mapping)))
            mapping["junk"] = "left by the client"
            return {}

    call = getattr(connectors, function)
    call(Keeping(), "pkg")
    call(Keeping(), "pkg")
    (first, first_items), (second, second_items) = handed
    assert type(first) is type(second) is dict
    assert first is not second
    assert first_items == second_items and "junk" not in second_items


TAILS = {
    "connector_install_from_pypi": "connectors/install/pypi",
    "connector_install_from_local": "connectors/install/local",
    "connector_install": "connectors",
    "connector_update_from_pypi": "connectors/update/pypi",
    "connector_update_from_local": "connectors/update/local",
    "connector_uninstall": "connectors/pkg",
}


@pytest.mark.parametrize("function", FUNCTIONS)
def test_api_version_is_read_at_every_call(connectors, connectors_ns, function):
    client = RecordingClient(response={})
    connectors_ns.set("API_VERSION", 2)
    getattr(connectors, function)(client, "pkg")
    connectors_ns.set("API_VERSION", "v3")
    getattr(connectors, function)(client, "pkg")
    tail = TAILS[function]
    assert [request.path for request in client.requests] == ["/api/2/sync/" + tail, "/api/v3/sync/" + tail]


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


@pytest.mark.parametrize("function", [name for name in FUNCTIONS if name != "connector_install"])
@pytest.mark.parametrize("returned", [{"name": "wiki"}, [1, 2], "text", 0], ids=["dict", "list", "str", "int"])
def test_the_five_return_none_whatever_the_client_returned(connectors, connectors_ns, function, returned):
    client = RecordingClient(response=returned)
    assert getattr(connectors, function)(client, "pkg") is None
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
