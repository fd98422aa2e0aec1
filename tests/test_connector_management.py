"""The connector install, register, update and uninstall endpoints."""

from __future__ import annotations

import copy

import pytest
from fakes import Model, RecordingClient, Request, entries, recording_model

FULL_NAME = "lumaro_sdk.sync._client.resources.connectors"
SOURCE = "src/lumaro_sdk/sync/_client/resources/connectors"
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


def our_entries(exc: BaseException) -> list[tuple[str, int, str]]:
    return [found for found in entries(exc) if found[0] == SOURCE]


def entry_at(function: str, line: int) -> list[tuple[str, int, str]]:
    return [(SOURCE, line, f"{FULL_NAME}.{function}")]


def shape(request: Request):
    """A request with its keyword dicts as (key, value) lists, so that key order counts."""
    return request.method, request.args, {key: list(value.items()) for key, value in request.kwargs.items()}


class NamedStr(str):
    pass


class FailingFormat:
    def __format__(self, wanted):
        raise LookupError("no text form")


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
    "uninstall-empty-name": (lambda m, c: m.connector_uninstall(c, ""), "delete", BASE + "/", {}),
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
        (lambda: Truth(result=1), TypeError, "__bool__ should return bool, returned int"),
    ],
    ids=["raises", "not-a-bool"],
)
@pytest.mark.parametrize("package_path", ["/srv/files", 123, None], ids=["good-path", "int-path", "no-path"])
def test_a_failing_truth_test_ends_the_call_at_line_43(connectors, editable, exception, message, package_path):
    editable = editable()
    client = RecordingClient()
    with pytest.raises(exception) as info:
        connectors.connector_install_from_local(client, package_path, editable)
    assert type(info.value) is exception and str(info.value) == message
    if exception is ZeroDivisionError:
        assert info.value is editable.error
    assert our_entries(info.value) == entry_at("connector_install_from_local", 43)
    assert client.requests == []


# ---------------------------------------------------------------------------
# Binding failures

# (function, call, message)
BINDING = {
    "pypi-client-only": ("connector_install_from_pypi", lambda m, c: m.connector_install_from_pypi(c),
                         "connector_install_from_pypi() takes at least 2 positional arguments (1 given)"),
    "pypi-five": ("connector_install_from_pypi", lambda m, c: m.connector_install_from_pypi(c, "p", "1", "u", "x"),
                  "connector_install_from_pypi() takes at most 4 positional arguments (5 given)"),
    "pypi-keywords-without-name": ("connector_install_from_pypi",
                                   lambda m, c: m.connector_install_from_pypi(c, version="1"),
                                   "connector_install_from_pypi() takes at least 2 positional arguments (1 given)"),
    "pypi-name-twice": ("connector_install_from_pypi",
                        lambda m, c: m.connector_install_from_pypi(c, "p", package_name="q"),
                        "connector_install_from_pypi() got multiple values for keyword argument 'package_name'"),
    "pypi-unknown-keyword": ("connector_install_from_pypi",
                             lambda m, c: m.connector_install_from_pypi(c, "p", editable=True),
                             "connector_install_from_pypi() got an unexpected keyword argument 'editable'"),
    "local-client-only": ("connector_install_from_local", lambda m, c: m.connector_install_from_local(c),
                          "connector_install_from_local() takes at least 2 positional arguments (1 given)"),
    "local-four": ("connector_install_from_local", lambda m, c: m.connector_install_from_local(c, "/p", True, 1),
                   "connector_install_from_local() takes at most 3 positional arguments (4 given)"),
    "local-editable-twice": ("connector_install_from_local",
                             lambda m, c: m.connector_install_from_local(c, "/p", True, editable=False),
                             "connector_install_from_local() got multiple values for keyword argument 'editable'"),
    "install-client-only": ("connector_install", lambda m, c: m.connector_install(c),
                            "connector_install() takes exactly 2 positional arguments (1 given)"),
    "install-three": ("connector_install", lambda m, c: m.connector_install(c, "/p", "/q"),
                      "connector_install() takes exactly 2 positional arguments (3 given)"),
    "install-path-only": ("connector_install", lambda m, c: m.connector_install(package_path="/p"),
                          "connector_install() takes exactly 2 positional arguments (0 given)"),
    "update-pypi-version-keyword": ("connector_update_from_pypi",
                                    lambda m, c: m.connector_update_from_pypi(c, "p", version="1.0"),
                                    "connector_update_from_pypi() got an unexpected keyword argument 'version'"),
    "update-pypi-version-positional": ("connector_update_from_pypi",
                                       lambda m, c: m.connector_update_from_pypi(c, "p", "https://idx", "1.0"),
                                       "connector_update_from_pypi() takes at most 3 positional arguments (4 given)"),
    "update-pypi-client-only": ("connector_update_from_pypi", lambda m, c: m.connector_update_from_pypi(c),
                                "connector_update_from_pypi() takes at least 2 positional arguments (1 given)"),
    "update-local-editable-keyword": ("connector_update_from_local",
                                      lambda m, c: m.connector_update_from_local(c, "/p", editable=True),
                                      "connector_update_from_local() got an unexpected keyword argument 'editable'"),
    "update-local-editable-positional": ("connector_update_from_local",
                                         lambda m, c: m.connector_update_from_local(c, "/p", True),
                                         "connector_update_from_local() takes exactly 2 positional arguments (3 given)"),
    "uninstall-nothing": ("connector_uninstall", lambda m, c: m.connector_uninstall(),
                          "connector_uninstall() takes exactly 2 positional arguments (0 given)"),
    "uninstall-name-twice": ("connector_uninstall", lambda m, c: m.connector_uninstall(c, "a", name="b"),
                             "connector_uninstall() got multiple values for keyword argument 'name'"),
}  # fmt: skip

