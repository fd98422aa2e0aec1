"""The request each endpoint makes: tables over all the endpoints.

One table of calls: each case calls one endpoint (by position, by keyword,
with its defaults, with values that are converted) and gives the path and
the mapping it must hand to the client, the client method and the keyword
(`params` or `json`) coming from tests/endpoint_table.py; an endpoint the
table does not give all its parameters by position once and each of them by
keyword once gets those calls from its row.  Then, for every endpoint:
the caller's own objects are what is sent, API_VERSION is read at every
call, and every call hands over a new mapping.

What the endpoints return is in each module's tests (tests/test_items.py,
tests/test_connector_queries.py, tests/test_connector_management.py).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

import endpoint_table as table
import pytest
from endpoint_table import BY_NAME, ENDPOINTS
from fakes import RecordingClient

from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

C = object()  # stands for the client in a case's arguments


class Valued:
    """An enumeration member as the endpoints see it: only `value` is read."""

    def __init__(self, value):
        self.value = value


MARKER = Valued(object())

ALL_OPTIONAL = {
    "query": "wiki", "is_synchronized": True, "has_priority": False, "scope_identifier": "ENG",
    "order_by": SyncItemSortKey.UPDATED_AT, "order_direction": OrderDirection.DESC, "offset": 20, "limit": 10,
}  # fmt: skip
ALL_SENT = [("source_id", 7), ("offset", 20), ("limit", 10), ("is_synchronized", True), ("has_priority", False),
            ("scope_identifier", "ENG"), ("order_by", "updated_at"), ("order_direction", "desc"), ("query", "wiki")]  # fmt: skip
LISTED = [("source_id", 7), ("offset", 0), ("limit", 100)]
ITEMS_PATH = "/api/v1/sync/items"
CONNECTORS_PATH = "/api/v1/sync/connectors"


@dataclass(frozen=True)
class Case:
    endpoint: str
    args: list  # C for the client
    kwargs: dict  # C for the client
    path: str
    sent: list | None = None  # the (key, value) pairs of the mapping handed over, in order
    id: str = ""

    def call(self, client):
        args = [client if value is C else value for value in self.args]
        kwargs = {key: client if value is C else value for key, value in self.kwargs.items()}
        return table.function(self.endpoint)(*args, **kwargs)


CASES = [
    Case("sync_item_list", [C, 7], {}, ITEMS_PATH, LISTED),
    Case("sync_item_list", [], {"source_id": 7, "client": C}, ITEMS_PATH, LISTED, "keywords"),
    Case("sync_item_list", [C, 7], ALL_OPTIONAL, ITEMS_PATH, ALL_SENT, "optional-keywords"),
    Case("sync_item_list", [C, 7, "wiki", True, False, "ENG", SyncItemSortKey.UPDATED_AT, OrderDirection.DESC, 20, 10],
         {}, ITEMS_PATH, ALL_SENT, "positional"),
    Case("sync_item_list", [C, 7], {"is_synchronized": False, "has_priority": False, "query": "", "scope_identifier": ""},
         ITEMS_PATH, [*LISTED, ("is_synchronized", False), ("has_priority", False), ("scope_identifier", ""), ("query", "")],
         "false-and-empty-are-sent"),
    Case("sync_item_list", [C, 7], {"order_direction": OrderDirection.ASC}, ITEMS_PATH,
         [*LISTED, ("order_direction", "asc")], "one-enumeration"),
    Case("sync_item_list", [C, 7], {"order_by": MARKER}, ITEMS_PATH, [*LISTED, ("order_by", MARKER.value)], "any-value"),
    Case("sync_item_list", [C, -1], {"offset": -5, "limit": 0}, ITEMS_PATH,
         [("source_id", -1), ("offset", -5), ("limit", 0)], "negative"),
    Case("sync_item_list", [C, 10**20], {"limit": 10**6}, ITEMS_PATH,
         [("source_id", 10**20), ("offset", 0), ("limit", 10**6)], "big"),
    Case("sync_item_list", [C, 3.9], {"offset": True}, ITEMS_PATH, [("source_id", 3), ("offset", 1), ("limit", 100)],
         "converted"),
    Case("sync_item_get", [C, 42], {}, ITEMS_PATH + "/42"),
    Case("sync_item_get", [C, 42.0], {}, ITEMS_PATH + "/42", id="converted"),
    Case("sync_item_get", [C], {"item_id": 42}, ITEMS_PATH + "/42", id="keyword"),
    Case("sync_item_get", [], {"item_id": 42, "client": C}, ITEMS_PATH + "/42", id="keywords"),
    Case("sync_item_reset", [C, 7], {}, ITEMS_PATH + "/7/reset"),
    Case("sync_item_reset", [C, 7.9], {}, ITEMS_PATH + "/7/reset", id="converted"),
    Case("sync_item_reset", [], {"client": C, "sync_item_id": 7}, ITEMS_PATH + "/7/reset", id="keywords"),
    Case("sync_item_prioritize", [C, 7], {}, ITEMS_PATH + "/7/prioritize"),
    Case("sync_item_prioritize", [C], {"sync_item_id": 7}, ITEMS_PATH + "/7/prioritize", id="keyword"),
    Case("sync_item_prioritize", [], {"sync_item_id": -7, "client": C}, ITEMS_PATH + "/-7/prioritize", id="keywords"),
    Case("sync_item_report_error", [C, 7, "disk full"], {}, ITEMS_PATH + "/7/report-error", [("message", "disk full")]),
    Case("sync_item_report_error", [C, 7, ""], {}, ITEMS_PATH + "/7/report-error", [("message", "")], "empty"),
    Case("sync_item_report_error", [C], {"message": "m", "sync_item_id": 7}, ITEMS_PATH + "/7/report-error",
         [("message", "m")], "keywords-reversed"),
    Case("sync_item_report_error", [], {"message": "m", "sync_item_id": 7, "client": C}, ITEMS_PATH + "/7/report-error",
         [("message", "m")], "keywords"),
    Case("sync_item_get_error_report", [C, 7, "please look"], {}, ITEMS_PATH + "/7/error-report",
         [("message", "please look")]),
    Case("sync_item_get_error_report", [C, -7, "m"], {}, ITEMS_PATH + "/-7/error-report", [("message", "m")], "negative"),
    Case("sync_item_get_error_report", [], {"client": C, "sync_item_id": 7, "message": "m"}, ITEMS_PATH + "/7/error-report",
         [("message", "m")], "keywords"),
    Case("connector_list", [C], {}, CONNECTORS_PATH),
    Case("connector_list", [], {"client": C}, CONNECTORS_PATH, id="keyword"),
    Case("connector_get", [C, "my-connector"], {}, CONNECTORS_PATH + "/my-connector"),
    Case("connector_get", [C], {"name": "my-connector"}, CONNECTORS_PATH + "/my-connector", id="name-keyword"),
    Case("connector_get", [], {"client": C, "name": "my-connector"}, CONNECTORS_PATH + "/my-connector", id="keywords"),
    Case("connector_get", [], {"name": "my-connector", "client": C}, CONNECTORS_PATH + "/my-connector",
         id="keywords-reversed"),
    Case("connector_install_from_pypi", [C, "lumaro-connector-jira"], {}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", "lumaro-connector-jira")]),
    Case("connector_install_from_pypi", [C, "jira", "2.1", "https://idx/simple"], {}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", "jira"), ("version", "2.1"), ("index_url", "https://idx/simple")], "positional"),
    Case("connector_install_from_pypi", [], {"index_url": "u", "version": "1", "package_name": "p", "client": C},
         CONNECTORS_PATH + "/install/pypi", [("package_name", "p"), ("version", "1"), ("index_url", "u")],
         "keywords-reversed"),
    Case("connector_install_from_pypi", [C, "p"], {"index_url": "u"}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", "p"), ("index_url", "u")], "index-url-only"),
    Case("connector_install_from_pypi", [C, "p", "1.0"], {}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", "p"), ("version", "1.0")], "version-only"),
    Case("connector_install_from_pypi", [C, "p", None, None], {}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", "p")], "explicit-nones"),
    Case("connector_install_from_pypi", [C, "", "", ""], {}, CONNECTORS_PATH + "/install/pypi",
         [("package_name", ""), ("version", ""), ("index_url", "")], "empty-strings"),
    Case("connector_install_from_local", [C, "/srv/files"], {}, CONNECTORS_PATH + "/install/local",
         [("package_path", "/srv/files")]),
    Case("connector_install_from_local", [C, "/srv/files", True], {}, CONNECTORS_PATH + "/install/local",
         [("package_path", "/srv/files"), ("editable", "true")], "positional"),
    Case("connector_install_from_local", [], {"editable": True, "package_path": "", "client": C},
         CONNECTORS_PATH + "/install/local", [("package_path", ""), ("editable", "true")], "keywords"),
    Case("connector_install_from_local", [C, "/srv/files"], {"editable": False}, CONNECTORS_PATH + "/install/local",
         [("package_path", "/srv/files")], "not-editable"),
    Case("connector_install", [C, "/srv/notes"], {}, CONNECTORS_PATH, [("package_path", "/srv/notes")]),
    Case("connector_install", [], {"package_path": "", "client": C}, CONNECTORS_PATH, [("package_path", "")], "keywords"),
    Case("connector_update_from_pypi", [C, "jira"], {}, CONNECTORS_PATH + "/update/pypi", [("package_name", "jira")]),
    Case("connector_update_from_pypi", [C, "jira", "https://idx"], {}, CONNECTORS_PATH + "/update/pypi",
         [("package_name", "jira"), ("index_url", "https://idx")], "positional"),
    Case("connector_update_from_pypi", [C, "jira"], {"index_url": ""}, CONNECTORS_PATH + "/update/pypi",
         [("package_name", "jira"), ("index_url", "")], "empty-index-url"),
    Case("connector_update_from_pypi", [C, "jira", None], {}, CONNECTORS_PATH + "/update/pypi", [("package_name", "jira")],
         "none"),
    Case("connector_update_from_pypi", [], {"index_url": "u", "package_name": "jira", "client": C},
         CONNECTORS_PATH + "/update/pypi", [("package_name", "jira"), ("index_url", "u")], "keywords"),
    Case("connector_update_from_local", [C, "/srv/files"], {}, CONNECTORS_PATH + "/update/local",
         [("package_path", "/srv/files")]),
    Case("connector_update_from_local", [], {"package_path": "/p", "client": C}, CONNECTORS_PATH + "/update/local",
         [("package_path", "/p")], "keywords"),
    Case("connector_uninstall", [C, "wiki"], {}, CONNECTORS_PATH + "/wiki"),
    Case("connector_uninstall", [], {"name": "a/b?c", "client": C}, CONNECTORS_PATH + "/a%2Fb%3Fc", id="keywords-encoded"),
]  # fmt: skip


def row_case(endpoint: table.Endpoint, by_keyword: bool) -> Case:
    """A call of every parameter, by position or by keyword, with its valid value (or its
    default), and the request its row makes of it."""
    values = {p.name: p.default if p.valid is None and not p.required else p.valid for p in endpoint.params[1:]}
    made = {"client": C, **values}
    path = endpoint.path("v1", made)
    sent = list(endpoint.body(made).items()) if endpoint.body else None
    if by_keyword:
        return Case(endpoint.name, [], made, path, sent, "row-keywords")
    return Case(endpoint.name, list(made.values()), {}, path, sent, "row-positional")


# Every endpoint is called with all its parameters by position, and each of
# its parameters is given by keyword in some call: an endpoint the cases above
# leave short gets the calls of its row.
POSITIONAL = {case.endpoint for case in CASES if len(case.args) == len(BY_NAME[case.endpoint].params)}
BY_KEYWORD = {(case.endpoint, name) for case in CASES for name in case.kwargs}
CASES += [row_case(endpoint, False) for endpoint in ENDPOINTS if endpoint.name not in POSITIONAL]
CASES += [
    row_case(endpoint, True)
    for endpoint in ENDPOINTS
    if any((endpoint.name, p.name) not in BY_KEYWORD for p in endpoint.params)
]


def case_id(case: Case) -> str:
    return f"{case.endpoint}-{case.id}" if case.id else case.endpoint


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_request_of_each_call(models, case):
    endpoint = BY_NAME[case.endpoint]
    client = RecordingClient(table.good_response(endpoint))
    case.call(client)
    request = client.request
    assert (request.method, request.args) == (endpoint.method, (case.path,))
    if case.sent is None:
        assert request.kwargs == {}
        return
    assert list(request.kwargs) == [endpoint.keyword]
    handed = request.kwargs[endpoint.keyword]
    assert list(handed.items()) == case.sent
    assert [type(value) for value in handed.values()] == [type(value) for _, value in case.sent]


WITH_MAPPING = [endpoint for endpoint in ENDPOINTS if endpoint.keyword]
MAPPING_IDS = [endpoint.name for endpoint in WITH_MAPPING]


def fresh(value):
    """The same text in a new str object (literals of equal text are one object)."""
    return "".join(list(value)) if type(value) is str else value


@pytest.mark.parametrize("endpoint", WITH_MAPPING, ids=MAPPING_IDS)
def test_the_callers_own_objects_are_sent(models, endpoint):
    values = {param.name: fresh(param.valid) for param in endpoint.params[1:]}
    client = RecordingClient(table.good_response(endpoint))
    table.function(endpoint)(client, **values)
    handed = client.request.kwargs[endpoint.keyword]
    expected = endpoint.body({"client": client, **values})
    assert handed == expected
    own = [key for key, value in expected.items() if type(value) is str and any(value is v for v in values.values())]
    assert own, "no argument of the call is sent as it is"
    for key in own:
        assert handed[key] is expected[key], key


class ShortText(str):
    def __format__(self, wanted):
        return "v7"


# API_VERSION and the text it gives in the path
VERSIONS = [
    ("v2", "v2"), (2, "2"), (-3, "-3"), (10**30, str(10**30)), (1.5, "1.5"), (True, "True"),
    (ShortText("v1"), "v7"), ("v\xe9", "v\xe9"), ("version-nine", "version-nine"),
]  # fmt: skip


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[endpoint.name for endpoint in ENDPOINTS])
def test_api_version_is_read_at_every_call(models, endpoint):
    namespace = models.of(endpoint)
    client = RecordingClient(table.good_response(endpoint))
    call = table.function(endpoint)
    values = endpoint.valid_values(client)
    for version, _ in VERSIONS:
        namespace.set("API_VERSION", version)
        call(*endpoint.valid_args(client))
    namespace.restore()
    models.bind_models()
    call(*endpoint.valid_args(client))
    assert [request.path for request in client.requests] == [
        endpoint.path(text, values) for _, text in [*VERSIONS, ("v1", "v1")]
    ]


@dataclass
class Keeping:
    """A client that keeps each mapping it was handed, as it was, and then scribbles on it."""

    response: Any
    handed: list = field(default_factory=list)

    def _request(self, *args, **keywords):
        (mapping,) = keywords.values()
        self.handed.append((mapping, dict(mapping)))
        mapping["junk"] = "left by the client"
        mapping.pop(next(iter(mapping)))
        return self.response

    get = post = patch = delete = _request


@pytest.mark.parametrize("endpoint", WITH_MAPPING, ids=MAPPING_IDS)
def test_every_call_hands_over_a_new_mapping(models, endpoint):
    client = Keeping(table.good_response(endpoint))
    call = table.function(endpoint)
    call(*endpoint.valid_args(client))
    call(*endpoint.valid_args(client))
    (first, first_items), (second, second_items) = client.handed
    assert type(first) is type(second) is dict
    assert first is not second
    assert first_items == second_items == endpoint.body(endpoint.valid_values(client))
