"""LumaroHTTPClient against a hostile service: its secrets kept, one error family, a deadline, a size limit.

The service is a loopback socket server of these tests' own that answers with
raw bytes, as slowly or as badly as a test asks, for a bounded time and
number of connections.
"""

from __future__ import annotations

import base64
import gzip
import io
import logging
import socket
import threading
import time
import traceback
import tracemalloc
import warnings
import zlib
from collections.abc import Callable, Iterator
from pathlib import Path

import httpx
import pytest
from standin_helpers import TOKEN, closed_port

import lumaro_sdk
from lumaro_sdk._client.client import (
    LumaroAPIError,
    LumaroDecodeError,
    LumaroError,
    LumaroHTTPClient,
    LumaroTransportError,
)

PASSWORD = "pw-Q8z1-SECRET"
BASIC = base64.b64encode(f"user:{PASSWORD}".encode()).decode()
SECRETS = (TOKEN, PASSWORD, BASIC)
MiB = 1024 * 1024


class Hostile:
    """A loopback service that answers each connection with ``answer(service, connection)``.

    It serves at most ``connections`` connections, for ``within`` seconds at
    most; each request's head is kept in ``requests``, and ``sent`` counts
    what went out. Leaving the ``with`` block stops it and closes its sockets.
    """

    def __init__(self, answer: Callable[[Hostile, socket.socket], None], connections: int = 1, within: float = 15):
        self.answer = answer
        self.requests: list[bytes] = []
        self.sent = 0
        self.stopping = threading.Event()
        self._listener = socket.create_server(("127.0.0.1", 0))
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._serve, args=(connections, time.monotonic() + within))

    def __enter__(self) -> Hostile:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.stopping.set()
        self._thread.join(10)
        self._listener.close()
        assert not self._thread.is_alive()

    def _serve(self, connections: int, until: float) -> None:
        while connections and time.monotonic() < until and not self.stopping.is_set():
            try:
                connection, _ = self._listener.accept()
            except TimeoutError:
                continue
            connections -= 1
            with connection:
                connection.settimeout(max(0.1, until - time.monotonic()))
                try:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        received = connection.recv(65536)
                        if not received:
                            break
                        head += received
                    self.requests.append(head)
                    self.answer(self, connection)
                except OSError:  # the client went away
                    pass

    def send(self, connection: socket.socket, data: bytes) -> None:
        connection.sendall(data)
        self.sent += len(data)

    def drip(self, connection: socket.socket, data: bytes, every: float = 0.25) -> None:
        for index in range(len(data)):
            if self.stopping.wait(every):
                return
            self.send(connection, data[index : index + 1])


def head(status: str = "200 OK", length: int | None = None, **headers: str) -> bytes:
    lines = [f"HTTP/1.1 {status}"] + [f"{name.replace('_', '-')}: {value}" for name, value in headers.items()]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def replying(data: bytes) -> Callable[[Hostile, socket.socket], None]:
    return lambda service, connection: service.send(connection, data)


def json_reply(body: bytes = b"[]", status: str = "200 OK") -> bytes:
    return head(status, len(body), Content_Type="application/json") + body


# ---------------------------------------------------------------------------
# Secrets: in requests, log records, error texts and the frames error reporters show


PACKAGE = str(Path(lumaro_sdk.__file__).parent)


def package_locals(error: BaseException) -> str:
    """The locals of the package's frames that ``error`` and the exceptions chained to it passed, by their repr."""
    shown = []
    chained: BaseException | None = error
    while chained is not None:
        for frame, _ in traceback.walk_tb(chained.__traceback__):
            if frame.f_code.co_filename.startswith(PACKAGE):
                shown += [f"{name} = {value!r}" for name, value in frame.f_locals.items()]
        chained = chained.__cause__ or chained.__context__
    return "\n".join(shown)


def reported(error: BaseException) -> str:
    """What error reporters that show locals print of the frames past the test's own (which are the caller's).

    rich's traceback, and the locals of the package's frames.
    (``traceback.TracebackException(capture_locals=True)`` fails on a chain
    that passes one of httpx's objects that fails in repr, half made.)
    """
    from rich.console import Console
    from rich.traceback import Traceback

    out = io.StringIO()
    rendered = Traceback.from_exception(type(error), error, error.__traceback__, show_locals=True, suppress=[__file__])
    Console(file=out, width=200).print(rendered)
    return out.getvalue() + package_locals(error)


def leaks(*texts: str) -> list[str]:
    return [secret for secret in SECRETS if any(secret in text for text in texts)]