DEF_LINES = {
    "connector_install_from_pypi": 24,
    "connector_install_from_local": 40,
    "connector_install": 55,
    "connector_update_from_pypi": 64,
    "connector_update_from_local": 77,
    "connector_uninstall": 88,
}


@pytest.mark.parametrize("function, call, message", list(BINDING.values()), ids=list(BINDING))
def test_binding_failures_carry_the_def_line(connectors, function, call, message):
    client = RecordingClient()
    with pytest.raises(TypeError) as info:
        call(connectors, client)
    assert str(info.value) == message
    assert our_entries(info.value) == entry_at(function, DEF_LINES[function])
    assert client.requests == []


# ---------------------------------------------------------------------------
# Exact type tests: no entry, no request

TYPE_FAILURES = {
    "pypi-name-none": (lambda m, c: m.connector_install_from_pypi(c, None), "package_name", "NoneType"),
    "pypi-name-int": (lambda m, c: m.connector_install_from_pypi(c, 1, 2, 3), "package_name", "int"),
    "pypi-name-subclass": (lambda m, c: m.connector_install_from_pypi(c, NamedStr("p")), "package_name", "NamedStr"),
    "pypi-version-int": (lambda m, c: m.connector_install_from_pypi(c, "p", 1, 2), "version", "int"),
    "pypi-version-bytes": (lambda m, c: m.connector_install_from_pypi(c, "p", b"1"), "version", "bytes"),
    "pypi-index-url-int": (lambda m, c: m.connector_install_from_pypi(c, "p", index_url=1), "index_url", "int"),
    "pypi-index-url-subclass": (lambda m, c: m.connector_install_from_pypi(c, "p", None, NamedStr("u")),
                                "index_url", "NamedStr"),
    "local-path-none": (lambda m, c: m.connector_install_from_local(c, None, True), "package_path", "NoneType"),
    "local-path-int": (lambda m, c: m.connector_install_from_local(c, 7), "package_path", "int"),
    "local-path-subclass": (lambda m, c: m.connector_install_from_local(c, NamedStr("/p")), "package_path",
                            "NamedStr"),
    "install-path-none": (lambda m, c: m.connector_install(c, None), "package_path", "NoneType"),
    "install-path-subclass": (lambda m, c: m.connector_install(c, NamedStr("/p")), "package_path", "NamedStr"),
    "update-pypi-name-int": (lambda m, c: m.connector_update_from_pypi(c, 1), "package_name", "int"),
    "update-pypi-index-url-int": (lambda m, c: m.connector_update_from_pypi(c, "p", 1), "index_url", "int"),
    "update-local-path-none": (lambda m, c: m.connector_update_from_local(c, None), "package_path", "NoneType"),
    "uninstall-name-none": (lambda m, c: m.connector_uninstall(c, None), "name", "NoneType"),
    "uninstall-name-int": (lambda m, c: m.connector_uninstall(c, 3), "name", "int"),
    "uninstall-name-subclass": (lambda m, c: m.connector_uninstall(c, NamedStr("wiki")), "name", "NamedStr"),
}  # fmt: skip


