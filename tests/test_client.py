"""LumaroHTTPClient: wire form, decoding, error mapping and keeping the token secret."""

from __future__ import annotations

import json
import logging
import traceback
import warnings
from collections.abc import Callable

import httpx
import pytest
from standin_helpers import TOKEN, closed_port, service, token_service  # noqa: F401

from lumaro_sdk._client.client import (
    LumaroAPIError,
    LumaroDecodeError,
    LumaroError,
    LumaroHTTPClient,
    LumaroRequestError,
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

    with warnings.catch_warnings():
        # Nothing leaves the process: the warning of a token sent over plain http does not apply.
        warnings.filterwarnings("ignore", "the (token|password) is sent to .* over plain http")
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
        (
            httpx.Response(400, content=b'{"other": 1}', headers={"content-type": "application/json"}),
            400,
            '{"other": 1}',
        ),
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
    assert (error.status_code, error.method, error.path, error.url, error.message) == (
        status,
        "POST",
        "/api/v1/sync/connectors",
        "http://sync.test:80/root/api/v1/sync/connectors",
        message,
    )
    # A 401's text says which of the client's settings to look at (this client sends a token).
    hint = " (the service refused the client's token)" if status == 401 else ""
    assert str(error) == f"POST http://sync.test:80/root/api/v1/sync/connectors returned HTTP {status}: {message}{hint}"


def json_answer(content: bytes, **headers: str) -> Callable[[httpx.Request], httpx.Response]:
    """A JSON response whose body is read (and decoded) only when the client reads it."""
    headers = {"content-type": "application/json", **{key.replace("_", "-"): v for key, v in headers.items()}}
    return lambda request: httpx.Response(200, headers=headers, stream=httpx.ByteStream(content))


@pytest.mark.parametrize(
    ("handler", "cause"),
    [
        (json_answer(b"{not json"), ValueError),
        (json_answer(b'["\xff"]'), ValueError),
        (json_answer(b"[" * 10**6 + b"]" * 10**6), RecursionError),  # deeper than the decoder goes on any version
        (json_answer(b"not gzip", content_encoding="gzip"), httpx.DecodingError),
    ],
    ids=["not-json", "not-utf8", "too-deep", "bad-gzip"],
)
def test_undecodable_responses_raise_decode_error(handler, cause: type[BaseException]) -> None:
    client, _ = mock_client(handler)
    with pytest.raises(
        LumaroDecodeError, match=r"^GET http://sync\.test:80/root/api/v1/sync/items/1: the .* does not decode"
    ) as caught:
        client.get("/api/v1/sync/items/1")
    assert isinstance(caught.value.__cause__, cause)


def test_an_error_answer_nested_too_deeply_keeps_its_text() -> None:
    body = "[" * 10**6 + "]" * 10**6
    client, _ = mock_client(answer(500, content=body.encode(), headers={"content-type": "application/json"}))
    with pytest.raises(LumaroAPIError) as caught:
        client.get("/api/v1/sync/items/1")
    assert caught.value.message == body[:1000] + "..."


def test_transport_failures_raise_transport_error() -> None:
    def refuse(request: httpx.Request) -> httpx.Response:
        raise httpx.ReadTimeout("timed out", request=request)

    client, _ = mock_client(refuse)
    with pytest.raises(LumaroTransportError) as caught:
        client.get("/api/v1/sync/items", params={"query": "not shown"})
    assert str(caught.value) == "GET http://sync.test:80/root/api/v1/sync/items failed: ReadTimeout: timed out"
    assert isinstance(caught.value.__cause__, httpx.ReadTimeout)
    port = closed_port()
    with LumaroHTTPClient(f"http://127.0.0.1:{port}", TOKEN, timeout=2) as real:
        with pytest.raises(LumaroTransportError) as caught:
            real.get("/api/v1/sync/connectors")
    assert isinstance(caught.value, LumaroError)
    assert isinstance(caught.value.__cause__, httpx.ConnectError)
    error = caught.value
    assert (error.method, error.path) == ("GET", "/api/v1/sync/connectors")
    assert str(error).startswith(f"GET http://127.0.0.1:{port}/api/v1/sync/connectors failed: ConnectError: ")


# What an error names: scheme, host and port (written out), the base URL's
# path and the request's, as sent; never the credentials or the query.
@pytest.mark.parametrize(
    ("base_url", "shown"),
    [
        ("http://sync.test", "http://sync.test:80/api/v1/sync/items/1"),
        ("https://Sync.Test/", "https://sync.test:443/api/v1/sync/items/1"),
        ("http://sync.test:8765/api/v1", "http://sync.test:8765/api/v1/api/v1/sync/items/1"),
        ("https://user:pass%40word@sync.test:8443/base/", "https://sync.test:8443/base/api/v1/sync/items/1"),
        ("http://[::1]:8765", "http://[::1]:8765/api/v1/sync/items/1"),
    ],
    ids=["default-http-port", "default-https-port", "base-path", "credentials", "ipv6"],
)
def test_errors_name_the_whole_url(base_url: str, shown: str) -> None:
    def refuse(request: httpx.Request) -> httpx.Response:
        raise httpx.ConnectError("refused", request=request)

    outcomes = [
        (lambda request: httpx.Response(404, json={"detail": "gone"}), f"GET {shown} returned HTTP 404: gone"),
        (refuse, f"GET {shown} failed: ConnectError: refused"),
    ]
    for handler, text in outcomes:
        client, _ = mock_client(handler, token=None, base_url=base_url)
        with pytest.raises(LumaroError) as caught:
            client.get("/api/v1/sync/items/1", params={"limit": 5})
        assert (str(caught.value), caught.value.url) == (text, shown)
    client.close()
    with pytest.raises(LumaroRequestError) as caught:
        client.get("/api/v1/sync/items/1")
    assert str(caught.value) == f"GET {shown}: the request cannot be made: the client is closed"
    # A path the client cannot send is shown with its unprintable characters escaped.
    client, _ = mock_client(answer(json=[]), token=None, base_url=base_url)
    with pytest.raises(LumaroRequestError) as caught:
        client.get("/api/v1/sync/items/\ud800\n")
    assert str(caught.value).startswith(f"GET {shown.removesuffix('1')}\\ud800\\n: the request cannot be made: ")


LONG = "a" * 70_000


@pytest.mark.parametrize(
    ("path", "params", "body", "cause", "reason"),
    [
        ("api/v1/sync/items", None, None, None, "the path must start with a single '/'"),
        ("http://elsewhere.test/api/v1/sync/items", None, None, None, "the path must start with a single '/'"),
        ("//elsewhere.test/api", None, None, None, "the path must start with a single '/'"),
        ("/api/v1/sync/connectors/" + LONG, None, None, httpx.InvalidURL, "InvalidURL: URL too long"),
        ("/api/v1/sync/items", {"query": LONG}, None, httpx.InvalidURL, "InvalidURL: URL component 'query' too long"),
        ("/api/v1/sync/items/1\n", None, None, httpx.InvalidURL, "InvalidURL: Invalid non-printable ASCII character"),
        ("/api/v1/sync/items/\ud800", None, None, UnicodeEncodeError, "surrogates not allowed"),
        ("/api/v1/sync/items", {"query": "a\udc80"}, None, UnicodeEncodeError, "surrogates not allowed"),
        ("/api/v1/sync/items", {"ids": [1, 2]}, None, TypeError, "query parameter 'ids': unsupported value"),
        ("/api/v1/sync/items/1/report-error", None, {"message": "\ud800"}, UnicodeEncodeError, "surrogates"),
        ("/api/v1/sync/items/1/report-error", None, {"message": float("nan")}, ValueError, "not JSON compliant"),
        ("/api/v1/sync/items/1/report-error", None, {"message": {1}}, TypeError, "not JSON serializable"),
    ],
    ids=[
        "relative", "absolute", "network-path", "long-url", "long-query", "control-char", "surrogate-path",
        "surrogate-query", "query-list", "surrogate-body", "nan-body", "set-body",
    ],
)  # fmt: skip
def test_requests_that_cannot_be_made_raise_request_error(path, params, body, cause, reason) -> None:
    client, seen = mock_client(answer(json=[]))
    with pytest.raises(LumaroRequestError) as caught:
        client.post(path, params=params, json=body)
    error = caught.value
    assert isinstance(error, LumaroError)
    assert (error.method, error.path) == ("POST", path)
    shown = f"http://sync.test:80/root{path}" if path.startswith("/api") else path
    shown = "".join(char if char.isprintable() else ascii(char)[1:-1] for char in shown)
    assert reason in error.reason and str(error).startswith(f"POST {shown[:200]}")
    assert len(str(error)) < 1000
    assert type(error.__cause__) is cause if cause else error.__cause__ is None
    assert seen == []


def test_endpoint_calls_the_client_cannot_make_raise_request_error(items, connectors) -> None:
    client, seen = mock_client(answer(204))
    calls = [
        (lambda: connectors.connector_get(client, LONG), httpx.InvalidURL),
        (lambda: connectors.connector_uninstall(client, LONG), httpx.InvalidURL),
        (lambda: connectors.connector_install_from_local(client, "/srv/" + LONG), httpx.InvalidURL),
        (lambda: items.sync_item_report_error(client, 7, "disk \ud800 full"), UnicodeEncodeError),
        (lambda: items.sync_item_get_error_report(client, 7, "\udfff"), UnicodeEncodeError),
        (lambda: connectors.connector_install(client, "/srv/\udc80"), UnicodeEncodeError),
        (lambda: connectors.connector_update_from_pypi(client, "pkg", index_url="https://i.test/\ud800"), UnicodeEncodeError),
    ]  # fmt: skip
    for call, cause in calls:
        with pytest.raises(LumaroRequestError) as caught:
            call()
        assert type(caught.value.__cause__) is cause
    assert seen == []


def test_json_bodies_travel_as_utf8_text() -> None:
    client, seen = mock_client(answer(204))
    client.post("/api/v1/sync/items/7/report-error", json={"message": "Grüße, 日本 \U0001f600"})
    (request,) = seen
    assert request.headers["content-type"] == "application/json"
    assert request.content == '{"message":"Grüße, 日本 \U0001f600"}'.encode()
    assert request.headers["content-length"] == str(len(request.content))


def test_closed_client_refuses_requests() -> None:
    client, seen = mock_client(answer(json=[]))
    with client as entered:
        assert entered is client
    assert client.closed
    with pytest.raises(LumaroRequestError, match="closed"):
        client.get("/api/v1/sync/items")
    assert "closed" in repr(client) and seen == []


def test_the_token_is_never_shown(caplog: pytest.LogCaptureFixture, token_service) -> None:  # noqa: F811
    caplog.set_level(logging.DEBUG)

    def echo_token(request: httpx.Request) -> httpx.Response:
        if request.url.path.endswith("/boom"):
            raise httpx.ConnectError(f"refused for {request.headers['authorization']}", request=request)
        return httpx.Response(403, json={"detail": f"{request.headers['authorization']} lacks a scope"})

    mocked, _ = mock_client(echo_token)
    errors: list[BaseException] = []
    for path in ("/api/v1/sync/items", "/api/v1/sync/boom"):
        with pytest.raises(LumaroError) as caught:
            mocked.get(path)
        errors.append(caught.value)
    assert errors[0].message == "Bearer *** lacks a scope"
    # The transport error keeps its cause, with the token taken out there too.
    assert isinstance(errors[1].__cause__, httpx.ConnectError)
    assert str(errors[1].__cause__) == "refused for Bearer ***"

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


def test_credentials_of_the_base_url_are_never_shown() -> None:
    def echo(request: httpx.Request) -> httpx.Response:
        raise httpx.ConnectError(f"{request.url} with {request.headers['authorization']}", request=request)

    client, _ = mock_client(echo, token=None, base_url="http://user:pa%3Ass@sync.test/root")
    with pytest.raises(LumaroTransportError) as caught:
        client.get("/api/v1/sync/items")
    # The URL the HTTP library is given has no credentials: they travel in the header alone.
    expected = "http://sync.test/root/api/v1/sync/items with Basic ***"
    assert str(caught.value) == f"GET http://sync.test:80/root/api/v1/sync/items failed: ConnectError: {expected}"
    assert str(caught.value.__cause__) == expected and "user" not in repr(client)


@pytest.mark.parametrize("token", ["t", "Connection", "refused", "1"])
def test_redaction_leaves_text_that_merely_holds_the_token(token: str) -> None:
    with LumaroHTTPClient(f"http://127.0.0.1:{closed_port()}", token, timeout=2) as client:
        with pytest.raises(LumaroTransportError) as caught:
            client.get("/api/v1/sync/items")
    assert caught.value.reason == "ConnectError: [Errno 111] Connection refused"
    assert str(caught.value.__cause__) == "[Errno 111] Connection refused"

    # The token only where it is carried: after "Bearer", and not as the start of a longer value.
    client, _ = mock_client(
        answer(401, json={"detail": f"Bearer {token} expired; Bearer {token}x is other; {token}"}), token
    )
    with pytest.raises(LumaroAPIError) as caught:
        client.get("/api/v1/sync/items")
    assert caught.value.message == f"Bearer *** expired; Bearer {token}x is other; {token}"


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
    assert str(caught.value).endswith(
        "returned HTTP 401: Not authenticated (the client sent no token: LumaroHTTPClient(base_url, token=...))"
    )


def test_base_url_must_be_absolute_http() -> None:
    bad_urls = (
        "127.0.0.1:8765",
        "ftp://host/",
        "/relative",
        "http://[::1",
        "http://host/\n",
        8765,
        "http://host/?a=1",
        "http://host/#top",
    )
    for bad in bad_urls:
        with pytest.raises(ValueError, match="base_url"):
            LumaroHTTPClient(bad)  # type: ignore[arg-type]


@pytest.mark.parametrize("token", ["tök-en", "two words", "line\nbreak", "", "=abc", b"bytes"])
def test_token_must_be_a_bearer_token(token: object) -> None:
    with pytest.raises(ValueError, match="token must be a bearer token") as caught:
        LumaroHTTPClient("http://sync.test", token)  # type: ignore[arg-type]
    assert str(token) not in str(caught.value) or not token


# What a listing makes of a response of the wrong shape (the error table of docs/errors.md).
@pytest.mark.parametrize(
    ("response", "raised", "text"),
    [
        (httpx.Response(200, json={"id": 1}), "ValidationError", "input_value='id', input_type=str"),
        (httpx.Response(200, json={}), None, "[]"),
        (httpx.Response(200, json=None), "TypeError", "'NoneType' object is not iterable"),
        (httpx.Response(204), "TypeError", "'NoneType' object is not iterable"),
        (httpx.Response(200, json=5), "TypeError", "'int' object is not iterable"),
        (httpx.Response(200, text="oops"), "ValidationError", "input_value='o', input_type=str"),
    ],
    ids=["object", "empty-object", "null", "no-body", "number", "text"],
)
def test_wrong_shaped_listings(items, connectors, response: httpx.Response, raised: str | None, text: str) -> None:
    client, _ = mock_client(lambda request: response)
    for listing in (lambda: items.sync_item_list(client, 1), lambda: connectors.connector_list(client)):
        if raised is None:
            assert repr(listing()) == text
            continue
        with pytest.raises(Exception) as caught:
            listing()
        assert (type(caught.value).__name__, isinstance(caught.value, LumaroError)) == (raised, False)
        assert text in str(caught.value)