def test_a_password_in_the_base_url_travels_apart_and_is_never_shown(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)  # every logger: httpx's and httpcore's too
    with Hostile(replying(json_reply()), connections=1) as service:
        with LumaroHTTPClient(service.url.replace("//", f"//user:{PASSWORD}@") + "/root") as client:
            assert client.get("/api/v1/sync/items", params={"query": "user data"}) == []
            shown = [repr(client), str(client), repr(vars(client)), client.base_url]
    (request,) = service.requests
    assert request.startswith(b"GET /root/api/v1/sync/items?query=user")
    assert f"\r\nAuthorization: Basic {BASIC}\r\n".encode() in request
    assert "HTTP Request: GET http://127.0.0.1:" in caplog.text  # httpx's own line, without the credentials

    port = closed_port()
    with LumaroHTTPClient(f"http://user:{PASSWORD}@127.0.0.1:{port}") as client:
        with pytest.raises(LumaroTransportError) as caught:
            client.get("/api/v1/sync/items", params={"query": "user data"})
    error = caught.value
    shown += [str(error), repr(error), *traceback.format_exception(error), reported(error), caplog.text]
    assert leaks(*shown) == []
    expected = f"LumaroHTTPClient(base_url='http://127.0.0.1:{port}', token=<none>, credentials=<hidden>, closed)"
    assert repr(client) == expected


@pytest.mark.parametrize(
    "base_url",
    [
        "http://user:pw@sync.test",
        "HTTPS://User:P%40ss%3Aword@Sync.Test:8443/root/",
        "http://user@sync.test",
        "http://:pw@sync.test",
        "http://us%C3%A9r:p%C3%A4ss@sync.test",
        "http://üser:päss w@sync.test",
        "http://a@b:c@sync.test",  # a raw "@": the user information runs to the last one
        "http://user:pw@[::1]:8765/x",
        "http://sync.test/p@th",  # "@" in the path is no user information
    ],
)
def test_the_credentials_are_what_httpx_reads_from_the_url(base_url: str) -> None:
    """Taken out of the base URL, the credentials go as httpx would send them from it; the URL it is given has none."""
    try:
        reference = httpx.URL(base_url)
    except httpx.InvalidURL:  # what older httpx makes of a raw "@" in the user information
        pytest.skip("this httpx does not read the URL")
    seen: list[httpx.Request] = []

    def record(request: httpx.Request) -> httpx.Response:
        seen.append(request)
        return httpx.Response(204)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with LumaroHTTPClient(base_url, transport=httpx.MockTransport(record)) as client:
            client.get("/api/v1/sync/items")
    with httpx.Client(transport=httpx.MockTransport(record)) as plain:
        plain.get(reference.join("api/v1/sync/items"))
    ours, httpx_own = seen
    assert ours.headers.get("authorization") == httpx_own.headers.get("authorization")
    assert not ours.url.userinfo and ours.url.copy_with(path="/") == httpx_own.url.copy_with(
        username=None, password=None, path="/"
    )


def test_a_token_and_a_password_together_are_refused() -> None:
    with pytest.raises(ValueError, match="^base_url has a user and password and a token is given") as caught:
        LumaroHTTPClient(f"https://user:{PASSWORD}@sync.test", TOKEN)
    assert leaks(str(caught.value), reported(caught.value)) == []
    # A base URL's user information without a user and a password carries nothing, and goes with a token.
    with LumaroHTTPClient("https://:@sync.test", TOKEN) as client:
        assert "credentials" not in repr(client)


@pytest.mark.parametrize(
    ("base_url", "token", "proxy"),
    [
        ("https://sync.test", TOKEN + "\n", None),  # a token read from a file with its line end
        ("https://sync.test", TOKEN, "bogus://proxy:1"),  # httpx.Client fails
        (f"https://user:{PASSWORD}@sync.test", None, "bogus://proxy:1"),
        (f"https://user:{PASSWORD}@[::1", None, None),  # the URL does not parse
    ],
    ids=["token-line-end", "bad-proxy", "bad-proxy-credentials", "bad-url-credentials"],
)
def test_a_constructor_that_fails_shows_no_secret(base_url, token, proxy, monkeypatch) -> None:
    if proxy:
        monkeypatch.setenv("HTTPS_PROXY", proxy)
    with pytest.raises(Exception) as caught:
        LumaroHTTPClient(base_url, token)
    error = caught.value
    frames = [frame for frame, _ in traceback.walk_tb(error.__traceback__) if frame.f_code.co_name == "__init__"]
    half_made = frames[0].f_locals["self"]
    assert repr(half_made).startswith("LumaroHTTPClient(base_url='https://")
    assert repr(half_made).endswith(", closed)") and half_made.closed
    assert leaks(str(error), reported(error)) == []
    passed = [frame.f_code.co_filename for frame, _ in traceback.walk_tb(error.__traceback__)]
    if error.__context__ is None and all(name == __file__ or name.startswith(PACKAGE) for name in passed):
        # No frame of httpx's (whose half-made objects fail in repr): the standard library's report works too.
        report = traceback.TracebackException.from_exception(error, capture_locals=True)
        (own,) = [frame.locals for frame in report.stack if frame.filename.startswith(PACKAGE)]
        assert own["self"] == repr(half_made) and leaks(*own.values()) == []


