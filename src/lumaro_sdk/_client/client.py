"""The HTTP client through which every endpoint function talks to the sync service.

``LumaroHTTPClient`` wraps a synchronous ``httpx.Client``: it joins request
paths to the base URL, sends the bearer token, turns query values and JSON
bodies into their wire form and decodes responses. Every failure of a request
is raised as a ``LumaroError`` subclass, with the exception that caused it (if
any) chained as its ``__cause__``. Each error names the request by its
method and whole URL (scheme, host, port and path, without the query).

The token and a base URL's password never appear in a repr, a log line (the
HTTP library's own included: it is never given them in a URL) or an error
text, chained ones included, and no frame of this module holds them in a
local that an error reporter would show: from the first line of the
constructor on they are kept in ``_Secret``, whose repr and str hide them.
"""

from __future__ import annotations

import base64
import ipaddress
import json as jsonlib
import logging
import re
import time
import warnings
from collections.abc import Iterator, Mapping
from enum import Enum
from typing import Any
from urllib.parse import unquote

import httpx

from lumaro_sdk import __version__
from lumaro_sdk._client.deadline import Deadline, hold_to_deadline

__all__ = [
    "LumaroAPIError",
    "LumaroDecodeError",
    "LumaroError",
    "LumaroHTTPClient",
    "LumaroRequestError",
    "LumaroTransportError",
]

logger = logging.getLogger("lumaro_sdk.client")

_MESSAGE_LIMIT = 1000
# An error answer is read this far: enough for a JSON document with the service's message.
_ERROR_BODY_LIMIT = 64 * 1024
_ENCODED_PIECE = 16 * 1024
_URL_SHOWN = 200
# RFC 6750's b64token: what a bearer token may hold, and all that a header line can carry safely.
_BEARER_TOKEN = re.compile(r"[A-Za-z0-9\-._~+/]+=*")
# A URL's scheme and its user information: what precedes the last "@" of the authority.
_USERINFO = re.compile(r"([A-Za-z][A-Za-z0-9+.\-]*://)([^/?#]*)@")
_SURROGATE = re.compile("[\ud800-\udfff]")
_DEFAULT_PORTS = {"http": 80, "https": 443}
# Everything httpx raises: its HTTPError family and the exceptions outside it.
_HTTPX_ERRORS = (httpx.HTTPError, httpx.InvalidURL, httpx.CookieConflict, httpx.StreamError)
# The ends of an HTTP 401's text: the client knows whether it sent a token.
_NO_TOKEN = "the client sent no token: LumaroHTTPClient(base_url, token=...)"
_TOKEN_REFUSED = "the service refused the client's token"


def _shown(url: str) -> str:
    return url if len(url) <= _URL_SHOWN else url[:_URL_SHOWN] + "..."


def _origin(url: httpx.URL) -> str:
    """Scheme, host and port of a URL, the port always written out; never its credentials."""
    host = f"[{url.host}]" if ":" in url.host else url.host
    return f"{url.scheme}://{host}:{url.port or _DEFAULT_PORTS[url.scheme]}"


def _printable(path: str) -> str:
    """``path`` with its unprintable characters (controls, lone surrogates) written as escapes."""
    if path.isprintable():
        return path
    return "".join(char if char.isprintable() else ascii(char)[1:-1] for char in path)


def _is_loopback(host: str) -> bool:
    try:
        return host == "localhost" or ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class LumaroError(Exception):
    """Base class of every failure of a request that the client reports.

    The failures of a call that happen outside the request are not among
    them: arguments that do not fit an endpoint's signature raise TypeError
    or ValueError before anything is sent, and an answer that does not fit
    an endpoint's result raises what the model class or the result test
    raises (``pydantic.ValidationError``, TypeError) after it was received.
    """


