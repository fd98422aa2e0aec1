"""The HTTP client through which every endpoint function talks to the sync service.

``LumaroHTTPClient`` wraps a synchronous ``httpx.Client``: it joins request
paths to the base URL, sends the bearer token, turns query values and JSON
bodies into their wire form and decodes responses. Every failure of a request
is raised as a ``LumaroError`` subclass, with the exception that caused it (if
any) chained as its ``__cause__``. Each error names the request by its
method and whole URL (scheme, host, port and path, without the query). The
token never appears in a repr, a log line or an error text, chained ones
included: texts are redacted where a token is carried, in a bearer
authorization value and in a URL's credentials.
"""

from __future__ import annotations

import base64
import json as jsonlib
import logging
import re
import time
from collections.abc import Mapping
from enum import Enum
from typing import Any

import httpx

from lumaro_sdk import __version__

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
_URL_SHOWN = 200
# RFC 6750's b64token: what a bearer token may hold, and all that a header line can carry safely.
_BEARER_TOKEN = re.compile(r"[A-Za-z0-9\-._~+/]+=*")
_DEFAULT_PORTS = {"http": 80, "https": 443}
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
    """The request did not get an HTTP response (connection, timeout, protocol)."""

    def __init__(self, method: str, path: str, reason: str, *, url: str | None = None) -> None:
        super().__init__(f"{method} {_shown(url or path)} failed: {reason}")
        self.method = method
        """The request's method: "GET", "POST", "PATCH" or "DELETE"."""
        self.path = path
        """The path the endpoint asked for, such as ``/api/v1/sync/items/7``."""
        self.url = url or path
        """The request's whole URL without its query: scheme, host, port and path."""
        self.reason = reason
        """Why no answer came: the HTTP library's exception, its type and text (``ConnectError: ...``)."""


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
    """The client's secrets, and their redaction from texts where they are carried.

    A token travels as the value of the authorization header, ``Bearer
    TOKEN``; a base URL's credentials, ``scheme://user:password@``, travel in
    the URL and (as the HTTP library sends them) as ``Basic BASE64``: in a
    text, those values are shown as ``Bearer ***``, ``Basic ***`` and
    ``***@``. Other text, whatever it holds, is left as it is.
    """

    __slots__ = ("_patterns", "_value")

    def __init__(self, value: str | None, url: httpx.URL) -> None:
        self._value = value
        patterns = []
        # A value ends where no character a token may hold follows: "Bearer t" is no part of "Bearer tea".
        end = r"(?![A-Za-z0-9\-._~+/=])"
        if value:
            patterns.append((re.compile(rf"\b(Bearer\s+){re.escape(value)}{end}", re.I), r"\1***"))
        if url.userinfo:
            basic = base64.b64encode(f"{url.username}:{url.password}".encode()).decode("ascii")
            patterns.append((re.compile(rf"\b(Basic\s+){re.escape(basic)}{end}", re.I), r"\1***"))
            patterns.append((re.compile(rf"(//){re.escape(url.userinfo.decode('ascii'))}@"), r"\1***@"))
        self._patterns = patterns

    def redact(self, text: str) -> str:
        for pattern, replacement in self._patterns:
            text = pattern.sub(replacement, text)
        return text

    def redact_chain(self, error: BaseException) -> None:
        """Redact the text arguments of ``error`` and of the exceptions chained to it."""
        if not self._patterns:
            return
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

    def __repr__(self) -> str:
        return "<hidden>" if self._value else "<none>"

    __str__ = __repr__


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


