"""LumaroHTTPClient: wire form, decoding, error mapping and keeping the token secret."""

from __future__ import annotations

import json
import logging
import traceback
from collections.abc import Callable

import httpx
import pytest
from standin_helpers import TOKEN, closed_port, service, token_service  # noqa: F401

from lumaro_sdk._client.client import (
    LumaroAPIError,
    LumaroDecodeError,
    LumaroError,
    LumaroHTTPClient,
    LumaroTransportError,
)
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey


def mock_client(
    handler: Callable[[httpx.Request], httpx.Response],
    token: str | None = TOKEN,
    base_url: str = "http://sync.test/root",
) -> tuple[LumaroHTTPClient, list[httpx.Request]]:
    seen: list[httpx.Request] = []

    def record(request: httpx.Request) -> httpx.Response:
        request.read()
        seen.append(request)
        return handler(request)

    return LumaroHTTPClient(base_url, token, transport=httpx.MockTransport(record)), seen


def answer(status: int = 200, **kwargs: object) -> Callable[[httpx.Request], httpx.Response]:
    return lambda request: httpx.Response(status, **kwargs)


def test_query_values_take_their_wire_form_in_mapping_order() -> None:
    client, seen = mock_client(answer(json=[]))
    params = {
        "source_id": 7,
        "offset": 0,
        "limit": 100,
        "is_synchronized": False,
        "has_priority": True,
        "scope_identifier": "",
        "order_by": SyncItemSortKey.CREATED_AT.value,
        "order_direction": OrderDirection.DESC,
        "skipped": None,
        "query": "a b&c/é",
    }
    assert client.get("/api/v1/sync/items", params=params) == []
    (request,) = seen
    assert request.method == "GET"
    assert request.url.path == "/root/api/v1/sync/items"
    assert request.url.params.multi_items() == [
        ("source_id", "7"),
        ("offset", "0"),
        ("limit", "100"),
        ("is_synchronized", "false"),
        ("has_priority", "true"),
        ("scope_identifier", ""),
        ("order_by", "created_at"),
        ("order_direction", "desc"),
        ("query", "a b&c/é"),
    ]
    assert request.headers["authorization"] == f"Bearer {TOKEN}"
    assert request.headers["accept"] == "application/json"


def test_json_body_and_methods_reach_the_service() -> None:
    client, seen = mock_client(answer(204))
    assert client.post("/api/v1/sync/items/7/report-error", json={"message": "broken ü"}) is None
    assert client.patch("/api/v1/sync/items/7/reset") is None
    assert client.delete("/api/v1/sync/connectors/my%2Fname") is None
    post, patch, delete = seen
    assert (post.method, post.headers["content-type"]) == ("POST", "application/json")
    assert json.loads(post.content) == {"message": "broken ü"}
    assert (patch.method, patch.content, patch.url.query) == ("PATCH", b"", b"")
    # An encoded segment stays one segment.
    assert (delete.method, delete.url.raw_path) == ("DELETE", b"/root/api/v1/sync/connectors/my%2Fname")


@pytest.mark.parametrize(
    ("response", "expected"),
    [
        (httpx.Response(200, json=[{"id": 1}]), [{"id": 1}]),
        (
            httpx.Response(200, content=b'{"a": 1}', headers={"content-type": "application/json; charset=utf-8"}),
            {"a": 1},
        ),
        (httpx.Response(200, content=b'{"a": 2}', headers={"content-type": "application/vnd.lumaro+json"}), {"a": 2}),
        (httpx.Response(200, text="Report\nline two\n"), "Report\nline two\n"),
        (
            httpx.Response(200, content="text ä".encode(), headers={"content-type": "text/plain; charset=utf-8"}),
            "text ä",
        ),
        (httpx.Response(200, json="a json string"), "a json string"),
        (httpx.Response(204), None),
        (httpx.Response(200, content=b"", headers={"content-type": "application/json"}), None),
        (httpx.Response(201, json={"name": "x"}), {"name": "x"}),
    ],
    ids=["list", "json-charset", "vendor-json", "text", "text-utf8", "json-string", "204", "empty-200", "201"],
)
def test_response_decoding(response: httpx.Response, expected: object) -> None:
    client, _ = mock_client(lambda request: response)
    assert client.get("/api/v1/sync/anything") == expected


@pytest.mark.parametrize(
    ("response", "status", "message"),
    [
        (httpx.Response(404, json={"detail": "Sync item 9 not found"}), 404, "Sync item 9 not found"),
        (httpx.Response(422, json={"detail": [{"loc": ["query", "limit"]}]}), 422, '[{"loc": ["query", "limit"]}]'),
        (httpx.Response(500, json={"message": "database down"}), 500, "database down"),
        (httpx.Response(409, text='{"detail": "exists"}'), 409, "exists"),
        (httpx.Response(503, text="  Service Unavailable: maintenance \n"), 503, "Service Unavailable: maintenance"),
        (httpx.Response(401), 401, "Unauthorized"),
        (httpx.Response(400, json={"other": 1}), 400, '{"other":1}'),
        (httpx.Response(302, headers={"location": "/elsewhere"}), 302, "Found"),
    ],
    ids=["detail", "detail-list", "message", "json-as-text", "text", "empty", "other-json", "redirect"],
)
def test_error_statuses_raise_api_error_with_the_service_message(
    response: httpx.Response, status: int, message: str
) -> None:
    client, _ = mock_client(lambda request: response)
    with pytest.raises(LumaroAPIError) as caught:
        client.post("/api/v1/sync/connectors", json={"package_path": "/p"})
    error = caught.value
    assert isinstance(error, LumaroError)
    assert (error.status_code, error.method, error.path, error.message) == (
        status,
        "POST",
        "/api/v1/sync/connectors",
        message,
    )
    assert str(error) == f"POST /api/v1/sync/connectors returned HTTP {status}: {message}"


