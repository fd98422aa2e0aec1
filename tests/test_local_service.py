"""The local stand-in service: listing filters, sorting and paging; each endpoint's state change; errors."""

from __future__ import annotations

import json
import signal
import subprocess
import sys
from collections.abc import Iterator
from urllib.parse import unquote

import httpx
import pytest
from endpoint_table import ENDPOINTS
from standin_helpers import TOKEN, package_env, service, token_service  # noqa: F401

from lumaro_sdk.local_service import API_PREFIX, MAX_BODY_BYTES, MAX_JSON_DEPTH, ROUTES, LocalSyncService, _match
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemRead, SyncItemReadSummary

API = "/api/v1/sync"


@pytest.fixture
def http(service: LocalSyncService) -> Iterator[httpx.Client]:  # noqa: F811
    # Plain http on 127.0.0.1: no TLS context is needed.
    with httpx.Client(base_url=service.base_url + API, timeout=5, verify=False) as client:
        yield client


def ids(response: httpx.Response) -> list[int]:
    assert response.status_code == 200, response.text
    return [SyncItemReadSummary.model_validate(item).id for item in response.json()]


def item(http: httpx.Client, item_id: int) -> SyncItemRead:
    response = http.get(f"/items/{item_id}")
    assert response.status_code == 200, response.text
    return SyncItemRead.model_validate(response.json())


def connector(http: httpx.Client, name: str) -> ConnectorRead:
    response = http.get(f"/connectors/{name}")
    assert response.status_code == 200, response.text
    return ConnectorRead.model_validate(response.json())


@pytest.mark.parametrize(
    ("query", "expected"),
    [
        ("source_id=2", [13, 14, 15, 16, 17, 18, 19, 20]),
        ("source_id=1&is_synchronized=false", [2, 4, 5, 7, 8, 11, 12]),
        ("source_id=1&has_priority=true", [2, 6, 12]),
        ("source_id=1&scope_identifier=OPS", [6, 7, 8, 9, 12]),
        ("source_id=1&is_synchronized=false&has_priority=false&scope_identifier=ENG", [4, 5, 11]),
        ("source_id=1&query=RUNBOOK", [8]),
        ("source_id=2&query=login", [16]),
        ("source_id=1&query=", list(range(1, 13))),
        ("source_id=1&scope_identifier=", []),
        ("source_id=1&order_by=identifier&limit=3", [11, 3, 4]),
        ("source_id=1&order_by=identifier&order_direction=desc&limit=2", [10, 12]),
        ("source_id=1&order_by=updated_at&order_direction=desc&limit=3", [7, 2, 9]),
        ("source_id=1&order_by=priority&order_direction=desc&limit=5", [2, 6, 12, 1, 3]),
        ("source_id=1&order_by=id&order_direction=desc&offset=2&limit=2", [10, 9]),
        ("source_id=1&offset=10&limit=5", [11, 12]),
        ("source_id=1&offset=12", []),
        ("source_id=1&limit=0", []),
        ("source_id=3&order_by=created_at", [26, 24, 22, 25, 23, 21]),
    ],
)
def test_listing_filters_sorts_and_pages(http: httpx.Client, query: str, expected: list[int]) -> None:
    assert ids(http.get("/items?" + query)) == expected


def test_listing_default_page_is_one_hundred(service: LocalSyncService, http: httpx.Client) -> None:  # noqa: F811
    for number in range(100, 250):
        service.state.items[number] = service.state.items[1].__class__(**{**vars(service.state.items[1]), "id": number})
    listed = ids(http.get("/items", params={"source_id": 1}))
    assert len(listed) == 100 and listed[:3] == [1, 2, 3]


@pytest.mark.parametrize(
    ("query", "status", "detail"),
    [
        ("", 422, "source_id is required"),
        ("source_id=abc", 422, "source_id must be an integer"),
        ("source_id=1&offset=-1", 422, "offset must be between"),
        ("source_id=1&limit=1001", 422, "limit must be between"),
        ("source_id=1&limit=2.5", 422, "limit must be an integer"),
        ("source_id=1&is_synchronized=yes", 422, "is_synchronized must be true or false"),
        ("source_id=1&order_by=title", 422, "order_by must be one of"),
        ("source_id=1&order_direction=up", 422, "order_direction must be one of"),
        ("source_id=1&colour=red", 422, "unknown query parameter colour"),
        ("source_id=1&source_id=2", 422, "given more than once"),
        ("source_id=99", 404, "Source 99 not found"),
    ],
)
def test_listing_rejects_bad_queries(http: httpx.Client, query: str, status: int, detail: str) -> None:
    response = http.get("/items?" + query)
    assert response.status_code == status
    assert detail in response.json()["detail"]