@pytest.mark.parametrize("call, argument, got", list(TYPE_FAILURES.values()), ids=list(TYPE_FAILURES))
def test_exact_type_test_failures(connectors, connectors_ns, call, argument, got):
    client = RecordingClient()
    with pytest.raises(TypeError) as info:
        call(connectors, client)
    text = str(info.value)
    expected = f"Argument '{argument}' has incorrect type (expected str, got {got})"
    if got == "NamedStr":
        assert text.startswith(expected + ". ") and len(text) > len(expected) + 40  # the subclass note
    else:
        assert text == expected
    assert our_entries(info.value) == []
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


# ---------------------------------------------------------------------------
# Failures in the bodies: which step fails decides the line


def missing(name):
    return lambda ns: ns.delete(name)


def bound(name, value):
    return lambda ns: ns.set(name, value)


class NoModelValidate:
    pass


def calls(function):
    return lambda m, c: getattr(m, function)(c, "pkg")


def without_method(function):
    return lambda m, c: getattr(m, function)(object(), "pkg")


DOWN = "service down"
# (function, call, namespace change, client error, exception, message, line, requests)
BODY_FAILURES = {
    "pypi-no-api-version": ("connector_install_from_pypi", calls("connector_install_from_pypi"),
                            missing("API_VERSION"), None, NameError, "name 'API_VERSION' is not defined", 37, 0),
    "pypi-api-version-text": ("connector_install_from_pypi", calls("connector_install_from_pypi"),
                              bound("API_VERSION", FailingFormat()), None, LookupError, "no text form", 37, 0),
    "pypi-post-fails": ("connector_install_from_pypi", calls("connector_install_from_pypi"), None,
                        ConnectionError(DOWN), ConnectionError, DOWN, 37, 1),
    "pypi-no-post": ("connector_install_from_pypi", without_method("connector_install_from_pypi"), None, None,
                     AttributeError, "'object' object has no attribute 'post'", 37, 0),
    "local-no-api-version": ("connector_install_from_local", calls("connector_install_from_local"),
                             missing("API_VERSION"), None, NameError, "name 'API_VERSION' is not defined", 50, 0),
    "local-api-version-text": ("connector_install_from_local", calls("connector_install_from_local"),
                               bound("API_VERSION", FailingFormat()), None, LookupError, "no text form", 50, 0),
    "local-post-fails": ("connector_install_from_local", calls("connector_install_from_local"), None,
                         ConnectionError(DOWN), ConnectionError, DOWN, 49, 1),
    "local-no-post": ("connector_install_from_local", without_method("connector_install_from_local"), None, None,
                      AttributeError, "'object' object has no attribute 'post'", 49, 0),
    "install-no-api-version": ("connector_install", calls("connector_install"), missing("API_VERSION"), None,
                               NameError, "name 'API_VERSION' is not defined", 58, 0),
    "install-api-version-text": ("connector_install", calls("connector_install"),
                                 bound("API_VERSION", FailingFormat()), None, LookupError, "no text form", 58, 0),
    "install-post-fails": ("connector_install", calls("connector_install"), None, ConnectionError(DOWN),
                           ConnectionError, DOWN, 57, 1),
    "install-no-post": ("connector_install", without_method("connector_install"), None, None, AttributeError,
                        "'object' object has no attribute 'post'", 57, 0),
    "install-no-model-class": ("connector_install", calls("connector_install"), missing("ConnectorRead"), None,
                               NameError, "name 'ConnectorRead' is not defined", 61, 1),
    "install-no-model-validate": ("connector_install", calls("connector_install"),
                                  bound("ConnectorRead", NoModelValidate), None, AttributeError,
                                  "type object 'NoModelValidate' has no attribute 'model_validate'", 61, 1),
    "install-invalid": ("connector_install", calls("connector_install"),
                        bound("ConnectorRead", recording_model("ConnectorRead", fail_at=1)), None, ValueError,
                        "invalid item {'name': 'x'}", 61, 1),
    "update-pypi-no-api-version": ("connector_update_from_pypi", calls("connector_update_from_pypi"),
                                   missing("API_VERSION"), None, NameError, "name 'API_VERSION' is not defined",
                                   74, 0),
    "update-pypi-post-fails": ("connector_update_from_pypi", calls("connector_update_from_pypi"), None,
                               ConnectionError(DOWN), ConnectionError, DOWN, 74, 1),
    "update-pypi-no-post": ("connector_update_from_pypi", without_method("connector_update_from_pypi"), None, None,
                            AttributeError, "'object' object has no attribute 'post'", 74, 0),
    "update-local-no-api-version": ("connector_update_from_local", calls("connector_update_from_local"),
                                    missing("API_VERSION"), None, NameError, "name 'API_VERSION' is not defined",
                                    83, 0),
    "update-local-api-version-text": ("connector_update_from_local", calls("connector_update_from_local"),
                                      bound("API_VERSION", FailingFormat()), None, LookupError, "no text form",
                                      83, 0),
    "update-local-post-fails": ("connector_update_from_local", calls("connector_update_from_local"), None,
                                ConnectionError(DOWN), ConnectionError, DOWN, 82, 1),
    "update-local-no-post": ("connector_update_from_local", without_method("connector_update_from_local"), None,
                             None, AttributeError, "'object' object has no attribute 'post'", 82, 0),
    "uninstall-no-api-version": ("connector_uninstall", calls("connector_uninstall"), missing("API_VERSION"), None,
                                 NameError, "name 'API_VERSION' is not defined", 90, 0),
    "uninstall-delete-fails": ("connector_uninstall", calls("connector_uninstall"), None, ConnectionError(DOWN),
                               ConnectionError, DOWN, 90, 1),
    "uninstall-no-delete": ("connector_uninstall", without_method("connector_uninstall"), None, None,
                            AttributeError, "'object' object has no attribute 'delete'", 90, 0),
    "uninstall-dot-dot": ("connector_uninstall", lambda m, c: m.connector_uninstall(c, ".."), None, None,
                          ValueError, None, 90, 0),
}  # fmt: skip