def test_undecodable_json_raises() -> None:
    client, _ = mock_client(answer(content=b"{not json", headers={"content-type": "application/json"}))
    with pytest.raises(LumaroDecodeError, match="does not decode"):
        client.get("/api/v1/sync/items/1")


def test_transport_failures_raise_transport_error() -> None:
    def refuse(request: httpx.Request) -> httpx.Response:
        raise httpx.ReadTimeout("timed out", request=request)

    client, _ = mock_client(refuse)
    with pytest.raises(LumaroTransportError, match=r"GET /api/v1/sync/items failed: ReadTimeout: timed out"):
        client.get("/api/v1/sync/items")
    with LumaroHTTPClient(f"http://127.0.0.1:{closed_port()}", TOKEN, timeout=2) as real:
        with pytest.raises(LumaroTransportError) as caught:
            real.get("/api/v1/sync/connectors")
    assert isinstance(caught.value, LumaroError)
    assert (caught.value.method, caught.value.path) == ("GET", "/api/v1/sync/connectors")


@pytest.mark.parametrize(
    "path", ["api/v1/sync/items", "http://elsewhere.test/api/v1/sync/items", "//elsewhere.test/api"]
)
def test_paths_that_could_leave_the_service_are_refused(path: str) -> None:
    client, seen = mock_client(answer(json=[]))
    with pytest.raises(ValueError, match="must start with a single '/'"):
        client.get(path)
    assert seen == []


def test_unsupported_query_value_is_refused_before_sending() -> None:
    client, seen = mock_client(answer(json=[]))
    with pytest.raises(TypeError, match="query parameter 'ids'"):
        client.get("/api/v1/sync/items", params={"ids": [1, 2]})
    assert seen == []


def test_closed_client_refuses_requests() -> None:
    client, seen = mock_client(answer(json=[]))
    with client as entered:
        assert entered is client
    assert client.closed
    with pytest.raises(LumaroError, match="closed"):
        client.get("/api/v1/sync/items")
    assert "closed" in repr(client) and seen == []


def test_the_token_is_never_shown(caplog: pytest.LogCaptureFixture, token_service) -> None:  # noqa: F811
    caplog.set_level(logging.DEBUG)

    def echo_token(request: httpx.Request) -> httpx.Response:
        if request.url.path.endswith("/boom"):
            raise httpx.ConnectError(f"refused for {request.headers['authorization']}", request=request)
        return httpx.Response(403, json={"detail": f"token {TOKEN} lacks a scope"})

    mocked, _ = mock_client(echo_token)
    errors: list[BaseException] = []
    for path in ("/api/v1/sync/items", "/api/v1/sync/boom"):
        with pytest.raises(LumaroError) as caught:
            mocked.get(path)
        errors.append(caught.value)
    assert "***" in errors[0].message

    with LumaroHTTPClient(token_service.base_url, TOKEN) as real:
        assert real.get("/api/v1/sync/connectors")
        with pytest.raises(LumaroAPIError):
            real.get("/api/v1/sync/items/999")
        shown = [repr(real), str(real), repr(vars(real)), repr(real._http.headers)]
    shown += [repr(mocked), str(mocked), caplog.text]
    for error in errors:
        shown += [str(error), repr(error), *traceback.format_exception(error), repr(vars(error))]
    assert caplog.records, "the requests were logged"
    leaks = [text for text in shown if TOKEN in text]
    assert leaks == []
    assert "base_url='http://sync.test/root'" in repr(mocked)


def test_against_the_local_service_over_http(token_service) -> None:  # noqa: F811
    with LumaroHTTPClient(token_service.base_url + "/", TOKEN) as client:
        listed = client.get("/api/v1/sync/items", params={"source_id": 1, "is_synchronized": True, "limit": 2})
        assert [item["id"] for item in listed] == [1, 3]
        assert client.patch("/api/v1/sync/items/3/reset") is None
        report = client.get("/api/v1/sync/items/3/error-report", params={"message": "see & fix"})
        assert isinstance(report, str) and "see & fix" in report
    with LumaroHTTPClient(token_service.base_url) as anonymous:
        with pytest.raises(LumaroAPIError) as caught:
            anonymous.get("/api/v1/sync/connectors")
    assert (caught.value.status_code, caught.value.message) == (401, "Not authenticated")


def test_base_url_must_be_absolute_http() -> None:
    for bad in ("127.0.0.1:8000", "ftp://host/", "/relative"):
        with pytest.raises(ValueError, match="base_url"):
            LumaroHTTPClient(bad)