def test_get_item_gives_all_details(http: httpx.Client) -> None:
    model = item(http, 4)
    assert (model.identifier, model.state, model.error_message) == (
        "wiki/ENG/coding-standards",
        "failed",
        "Page body exceeds 5 MB",
    )
    assert model.created_at < model.updated_at


def test_reset_clears_the_item_state(http: httpx.Client) -> None:
    for item_id in (4, 6):  # one with an error, one synchronized with priority
        response = http.patch(f"/items/{item_id}/reset")
        assert (response.status_code, response.content) == (204, b"")
        model = item(http, item_id)
        assert (model.is_synchronized, model.has_priority, model.error_message, model.state, model.attempts) == (
            False,
            False,
            None,
            "pending",
            0,
        )


def test_prioritize_sets_priority_and_nothing_else(http: httpx.Client) -> None:
    before = item(http, 5)
    assert http.patch("/items/5/prioritize").status_code == 204
    after = item(http, 5)
    assert (before.has_priority, after.has_priority) == (False, True)
    assert (after.is_synchronized, after.error_message, after.state) == (False, None, before.state)
    assert ids(http.get("/items", params={"source_id": 1, "has_priority": "true"})) == [2, 5, 6, 12]


def test_report_error_stores_the_message_and_the_report_uses_it(http: httpx.Client) -> None:
    assert http.post("/items/1/report-error", json={"message": "Checksum mismatch"}).status_code == 204
    model = item(http, 1)
    assert (model.error_message, model.state) == ("Checksum mismatch", "failed")
    assert model.error_reported_at is not None

    response = http.get("/items/1/error-report", params={"message": "Please look at this & that"})
    assert response.status_code == 200
    assert response.headers["content-type"] == "text/plain; charset=utf-8"
    report = response.text
    for expected in ("Sync item:    1", "wiki/ENG/onboarding-guide", "Engineering wiki", "Checksum mismatch",
                     "Please look at this & that"):  # fmt: skip
        assert expected in report


def deep(depth: int, inner: bytes = b"") -> bytes:
    return b"[" * depth + inner + b"]" * depth


@pytest.mark.parametrize(
    ("content", "headers", "detail"),
    [
        (b"{not json", {"content-type": "application/json"}, "not valid JSON"),
        (b'{"msg": "x"}', {"content-type": "application/json"}, 'the key "message"'),
        (b'["message"]', {"content-type": "application/json"}, 'the key "message"'),
        (b'{"message": 5}', {"content-type": "application/json"}, "message must be a string"),
        (deep(MAX_JSON_DEPTH + 1), {"content-type": "application/json"}, f"nests deeper than {MAX_JSON_DEPTH} levels"),
        # Far beyond what json's decoder goes on any version: refused just the same.
        (deep(30_000), {"content-type": "application/json"}, f"nests deeper than {MAX_JSON_DEPTH} levels"),
    ],
    ids=["not-json", "missing-key", "not-object", "not-string", "too-deep", "far-too-deep"],
)
def test_report_error_validates_the_body(http: httpx.Client, content: bytes, headers: dict, detail: str) -> None:
    response = http.post("/items/1/report-error", content=content, headers=headers)
    assert response.status_code == 422
    assert detail in response.json()["detail"]
    assert item(http, 1).error_message is None


def test_report_error_takes_a_body_as_deep_as_the_limit(http: httpx.Client) -> None:
    # The message object is one level; brackets inside strings do not count.
    for message, context in (("x", deep(MAX_JSON_DEPTH - 1)), ("[[[{{" * 500, b"[]")):
        body = b'{"message": ' + json.dumps(message).encode() + b', "context": ' + context + b"}"
        response = http.post("/items/1/report-error", content=body, headers={"content-type": "application/json"})
        assert response.status_code == 204, response.text
        assert item(http, 1).error_message == message


@pytest.mark.parametrize(
    ("method", "path"),
    [
        ("GET", "/items/999"),
        ("PATCH", "/items/999/reset"),
        ("PATCH", "/items/999/prioritize"),
        ("POST", "/items/999/report-error"),
        ("GET", "/items/999/error-report?message=x"),
    ],
)
def test_item_endpoints_answer_404_for_unknown_items(http: httpx.Client, method: str, path: str) -> None:
    response = http.request(method, path, json={"message": "x"} if method == "POST" else None)
    assert response.status_code == 404
    assert response.json() == {"detail": "Sync item 999 not found"}