class LumaroRequestError(LumaroError):
    """The client could not make the request from what it was given; nothing was sent.

    A path that is not a single-'/' path, a closed client, a query value or JSON
    body that has no wire form (a lone surrogate has no UTF-8 form, a float NaN
    none in JSON), or a URL that the HTTP library refuses (too long, control
    characters). The exception that caused it, if any, is the ``__cause__``.
    """

    def __init__(self, method: str, path: str, reason: str, *, url: str | None = None) -> None:
        super().__init__(f"{method} {_shown(url or path)}: the request cannot be made: {reason}")
        self.method = method
        """The request's method: "GET", "POST", "PATCH" or "DELETE"."""
        self.path = path
        """The path the endpoint asked for, such as ``/api/v1/sync/items/7``."""
        self.url = url or path
        """The request's whole URL without its query: scheme, host, port and path."""
        self.reason = reason
        """Why the request could not be made: the cause's type and text, or the client's own words."""


class LumaroTransportError(LumaroError):
    """The request did not get a whole HTTP response.

    The connection failed or broke, the call ran out of time, the answer broke
    the protocol (a redirect to a URL that is none, say) or its body is longer
    than the client takes.
    """

    def __init__(self, method: str, path: str, reason: str, *, url: str | None = None) -> None:
        super().__init__(f"{method} {_shown(url or path)} failed: {reason}")
        self.method = method
        """The request's method: "GET", "POST", "PATCH" or "DELETE"."""
        self.path = path
        """The path the endpoint asked for, such as ``/api/v1/sync/items/7``."""
        self.url = url or path
        """The request's whole URL without its query: scheme, host, port and path."""
        self.reason = reason
        """Why no whole answer came: the HTTP library's exception, its type and text (``ConnectError: ...``),
        or the client's own words (a body longer than ``max_body_size``)."""


class LumaroAPIError(LumaroError):
    """The service answered with an HTTP error status.

    The text ends with ``hint`` in parentheses when the client has one: for
    HTTP 401, whether it sent a token at all.
    """

    def __init__(
        self, status_code: int, method: str, path: str, message: str, *, url: str | None = None, hint: str = ""
    ) -> None:
        text = f"{method} {_shown(url or path)} returned HTTP {status_code}: {message}"
        super().__init__(f"{text} ({hint})" if hint else text)
        self.status_code = status_code
        """The HTTP status of the answer, 400 or more."""
        self.method = method
        """The request's method: "GET", "POST", "PATCH" or "DELETE"."""
        self.path = path
        """The path the endpoint asked for, such as ``/api/v1/sync/items/7``."""
        self.url = url or path
        """The request's whole URL without its query: scheme, host, port and path."""
        self.message = message
        """The service's own explanation: the JSON ``detail`` or ``message`` of the answer, or its text."""


class LumaroDecodeError(LumaroError):
    """The service answered with a body that does not decode as it claims.

    A JSON response that is not JSON (or nested too deeply to decode), or a
    body whose content encoding does not decode.
    """


class _Secret:
    """A secret (a token, a URL's user information): its repr and str hide it.

    Error reporters that show a frame's locals (``traceback`` with
    ``capture_locals``, rich, sentry) show them by their repr.
    """

    __slots__ = ("_value",)

    def __init__(self, value: object) -> None:
        self._value = value

    def reveal(self) -> Any:
        return self._value

    def __bool__(self) -> bool:
        return bool(self._value)

    def __repr__(self) -> str:
        return "<hidden>" if self._value else "<none>"

    __str__ = __repr__