def test_the_token_is_out_of_sight_in_the_frames_of_a_failing_call(caplog: pytest.LogCaptureFixture) -> None:
    caplog.set_level(logging.DEBUG)
    port = closed_port()
    with LumaroHTTPClient(f"http://127.0.0.1:{port}", TOKEN) as client:
        with pytest.raises(LumaroTransportError) as caught:
            client.get("/api/v1/sync/items", params={"query": "user data"})
    shown = reported(caught.value)
    assert leaks(shown, caplog.text) == []
    # Query values are the caller's data, and may show in a report of a request.
    assert "query=user" in shown


# ---------------------------------------------------------------------------
# One error family


@pytest.mark.parametrize(
    ("answer", "raised", "cause"),
    [
        (head("302 Found", 0, Location="javascript:alert(1)"), LumaroTransportError, httpx.InvalidURL),
        (head("302 Found", 0, Location="http://[::1"), LumaroTransportError, httpx.RemoteProtocolError),
        (b"", LumaroTransportError, httpx.RemoteProtocolError),  # closed without an answer
        (b"HELLO\r\n\r\n", LumaroTransportError, httpx.RemoteProtocolError),
        (b"HTTP/1.1 200 OK\r\nno colon\r\n\r\n", LumaroTransportError, httpx.RemoteProtocolError),
        (head(length=10) + b"short", LumaroTransportError, httpx.RemoteProtocolError),
        (head(length=4, Content_Encoding="gzip") + b"junk", LumaroDecodeError, httpx.DecodingError),
        (json_reply(b"[1, 2"), LumaroDecodeError, ValueError),
        (json_reply(b"{}", status="999 What"), LumaroAPIError, None),
    ],
    ids=[
        "redirect-to-javascript", "redirect-to-no-url", "no-answer", "no-status-line", "bad-header",
        "short-body", "bad-gzip", "bad-json", "unknown-status",
    ],
)  # fmt: skip
def test_every_failure_of_a_hostile_answer_is_a_lumaro_error(answer: bytes, raised, cause) -> None:
    with Hostile(replying(answer)) as service, LumaroHTTPClient(service.url, timeout=5) as client:
        with pytest.raises(LumaroError) as caught:
            client.get("/api/v1/sync/items/1")
    assert type(caught.value) is raised
    assert isinstance(caught.value.__cause__, cause) if cause else caught.value.__cause__ is None


def test_every_exception_httpx_has_is_caught() -> None:
    """httpx raises its HTTPError family and a few exceptions beside it; each reaches the caller as a LumaroError."""
    beside = (httpx.InvalidURL, httpx.CookieConflict, httpx.StreamError)
    every = [value for value in vars(httpx).values() if isinstance(value, type) and issubclass(value, Exception)]
    assert [kind for kind in every if not issubclass(kind, (httpx.HTTPError, *beside))] == []

    outside = [kind for kind in every if not issubclass(kind, httpx.HTTPError) and kind not in beside]
    for kind in [*beside, *outside]:
        try:
            raising = kind("raised")
        except TypeError:  # the stream errors say what they say
            raising = kind()

        def fail(request: httpx.Request, raising: Exception = raising) -> httpx.Response:
            raise raising

        with LumaroHTTPClient("https://sync.test", transport=httpx.MockTransport(fail)) as client:
            with pytest.raises(LumaroTransportError) as caught:
                client.get("/api/v1/sync/items")
        assert caught.value.__cause__ is raising


def test_a_text_answer_in_a_charset_that_is_no_text_encoding_reads_as_utf8() -> None:
    body = "Bericht über 1".encode()
    answer = head(length=len(body), Content_Type="text/plain; charset=base64") + body
    with Hostile(replying(answer)) as service, LumaroHTTPClient(service.url) as client:
        assert client.get("/api/v1/sync/items/1/error-report") == "Bericht über 1"


# ---------------------------------------------------------------------------
# A deadline for the whole call


def dripping(before: bytes, dripped: bytes) -> Callable[[Hostile, socket.socket], None]:
    def answer(service: Hostile, connection: socket.socket) -> None:
        service.send(connection, before)
        service.drip(connection, dripped)

    return answer