@pytest.mark.parametrize(
    ("method", "path", "status"),
    [
        ("GET", "/items/abc", 422),
        ("GET", "/items/-1", 422),
        ("GET", "/items/1/error-report", 422),  # message is required
        ("GET", "/nothing-here", 404),
        ("GET", "/items/1/reset/more", 404),
        ("PUT", "/items/1", 405),
        ("DELETE", "/items/1/reset", 405),
    ],
)
def test_bad_item_requests(http: httpx.Client, method: str, path: str, status: int) -> None:
    response = http.request(method, path)
    assert response.status_code == status
    assert isinstance(response.json()["detail"], str)


def test_paths_outside_the_api_are_unknown(service: LocalSyncService) -> None:  # noqa: F811
    for path in ("/", "/api/v2/sync/items?source_id=1", "/api/v1/sync"):
        response = httpx.get(service.base_url + path)
        assert (response.status_code, response.json()) == (404, {"detail": "Not Found"})


def test_connector_listing_and_get(http: httpx.Client) -> None:
    listed = [ConnectorRead.model_validate(data) for data in http.get("/connectors").json()]
    assert [model.name for model in listed] == ["imap", "shared-drive", "wiki"]
    assert connector(http, "shared-drive").editable is True
    # The name is one decoded path segment: an encoded slash does not split it.
    response = http.get("/connectors/a%2Fb%3Fc")
    assert (response.status_code, response.json()) == (404, {"detail": "Connector 'a/b?c' not found"})


def test_install_from_pypi_records_the_package(http: httpx.Client) -> None:
    response = http.post(
        "/connectors/install/pypi",
        params={"package_name": "Lumaro_Connector.Demo", "version": "2.1.0", "index_url": "https://index.test/simple"},
    )
    assert response.status_code == 204
    model = connector(http, "demo")
    assert (model.package_name, model.version, model.source, model.index_url) == (
        "Lumaro_Connector.Demo",
        "2.1.0",
        "pypi",
        "https://index.test/simple",
    )
    again = http.post("/connectors/install/pypi", params={"package_name": "lumaro-connector-demo"})
    assert (again.status_code, again.json()["detail"]) == (409, "Connector 'demo' is already installed")


@pytest.mark.parametrize(
    ("params", "detail"),
    [
        ({}, "package_name is required"),
        ({"package_name": "bad name; rm -rf /"}, "not a valid package name"),
        ({"package_name": "ok", "version": "1.0 && true"}, "not a valid version"),
        ({"package_name": "ok", "index_url": "file:///etc/passwd"}, "index_url must be"),
        ({"package_name": "ok", "editable": "true"}, "unknown query parameter editable"),
    ],
)
def test_install_from_pypi_validates(http: httpx.Client, params: dict, detail: str) -> None:
    response = http.post("/connectors/install/pypi", params=params)
    assert response.status_code == 422
    assert detail in response.json()["detail"]


def test_local_installs_never_touch_the_path(http: httpx.Client, tmp_path, monkeypatch) -> None:
    def forbidden(*args: object, **kwargs: object) -> None:
        raise AssertionError("the service started a process")

    monkeypatch.setattr(subprocess, "Popen", forbidden)
    editable = tmp_path / "missing" / "editable-connector"
    registered = tmp_path / "registered_connector"

    response = http.post("/connectors/install/local", params={"package_path": str(editable), "editable": "true"})
    assert response.status_code == 204
    model = connector(http, "editable-connector")
    assert (model.source, model.editable, model.package_path) == ("local", True, str(editable))

    assert http.post("/connectors/install/local", params={"package_path": "/srv/plain"}).status_code == 204
    assert connector(http, "plain").editable is False

    response = http.post("/connectors", json={"package_path": str(registered)})
    assert response.status_code == 201
    created = ConnectorRead.model_validate(response.json())
    assert (created.name, created.package_path, created.source) == ("registered-connector", str(registered), "local")
    assert connector(http, "registered-connector") == created

    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("path", "kwargs", "detail"),
    [
        ("/connectors/install/local", {"params": {"package_path": ""}}, "non-empty"),
        ("/connectors/install/local", {"params": {"package_path": "/a\nb"}}, "control characters"),
        ("/connectors/install/local", {"params": {"package_path": "/x", "editable": "maybe"}}, "true or false"),
        ("/connectors/install/local", {"params": {"package_path": "/"}}, "cannot derive a connector name"),
        ("/connectors", {"json": {"path": "/x"}}, 'the key "package_path"'),
        ("/connectors", {"json": {"package_path": 3}}, "non-empty string"),
    ],
)
def test_local_installs_validate(http: httpx.Client, path: str, kwargs: dict, detail: str) -> None:
    response = http.post(path, **kwargs)
    assert response.status_code == 422
    assert detail in response.json()["detail"]