class _Authorization(_Secret):
    """The authorization header's value, ``Bearer TOKEN`` or ``Basic BASE64``, and its redaction.

    In a text, the value is shown as ``Bearer ***`` (or ``Basic ***``) where it
    follows its scheme's name; other text, whatever it holds, is left as it is.
    """

    __slots__ = ("_pattern", "scheme")

    def __init__(self, scheme: str, credentials: str) -> None:
        super().__init__(f"{scheme} {credentials}")
        self.scheme = scheme
        # The value ends where no character a token may hold follows: "Bearer t" is no part of "Bearer tea".
        self._pattern = re.compile(rf"\b({scheme}\s+){re.escape(credentials)}(?![A-Za-z0-9\-._~+/=])", re.I)

    @classmethod
    def basic(cls, userinfo: _Secret) -> _Authorization | None:
        """The ``Basic`` value of a URL's user information, percent-decoded; None if user and password are empty."""
        user, _, password = (unquote(part) for part in userinfo.reveal().partition(":"))
        if not (user or password):
            return None
        return cls("Basic", base64.b64encode(f"{user}:{password}".encode()).decode("ascii"))

    def redact(self, text: str) -> str:
        return self._pattern.sub(r"\1***", text)

    def redact_chain(self, error: BaseException) -> None:
        """Redact the text arguments of ``error`` and of the exceptions chained to it."""
        seen: set[int] = set()
        pending: list[BaseException | None] = [error]
        while pending:
            current = pending.pop()
            if current is None or id(current) in seen:
                continue
            seen.add(id(current))
            redacted = tuple(self.redact(arg) if isinstance(arg, str) else arg for arg in current.args)
            if redacted != current.args:
                current.args = redacted
            pending += [current.__cause__, current.__context__]


def _without_userinfo(base_url: str) -> tuple[str, _Secret | None]:
    """``base_url`` without its user information, and that, hidden; raises nothing.

    The user information is all of the authority up to its last "@", as httpx
    reads it.
    """
    if isinstance(base_url, httpx.URL):
        base_url = str(base_url)
    found = _USERINFO.match(base_url) if isinstance(base_url, str) else None  # anything else fails to parse
    if found is None:
        return base_url, None
    return found[1] + base_url[found.end() :], _Secret(found[2])


def _wire_value(key: str, value: object) -> str:
    if isinstance(value, Enum):
        value = value.value
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(int(value))
    if isinstance(value, (str, float)):
        return str(value)
    raise TypeError(f"query parameter {key!r}: unsupported value of type {type(value).__name__}")


def _wire_params(params: Mapping[str, object] | None) -> httpx.QueryParams | None:
    """Turn a query mapping into text values in the mapping's order; None values are left out."""
    if params is None:
        return None
    return httpx.QueryParams(
        [(str(key), _wire_value(str(key), value)) for key, value in params.items() if value is not None]
    )