DRIPS = {
    "status-line": (b"", json_reply(b"[" + b"1," * 20 + b"1]")),
    "headers": (b"HTTP/1.1 200 OK\r\n", json_reply(b"[1]").split(b"\r\n", 1)[1]),
    "body": (head(length=40, Content_Type="application/json"), b"[" + b"1," * 19 + b"1]"),
}


@pytest.mark.parametrize("where", DRIPS)
def test_the_timeout_bounds_the_whole_call(where: str) -> None:
    """A service that sends a byte every 0.25 s would hold each read for less than the timeout, and the call for 10 s."""
    with Hostile(dripping(*DRIPS[where])) as service, LumaroHTTPClient(service.url, timeout=1.0) as client:
        started = time.monotonic()
        with pytest.raises(LumaroTransportError, match=r"failed: ReadTimeout: timed out$"):
            client.get("/api/v1/sync/items")
        took = time.monotonic() - started
    assert 0.9 < took < 3.0


def test_phase_timeouts_bound_each_read_only() -> None:
    """An httpx.Timeout sets httpx's own limits of each phase: eight bytes 0.25 s apart take longer than 1 s."""
    body = b"[1,2,33]"
    with Hostile(dripping(head(length=len(body), Content_Type="application/json"), body)) as service:
        with LumaroHTTPClient(service.url, timeout=httpx.Timeout(1.0)) as client:
            started = time.monotonic()
            assert client.get("/api/v1/sync/items") == [1, 2, 33]
    assert time.monotonic() - started > 1.5


def test_the_timeout_bounds_a_call_through_a_proxy_from_the_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    with Hostile(dripping(*DRIPS["body"])) as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        with LumaroHTTPClient(f"http://127.0.0.1:{closed_port()}", timeout=1.0) as client:
            started = time.monotonic()
            with pytest.raises(LumaroTransportError, match="ReadTimeout"):
                client.get("/api/v1/sync/items")
            assert time.monotonic() - started < 3.0
    assert proxy.requests[0].startswith(b"GET http://127.0.0.1:")


# ---------------------------------------------------------------------------
# A size limit, as sent and as decoded