def test_updates_change_the_recorded_connector(http: httpx.Client) -> None:
    response = http.post(
        "/connectors/update/pypi", params={"package_name": "lumaro_connector_wiki", "index_url": "https://i.test/"}
    )
    assert response.status_code == 204
    wiki = connector(http, "wiki")
    assert (wiki.version, wiki.index_url) == ("1.4.3", "https://i.test/")
    assert wiki.updated_at is not None

    assert (
        http.post(
            "/connectors/update/local", params={"package_path": "/opt/lumaro/connectors/shared-drive"}
        ).status_code
        == 204
    )
    assert connector(http, "shared-drive").updated_at is not None

    for path, params in (
        ("/connectors/update/pypi", {"package_name": "not-installed"}),
        ("/connectors/update/pypi", {"package_name": "lumaro-connector-shared-drive"}),  # a local one
        ("/connectors/update/local", {"package_path": "/nowhere"}),
    ):
        assert http.post(path, params=params).status_code == 404
    assert http.post("/connectors/update/pypi", params={"package_name": "x", "version": "1"}).status_code == 422


def test_delete_removes_the_item(http: httpx.Client) -> None:
    assert http.delete("/items/3").status_code == 204
    assert http.get("/items/3").status_code == 404
    assert 3 not in [data["id"] for data in http.get("/items", params={"source_id": 1}).json()]
    response = http.delete("/items/3")
    assert (response.status_code, response.json()) == (404, {"detail": "Sync item 3 not found"})


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=lambda endpoint: endpoint.name)
def test_the_service_has_a_route_for_every_request_of_the_endpoints(endpoint) -> None:
    path = endpoint.path("v1", endpoint.valid_values(None))
    assert path.startswith(API_PREFIX + "/")
    segments = [unquote(segment) for segment in path[len(API_PREFIX) + 1 :].split("/")]
    routed = [method for method, pattern, _ in ROUTES if _match(pattern, segments) is not None]
    assert endpoint.method.upper() in routed, (
        f"{endpoint.name}: the stand-in service has no route for {endpoint.request}; "
        "write its action into ROUTES of src/lumaro_sdk/local_service.py"
    )


def test_uninstall_removes_the_connector(http: httpx.Client) -> None:
    assert http.delete("/connectors/imap").status_code == 204
    assert http.get("/connectors/imap").status_code == 404
    assert [data["name"] for data in http.get("/connectors").json()] == ["shared-drive", "wiki"]
    response = http.delete("/connectors/imap")
    assert (response.status_code, response.json()) == (404, {"detail": "Connector 'imap' not found"})


def test_token_is_required_when_configured(token_service: LocalSyncService) -> None:  # noqa: F811
    url = token_service.base_url + API + "/connectors"
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": TOKEN}):
        response = httpx.get(url, headers=headers)
        assert (response.status_code, response.json()) == (401, {"detail": "Not authenticated"})
        assert response.headers["www-authenticate"] == "Bearer"
    assert httpx.get(url, headers={"Authorization": f"Bearer {TOKEN}"}).status_code == 200


def test_oversized_body_is_refused(http: httpx.Client) -> None:
    response = http.post("/items/1/report-error", json={"message": "x" * MAX_BODY_BYTES})
    assert response.status_code == 413


def test_lifecycle_binds_loopback_and_stops() -> None:
    local = LocalSyncService()
    with pytest.raises(RuntimeError, match="not started"):
        _ = local.base_url
    with local:
        base_url = local.base_url
        assert base_url.startswith("http://127.0.0.1:")
        assert httpx.get(base_url + API + "/connectors").status_code == 200
        with pytest.raises(RuntimeError, match="already started"):
            local.start()
    with pytest.raises(httpx.ConnectError):
        httpx.get(base_url + API + "/connectors")


# `python -m lumaro_sdk.local_service`, except that Ctrl-C is Python's own even when
# this run was started with SIGINT ignored (a background job of a shell without
# job control, as CI may start it), which Python would otherwise pass on.
FOREGROUND = (
    "import runpy, signal; signal.signal(signal.SIGINT, signal.default_int_handler); "
    "runpy.run_module('lumaro_sdk.local_service', run_name='__main__', alter_sys=True)"
)


def test_runs_in_the_foreground_until_interrupted() -> None:
    process = subprocess.Popen(
        [sys.executable, "-c", FOREGROUND, "--port", "0", "--quiet"],
        env=package_env(),
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout is not None
        line = process.stdout.readline()
        assert line.startswith("Local sync service at http://127.0.0.1:"), line
        base_url = line.split()[4].removesuffix(API + "/")
        assert httpx.get(base_url + API + "/items/1", timeout=5).json()["id"] == 1
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=10) == 0
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