def _wire_json(json: Any) -> bytes:
    """The UTF-8 JSON text of a request body, the same on every httpx version.

    Text travels as itself (not as \\u escapes), so a lone surrogate, which has
    no UTF-8 form, is refused here rather than sent as an escape that the
    service would have to guess at; NaN and the infinities are refused too.
    """
    return jsonlib.dumps(json, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode("utf-8")


class _Pieces(httpx.SyncByteStream):
    """A response's stream as sent, cut in pieces of at most ``size`` bytes.

    httpx decodes a content encoding piece by piece as it reads: a piece of
    gzip inflates up to a thousandfold, so the pieces of an encoded body are
    kept small enough for its length to be checked as it grows.
    """

    def __init__(self, stream: httpx.SyncByteStream, size: int) -> None:
        self._stream = stream
        self._size = size

    def __iter__(self) -> Iterator[bytes]:
        for data in self._stream:
            for start in range(0, len(data), self._size):
                yield data[start : start + self._size]

    def close(self) -> None:
        self._stream.close()


def _read_body(response: httpx.Response, limit: int) -> bytes | None:
    """The decoded body; None if it, or what came over the wire for it, is longer than ``limit`` bytes.

    The length is checked as each piece arrives and is decoded, so that a body
    that inflates (a small gzip body of gigabytes) is stopped as it grows.
    """
    pieces: list[bytes] = []
    size = 0
    for piece in response.iter_bytes():
        size += len(piece)
        if size > limit or response.num_bytes_downloaded > limit:
            return None
        pieces.append(piece)
    return b"".join(pieces)


def _read_start(response: httpx.Response, length: int) -> bytes:
    """The first ``length`` bytes of the decoded body (all of it if it is shorter); the rest is not read."""
    pieces: list[bytes] = []
    size = 0
    for piece in response.iter_bytes():
        pieces.append(piece)
        size += len(piece)
        if size >= length or response.num_bytes_downloaded >= length:
            break
    return b"".join(pieces)[:length]


def _text(response: httpx.Response, body: bytes) -> str:
    """The body as text, in the charset the response names (UTF-8 if it names none that decodes text)."""
    try:
        return body.decode(response.encoding or "utf-8", "replace")
    except (LookupError, ValueError):  # "charset=base64", "charset=idna": codecs, but not of bytes to text
        return body.decode("utf-8", "replace")


def _service_message(response: httpx.Response, body: bytes) -> str:
    """The service's own explanation of an error response, from the start of its body."""
    text = _text(response, body).strip()
    message = text
    try:
        parsed = jsonlib.loads(text) if text[:1] in ("{", "[") else None
        if isinstance(parsed, dict):
            for key in ("detail", "message"):
                if key in parsed:
                    value = parsed[key]
                    message = value if isinstance(value, str) else jsonlib.dumps(value, ensure_ascii=False)
                    break
    except (ValueError, RecursionError):
        # Not JSON (or only the start of it), or nested too deeply to decode or encode again: the text is the message.
        message = text
    message = message or response.reason_phrase or "no message"
    if len(message) > _MESSAGE_LIMIT:
        message = message[:_MESSAGE_LIMIT] + "..."
    return message


def _is_json(response: httpx.Response) -> bool:
    media_type = response.headers.get("content-type", "").split(";", 1)[0].strip().lower()
    return media_type == "application/json" or media_type.endswith("+json")


class LumaroHTTPClient:
    """Synchronous HTTP client of the sync service.

    ``base_url`` is the service root (for example ``http://127.0.0.1:8765``);
    request paths such as ``/api/v1/sync/items`` are joined to it. ``token``,
    when given, is sent as a bearer token; a base URL with a user and password
    (``https://user:password@host``) sends them as HTTP Basic credentials
    instead. The two cannot be given together: a request carries one
    authorization. Sending either over plain http to a host other than the
    loopback warns, once, at construction.

    ``timeout`` (seconds) bounds each whole call: connecting, sending and
    receiving the whole answer; an ``httpx.Timeout`` sets httpx's limits of
    each phase instead (each connect, each read, each write, the wait for a
    pooled connection), and None leaves the call unbounded. ``max_body_size``
    (bytes) bounds a response's body, as it comes over the wire and as
    decoded. ``trust_env`` makes httpx take proxies (``HTTP_PROXY``,
    ``HTTPS_PROXY``, ``ALL_PROXY``, ``NO_PROXY``) and certificate locations
    (``SSL_CERT_FILE``, ``SSL_CERT_DIR``) from the environment. ``transport``
    replaces httpx's own (a mock transport in tests, say); with one of your
    own, a number ``timeout`` bounds each phase only.
    """

    # What a client that failed in its constructor shows in its repr.
    _base_url: object = None
    _token = _Secret(None)
    _authorization: _Authorization | None = None
    _http: httpx.Client | None = None

    def __init__(
        self,
        base_url: str,
        token: str | None = None,
        *,
        headers: Mapping[str, str] | None = None,
        timeout: float | httpx.Timeout | None = 10.0,
        max_body_size: int = 64 * 1024 * 1024,
        trust_env: bool = True,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        # The secrets go out of sight first: error reporters show this frame's locals.
        secret = _Secret(token)
        del token
        base_url, userinfo = _without_userinfo(base_url)
        self._base_url, self._token = base_url, secret
        try:
            url = httpx.URL(base_url)
        except (httpx.InvalidURL, TypeError, UnicodeError) as exc:
            raise ValueError(f"base_url is not a valid URL: {exc}") from exc
        if userinfo and _SURROGATE.search(userinfo.reveal()):
            raise ValueError("base_url is not a valid URL: its user information has no UTF-8 form")
        # Request paths are appended to the base URL's path: a query or a fragment there would swallow them.
        if url.scheme not in ("http", "https") or not url.host or url.query or url.fragment:
            raise ValueError("base_url must be an absolute http or https URL, without a query or fragment")
        basic = _Authorization.basic(userinfo) if userinfo else None
        if secret.reveal() is not None:
            if not isinstance(secret.reveal(), str) or not _BEARER_TOKEN.fullmatch(secret.reveal()):
                # The token itself is never shown.
                raise ValueError("token must be a bearer token: ASCII letters, digits and -._~+/, then any '='")
            if basic:
                raise ValueError("base_url has a user and password and a token is given: a request carries one of them")
            self._authorization = _Authorization("Bearer", secret.reveal())
        else:
            self._authorization = basic
        self._base_url = str(url).rstrip("/")
        # Errors name a request by the URL it goes to: the base URL's origin and
        # path, then the request's path (the query left out).
        self._shown_base = _origin(url) + url.raw_path.split(b"?", 1)[0].decode("ascii").rstrip("/")
        self._max_body_size = max_body_size
        self._deadline = Deadline()
        self._time_limit = timeout if isinstance(timeout, (int, float)) else None
        if self._authorization and url.scheme == "http" and not _is_loopback(url.host):
            what = "token" if secret else "password"
            warnings.warn(
                f"the {what} is sent to {url.host} over plain http, readable on the way: use https", stacklevel=2
            )
        merged = {"Accept": "application/json", "User-Agent": f"lumaro-sdk/{__version__}"}
        merged.update(headers or {})
        # Requests never leave the base URL's origin (absolute paths are refused and
        # redirects are not followed), so plain http needs no TLS context.
        self._http = httpx.Client(
            base_url=url,
            headers=merged,
            timeout=timeout,
            trust_env=trust_env,
            transport=transport,
            verify=url.scheme == "https",
        )
        if self._authorization:
            self._http.headers["Authorization"] = self._authorization.reveal()
        if self._time_limit is not None:
            hold_to_deadline(self._http, self._deadline, default_transport=transport is None)

    @property
    def base_url(self) -> str:
        """The base URL the client was given, without credentials and a trailing "/"."""
        return str(self._base_url)

    @property
    def closed(self) -> bool:
        """Whether ``close`` was called (or the ``with`` block ended); a closed client makes no requests."""
        return self._http is None or self._http.is_closed

    def __repr__(self) -> str:
        basic = ", credentials=<hidden>" if self._authorization and self._authorization.scheme == "Basic" else ""
        state = ", closed" if self.closed else ""
        return f"{type(self).__name__}(base_url={self._base_url!r}, token={self._token!r}{basic}{state})"

    def get(self, path: str, params: Mapping[str, object] | None = None, json: Any = None) -> Any:
        """Send a GET request; return the decoded body."""
        return self.request("GET", path, params=params, json=json)

    def post(self, path: str, params: Mapping[str, object] | None = None, json: Any = None) -> Any:
        """Send a POST request; return the decoded body."""
        return self.request("POST", path, params=params, json=json)

    def patch(self, path: str, params: Mapping[str, object] | None = None, json: Any = None) -> Any:
        """Send a PATCH request; return the decoded body."""
        return self.request("PATCH", path, params=params, json=json)

    def delete(self, path: str, params: Mapping[str, object] | None = None, json: Any = None) -> Any:
        """Send a DELETE request; return the decoded body."""
        return self.request("DELETE", path, params=params, json=json)

    def request(self, method: str, path: str, *, params: Mapping[str, object] | None = None, json: Any = None) -> Any:
        """Send one request and return the decoded body.

        A JSON response gives the decoded JSON, any other response its text,
        and an empty one (204 or no content) None. Failures raise
        ``LumaroRequestError`` (nothing was sent), ``LumaroTransportError`` (no
        whole HTTP answer), ``LumaroAPIError`` (an HTTP error status) or
        ``LumaroDecodeError`` (a body that does not decode).
        """
        if not isinstance(path, str) or not path.startswith("/") or path.startswith("//"):
            raise LumaroRequestError(
                method, str(path), f"the path must start with a single '/': {path!r:.{_URL_SHOWN}}"
            )
        url = self._shown_base + _printable(path)
        http = self._http
        if http is None or http.is_closed:
            raise LumaroRequestError(method, path, "the client is closed", url=url)
        try:
            content = None if json is None else _wire_json(json)
            headers = None if json is None else {"Content-Type": "application/json"}
            request = http.build_request(method, path, params=_wire_params(params), content=content, headers=headers)
        except Exception as exc:
            reason = f"{type(exc).__name__}: {self._redacted(exc)}"
            raise LumaroRequestError(method, path, reason, url=url) from exc
        url = _origin(request.url) + request.url.raw_path.split(b"?", 1)[0].decode("ascii")
        started = time.perf_counter()
        if self._time_limit is not None:
            self._deadline.at = time.monotonic() + self._time_limit
        try:
            response = http.send(request, stream=True)
            try:
                if response.headers.get("content-encoding") and isinstance(response.stream, httpx.SyncByteStream):
                    response.stream = _Pieces(response.stream, _ENCODED_PIECE)
                if response.is_success:
                    body = _read_body(response, self._max_body_size)
                else:
                    body = _read_start(response, _ERROR_BODY_LIMIT)
            finally:
                response.close()
        except httpx.DecodingError as exc:
            reason = self._redacted(exc)
            raise LumaroDecodeError(f"{method} {_shown(url)}: the response body does not decode: {reason}") from exc
        except _HTTPX_ERRORS as exc:
            reason = f"{type(exc).__name__}: {self._redacted(exc)}"
            logger.debug("%s %s failed: %s", method, _shown(url), reason)
            raise LumaroTransportError(method, path, reason, url=url) from exc
        finally:
            self._deadline.at = None
        logger.debug(
            "%s %s -> %d (%.1f ms)",
            method,
            _shown(url),
            response.status_code,
            (time.perf_counter() - started) * 1000,
        )
        if not response.is_success:
            message = _service_message(response, body or b"")
            if self._authorization:
                message = self._authorization.redact(message)
            hint = ""
            if response.status_code == 401:
                # Which of the client's settings to look at.
                sends_token = self._authorization is not None and self._authorization.scheme == "Bearer"
                hint = _TOKEN_REFUSED if sends_token else _NO_TOKEN
            raise LumaroAPIError(response.status_code, method, path, message, url=url, hint=hint)
        if body is None:
            reason = f"the response body is longer than the client's max_body_size, {self._max_body_size:,} bytes"
            raise LumaroTransportError(method, path, reason, url=url)
        if response.status_code == 204 or not body:
            return None
        if _is_json(response):
            try:
                return jsonlib.loads(body)
            except (ValueError, RecursionError) as exc:
                raise LumaroDecodeError(
                    f"{method} {_shown(url)}: the JSON response does not decode: {type(exc).__name__}: {exc}"
                ) from exc
        return _text(response, body)

    def _redacted(self, error: BaseException) -> str:
        """The text of ``error``, the authorization taken out of it and of the exceptions chained to it."""
        if not self._authorization:
            return str(error)
        self._authorization.redact_chain(error)
        return self._authorization.redact(str(error))

    def close(self) -> None:
        """Close the underlying connections; later requests raise LumaroError."""
        if self._http is not None:
            self._http.close()

    def __enter__(self) -> LumaroHTTPClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