def gzipped_zeros(size: int) -> bytes:
    """A gzip body that inflates to ``size`` zero bytes (about a thousandth of that, sent)."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(MiB)
    return b"".join([*(packer.compress(zeros) for _ in range(size // MiB)), packer.flush()])


LISTING = b"[" + b"0," * 499 + b"0]"  # 1,001 bytes


@pytest.mark.parametrize(
    ("body", "headers", "limit"),
    [
        (LISTING, {}, 1001),
        (LISTING, {}, 1000),
        (gzip.compress(LISTING), {"Content_Encoding": "gzip"}, 1001),
        (gzip.compress(LISTING), {"Content_Encoding": "gzip"}, 1000),  # under the limit as sent, past it decoded
    ],
    ids=["at-the-limit", "past-it", "gzip-at-the-limit", "gzip-inflates-past-it"],
)
def test_the_body_is_limited_as_sent_and_as_decoded(body: bytes, headers: dict[str, str], limit: int) -> None:
    answer = head(length=len(body), Content_Type="application/json", **headers) + body
    with Hostile(replying(answer)) as service, LumaroHTTPClient(service.url, max_body_size=limit) as client:
        if limit == len(LISTING):
            assert len(client.get("/api/v1/sync/items")) == 500
            return
        with pytest.raises(LumaroTransportError) as caught:
            client.get("/api/v1/sync/items")
    assert caught.value.reason == "the response body is longer than the client's max_body_size, 1,000 bytes"


def streaming(answer_head: bytes, body: bytes | Callable[[], Iterator[bytes]]) -> Callable[..., None]:
    def answer(service: Hostile, connection: socket.socket) -> None:
        service.send(connection, answer_head)
        for piece in body() if callable(body) else [body]:
            service.send(connection, piece)

    return answer


def test_a_long_body_is_stopped_as_it_comes_by_the_default_limit() -> None:
    length = 300 * MiB

    def zeros() -> Iterator[bytes]:
        for _ in range(length // MiB):
            yield bytes(MiB)

    answer = streaming(head(length=length, Content_Type="application/json"), zeros)
    with Hostile(answer) as service, LumaroHTTPClient(service.url) as client:
        with pytest.raises(LumaroTransportError, match="max_body_size, 67,108,864 bytes$"):
            client.get("/api/v1/sync/items")
    # What the service got out before the client stopped reading: the limit, and what the sockets hold.
    assert 64 * MiB < service.sent < 100 * MiB


def test_a_gzip_bomb_is_stopped_as_it_inflates() -> None:
    bomb = gzipped_zeros(400 * MiB)
    assert len(bomb) < 500_000
    answer = streaming(head(length=len(bomb), Content_Type="application/json", Content_Encoding="gzip"), bomb)
    with Hostile(answer) as service, LumaroHTTPClient(service.url, max_body_size=MiB) as client:
        tracemalloc.start()
        try:
            with pytest.raises(LumaroTransportError, match="max_body_size"):
                client.get("/api/v1/sync/items")
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
    # The limit and a piece (16 KiB as sent, inflated a thousandfold), far from 400 MiB.
    assert peak < 64 * MiB


def test_an_error_body_is_read_only_as_far_as_its_message_needs() -> None:
    length = 50 * MiB
    answer = streaming(head("500 Internal Server Error", length, Content_Type="text/plain"), b"x" * length)
    with Hostile(answer) as service, LumaroHTTPClient(service.url) as client:
        with pytest.raises(LumaroAPIError) as caught:
            client.get("/api/v1/sync/items")
    assert caught.value.message == "x" * 1000 + "..."
    assert service.sent < 20 * MiB


# ---------------------------------------------------------------------------
# Proxies from the environment, and plain http


def test_proxies_come_from_the_environment_unless_trust_env_is_false(monkeypatch: pytest.MonkeyPatch) -> None:
    port = closed_port()
    with Hostile(replying(json_reply()), connections=2) as proxy:
        monkeypatch.setenv("HTTP_PROXY", proxy.url)
        with LumaroHTTPClient(f"http://127.0.0.1:{port}", TOKEN) as client:
            assert client.get("/api/v1/sync/items") == []
        with LumaroHTTPClient(f"http://127.0.0.1:{port}", TOKEN, trust_env=False) as client:
            with pytest.raises(LumaroTransportError, match="ConnectError"):
                client.get("/api/v1/sync/items")
    (request,) = proxy.requests
    # The proxy is sent the whole request, the token with it.
    assert request.startswith(f"GET http://127.0.0.1:{port}/api/v1/sync/items HTTP/1.1\r\n".encode())
    assert f"\r\nAuthorization: Bearer {TOKEN}\r\n".encode() in request


@pytest.mark.parametrize(
    ("base_url", "token", "warned"),
    [
        ("http://sync.example", TOKEN, "the token is sent to sync.example over plain http"),
        (f"http://user:{PASSWORD}@10.0.0.7:8765", None, "the password is sent to 10.0.0.7 over plain http"),
        ("https://sync.example", TOKEN, None),
        ("http://sync.example", None, None),
        ("http://127.0.0.1:8765", TOKEN, None),
        ("http://127.8.9.10:8765", TOKEN, None),
        ("http://localhost:8765", TOKEN, None),
        ("http://[::1]:8765", TOKEN, None),
    ],
    ids=["token", "password", "https", "no-token", "loopback", "loopback-net", "localhost", "ipv6-loopback"],
)
def test_a_secret_sent_over_plain_http_warns_once(base_url: str, token: str | None, warned: str | None) -> None:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        client = LumaroHTTPClient(base_url, token, transport=httpx.MockTransport(lambda request: httpx.Response(204)))
        for _ in range(3):
            client.get("/api/v1/sync/items")
        client.close()
    expected = [f"{warned}, readable on the way: use https"] if warned else []
    assert [str(warning.message) for warning in caught] == expected
    assert all(warning.filename == __file__ for warning in caught)
    assert leaks(*(str(warning.message) for warning in caught)) == []


def test_a_failing_write_leaves_no_request_in_the_frames_of_the_package() -> None:
    """What a connection writes is the request's head, the authorization in it."""
    import httpcore

    from lumaro_sdk._client.deadline import Deadline, hold_to_deadline

    class Broken:
        def connect_tcp(self, host: str, port: int, timeout: float | None = None, **options: object) -> Broken:
            return self

        def write(self, buffer: bytes, timeout: float | None = None) -> None:
            raise httpcore.WriteTimeout("timed out")

        def close(self) -> None:
            pass

        def get_extra_info(self, info: str) -> None:
            return None

    client = LumaroHTTPClient("http://127.0.0.1:8765", TOKEN)
    client._http._transport._pool._network_backend = Broken()  # what the pool connects through
    hold_to_deadline(client._http, Deadline(), default_transport=True)
    with client, pytest.raises(LumaroTransportError, match="WriteTimeout: timed out") as caught:
        client.get("/api/v1/sync/items")
    assert leaks(package_locals(caught.value)) == []