def _service_message(response: httpx.Response) -> str:
    """The service's own explanation of an error response."""
    text = response.text.strip()
    message = text
    try:
        body = jsonlib.loads(text) if text[:1] in ("{", "[") else None
        if isinstance(body, dict):
            for key in ("detail", "message"):
                if key in body:
                    value = body[key]
                    message = value if isinstance(value, str) else jsonlib.dumps(value, ensure_ascii=False)
                    break
    except (ValueError, RecursionError):
        # Not JSON, or nested too deeply to decode or encode again: the text is the message.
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
    when given, is sent as a bearer token.
    """

    def __init__(
        self,
        base_url: str,
        token: str | None = None,
        *,
        headers: Mapping[str, str] | None = None,
        timeout: float = 10.0,
        transport: httpx.BaseTransport | None = None,
    ) -> None:
        try:
            url = httpx.URL(base_url)
        except (httpx.InvalidURL, TypeError, UnicodeError) as exc:
            raise ValueError(f"base_url is not a valid URL: {exc}") from exc
        # Request paths are appended to the base URL's path: a query or a fragment there would swallow them.
        if url.scheme not in ("http", "https") or not url.host or url.query or url.fragment:
            raise ValueError("base_url must be an absolute http or https URL, without a query or fragment")
        if token is not None and (not isinstance(token, str) or not _BEARER_TOKEN.fullmatch(token)):
            # The token itself is never shown.
            raise ValueError("token must be a bearer token: ASCII letters, digits and -._~+/, then any '='")
        self._base_url = str(url.copy_with(username=None, password=None)).rstrip("/")
        # Errors name a request by the URL it goes to: the base URL's origin and
        # path, then the request's path (the query and the credentials left out).
        self._shown_base = _origin(url) + url.raw_path.split(b"?", 1)[0].decode("ascii").rstrip("/")
        self._secret = _Secret(token, url)
        self._sends_token = bool(token)
        merged = {"Accept": "application/json", "User-Agent": f"lumaro-sdk/{__version__}"}
        merged.update(headers or {})
        if token:
            merged["Authorization"] = f"Bearer {token}"
        # Requests never leave the base URL's origin (absolute paths are refused and
        # redirects are not followed), so plain http needs no TLS context.
        self._http = httpx.Client(
            base_url=url, headers=merged, timeout=timeout, transport=transport, verify=url.scheme == "https"
        )

    @property
    def base_url(self) -> str:
        """The base URL the client was given, without credentials and a trailing "/"."""
        return self._base_url

    @property
    def closed(self) -> bool:
        """Whether ``close`` was called (or the ``with`` block ended); a closed client makes no requests."""
        return self._http.is_closed

    def __repr__(self) -> str:
        state = ", closed" if self.closed else ""
        return f"{type(self).__name__}(base_url={self._base_url!r}, token={self._secret!r}{state})"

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
        HTTP answer), ``LumaroAPIError`` (an HTTP error status) or
        ``LumaroDecodeError`` (a body that does not decode).
        """
        if not isinstance(path, str) or not path.startswith("/") or path.startswith("//"):
            raise LumaroRequestError(
                method, str(path), f"the path must start with a single '/': {path!r:.{_URL_SHOWN}}"
            )
        url = self._shown_base + _printable(path)
        if self._http.is_closed:
            raise LumaroRequestError(method, path, "the client is closed", url=url)
        try:
            content = None if json is None else _wire_json(json)
            headers = None if json is None else {"Content-Type": "application/json"}
            request = self._http.build_request(
                method, path, params=_wire_params(params), content=content, headers=headers
            )
        except Exception as exc:
            self._secret.redact_chain(exc)
            reason = self._secret.redact(f"{type(exc).__name__}: {exc}")
            raise LumaroRequestError(method, path, reason, url=url) from exc
        url = _origin(request.url) + request.url.raw_path.split(b"?", 1)[0].decode("ascii")
        started = time.perf_counter()
        try:
            response = self._http.send(request)
        except httpx.DecodingError as exc:
            self._secret.redact_chain(exc)
            reason = self._secret.redact(str(exc))
            raise LumaroDecodeError(f"{method} {_shown(url)}: the response body does not decode: {reason}") from exc
        except httpx.HTTPError as exc:
            self._secret.redact_chain(exc)
            reason = self._secret.redact(f"{type(exc).__name__}: {exc}")
            logger.debug("%s %s failed: %s", method, _shown(url), reason)
            raise LumaroTransportError(method, path, reason, url=url) from exc
        logger.debug(
            "%s %s -> %d (%.1f ms)",
            method,
            _shown(url),
            response.status_code,
            (time.perf_counter() - started) * 1000,
        )
        if not response.is_success:
            message = self._secret.redact(_service_message(response))
            hint = ""
            if response.status_code == 401:
                # Which of the client's settings to look at.
                hint = _TOKEN_REFUSED if self._sends_token else _NO_TOKEN
            raise LumaroAPIError(response.status_code, method, path, message, url=url, hint=hint)
        if response.status_code == 204 or not response.content:
            return None
        if _is_json(response):
            try:
                return response.json()
            except (ValueError, RecursionError) as exc:
                raise LumaroDecodeError(
                    f"{method} {_shown(url)}: the JSON response does not decode: {type(exc).__name__}: {exc}"
                ) from exc
        return response.text

    def close(self) -> None:
        """Close the underlying connections; later requests raise LumaroError."""
        self._http.close()

    def __enter__(self) -> LumaroHTTPClient:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