@pytest.mark.parametrize(
    "function, call, change, error, exception, message, line, requests",
    list(BODY_FAILURES.values()),
    ids=list(BODY_FAILURES),
)
def test_body_failures_carry_the_line_of_their_step(
    connectors, connectors_ns, function, call, change, error, exception, message, line, requests
):
    if change is not None:
        change(connectors_ns)
    error = copy.copy(error)  # a new exception, with no traceback of an earlier run
    client = RecordingClient(response={"name": "x"}, error=error)
    with pytest.raises(exception) as info:
        call(connectors, client)
    assert type(info.value) is exception
    if message is not None:
        assert str(info.value) == message
    if error is not None:
        assert info.value is error  # passed through unchanged
    assert our_entries(info.value) == entry_at(function, line)
    assert len(client.requests) == requests


def test_the_argument_tests_come_before_the_path_is_joined(connectors, connectors_ns):
    """API_VERSION's text form is asked for once per call, and not at all when
    an argument fails its test."""
    asked = []

    class Watching:
        def __format__(self, wanted):
            asked.append(wanted)
            return "v1"

    connectors_ns.set("API_VERSION", Watching())
    client = RecordingClient()
    connectors.connector_install_from_pypi(client, "p", "1", "u")
    assert asked == [""]
    with pytest.raises(TypeError):
        connectors.connector_install_from_pypi(client, "p", 1)  # the type test comes first
    assert asked == [""] and len(client.requests) == 1
