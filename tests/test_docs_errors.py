"""The tables of docs/errors.md, provoked: every row raised by a test, every failure here found in a row.

A row names an exception and its message (the first line of it; "..."
matches any text, as in doctest). Each failure below raises its exception
and must find the row of the same exception and message; each row must be
found by at least one of them. The answers of the wrong shape to a listing
are served exactly as the second table's first column writes them.
"""

from __future__ import annotations

import builtins
import doctest
import importlib
import json
import re
from collections.abc import Callable, Iterator
from dataclasses import dataclass

import httpx
import pydantic
import pytest
from doc_examples import DOCUMENTED_URL, ROOT, as_documented
from standin_helpers import closed_port, held_socket

from lumaro_sdk._client import client as client_module
from lumaro_sdk._client.client import LumaroAPIError, LumaroHTTPClient, LumaroRequestError
from lumaro_sdk.local_service import LocalSyncService

ERRORS = ROOT / "docs" / "errors.md"
pytestmark = pytest.mark.skipif(not ERRORS.is_file(), reason="the documentation's sources are not here")


@dataclass
class Row:
    line: int
    cells: dict[str, str]


def tables(header: list[str]) -> list[Row]:
    """The rows of the tables of docs/errors.md whose header is ``header``."""
    rows: list[Row] = []
    inside = False
    for number, line in enumerate(ERRORS.read_text(encoding="utf-8").splitlines(), 1):
        cells = [cell.strip() for cell in line.strip().strip("|").split(" | ")] if line.startswith("|") else None
        if cells == header:
            inside = True
        elif cells is None:
            inside = False
        elif inside and not set(line) <= set("|-: "):
            rows.append(Row(number, dict(zip(header, cells, strict=True))))
    return rows


def code(cell: str) -> str | None:
    """The text of the first code span of a cell."""
    found = re.search(r"`([^`]+)`", cell)
    return found[1] if found else None


def exception_class(name: str) -> type[BaseException]:
    if "." in name:
        module, _, attribute = name.rpartition(".")
        return getattr(importlib.import_module(module), attribute)
    return getattr(builtins, name, None) or getattr(client_module, name)


def first_line(error: BaseException) -> str:
    return as_documented(str(error)).splitlines()[0]


def matches(cell: str, text: str) -> bool:
    return doctest.OutputChecker().check_output(cell + "\n", text + "\n", doctest.ELLIPSIS)


# ---------------------------------------------------------------------------
# The failures


@pytest.fixture(scope="module")
def service() -> Iterator[LocalSyncService]:
    with LocalSyncService() as running:
        yield running


def answering(content: bytes | Iterator[bytes] | None, status: int = 200, **headers: str) -> LumaroHTTPClient:
    """A client at the documented URL whose every request gets this answer."""
    headers = {"content-type": "application/json", **{k.replace("_", "-"): v for k, v in headers.items()}}

    def answer(request: httpx.Request) -> httpx.Response:
        if content is None:
            return httpx.Response(status)
        # A stream, so that the body is decoded only when the client reads it.
        if isinstance(content, bytes):
            return httpx.Response(status, headers=headers, stream=httpx.ByteStream(content))
        return httpx.Response(status, headers=headers, content=content)

    return kept(LumaroHTTPClient(DOCUMENTED_URL, transport=httpx.MockTransport(answer)))


def zeros(length: int) -> Iterator[bytes]:
    """A body of ``length`` zero bytes, made as it is read."""
    for _ in range(length // 65536):
        yield bytes(65536)


class Name(str):
    pass


class Folded(str):
    """Equal to any text of the same letters, whatever their case; hashed as its own text."""

    __hash__ = str.__hash__

    def __eq__(self, other: object) -> bool:
        return isinstance(other, str) and self.lower() == other.lower()


def unanswered_client() -> LumaroHTTPClient:
    """A client of a service that accepts the connection and never answers."""
    port = held_socket(listening=True).getsockname()[1]
    return kept(LumaroHTTPClient(f"http://127.0.0.1:{port}", timeout=0.5))


_CLIENTS: list[LumaroHTTPClient] = []


def kept(client: LumaroHTTPClient) -> LumaroHTTPClient:
    """A client of the failures, closed when the test ends."""
    _CLIENTS.append(client)
    return client


def without_api_version(call: Callable[[], object]) -> Callable[[], object]:
    def run() -> object:
        from lumaro_sdk.sync._client.resources import items

        namespace = vars(items)
        saved = namespace.pop("API_VERSION")
        try:
            return call()
        finally:
            namespace["API_VERSION"] = saved

    return run


def closed(client: LumaroHTTPClient) -> LumaroHTTPClient:
    client.close()
    return client


def failures(service: LocalSyncService) -> list[tuple[str, Callable[[], object]]]:
    from lumaro_sdk.sync._client.resources import connectors, items

    client = kept(LumaroHTTPClient(service.base_url))
    return [
        ("missing argument", lambda: items.sync_item_get(client)),
        ("unexpected keyword", lambda: items.sync_item_get(client, 1, x=2)),
        ("twice", lambda: items.sync_item_get(client, 1, item_id=1)),
        ("two keywords", lambda: items.sync_item_get(client, **{Folded("ITEM_ID"): 1, "item_id": 2})),
        ("wrong type", lambda: items.sync_item_list(client, "7")),
        ("str subclass", lambda: connectors.connector_get(client, Name("wiki"))),
        ("nan", lambda: items.sync_item_get(client, float("nan"))),
        ("infinity", lambda: items.sync_item_get(client, float("inf"))),
        *[(f"name {name!r}", lambda name=name: connectors.connector_get(client, name)) for name in ("", ".", "..")],
        ("surrogate name", lambda: connectors.connector_get(client, "a\ud800")),
        ("order_by without value", lambda: items.sync_item_list(client, 1, order_by="updated_at")),
        ("client without get", lambda: items.sync_item_get(object(), 1)),
        ("API_VERSION deleted", without_api_version(lambda: items.sync_item_get(client, 1))),
        ("long name", lambda: connectors.connector_get(client, "a" * 65_536)),
        ("long query", lambda: items.sync_item_list(client, 1, query="a" * 65_536)),
        ("surrogate message", lambda: items.sync_item_report_error(client, 1, "disk \ud800 full")),
        ("closed client", lambda: items.sync_item_get(closed(LumaroHTTPClient(service.base_url)), 1)),
        ("refused", lambda: items.sync_item_list(kept(LumaroHTTPClient(f"http://127.0.0.1:{closed_port()}")), 1)),
        ("timeout", lambda: items.sync_item_get(unanswered_client(), 1)),
        ("body too long", lambda: items.sync_item_get(answering(zeros(65 * 1024 * 1024)), 1)),
        ("redirect to no URL", lambda: items.sync_item_get(answering(b"", 302, location="javascript:alert(1)"), 1)),
        ("not found", lambda: items.sync_item_get(client, 404)),
        ("no token", lambda: items.sync_item_list(kept(LumaroHTTPClient(token_service_url(service))), 1)),
        (
            "token refused",
            lambda: items.sync_item_list(kept(LumaroHTTPClient(token_service_url(service), token="wrong")), 1),
        ),
        ("not JSON", lambda: items.sync_item_get(answering(b"not json"), 1)),
        ("bad gzip", lambda: items.sync_item_get(answering(b"not gzip", content_encoding="gzip"), 1)),
        ("model mismatch", lambda: items.sync_item_get(answering(b'{"id": 1}'), 1)),
        ("report not text", lambda: items.sync_item_get_error_report(answering(b'{"a": 1}'), 1, "m")),
        ("base URL", lambda: LumaroHTTPClient("127.0.0.1:8765")),
        ("token", lambda: LumaroHTTPClient(DOCUMENTED_URL, token="two words")),
        ("token and password", lambda: LumaroHTTPClient("https://user:password@host", token="secret")),
    ]


_TOKEN_SERVICES: list[LocalSyncService] = []


def token_service_url(service: LocalSyncService) -> str:
    """The URL of a stand-in service that wants a token (started once, stopped with the module)."""
    if not _TOKEN_SERVICES:
        _TOKEN_SERVICES.append(LocalSyncService(token="secret").start())
    return _TOKEN_SERVICES[0].base_url


@pytest.fixture(scope="module", autouse=True)
def _stop_token_service() -> Iterator[None]:
    yield
    while _CLIENTS:
        _CLIENTS.pop().close()
    while _TOKEN_SERVICES:
        _TOKEN_SERVICES.pop().stop()


def raised(call: Callable[[], object]) -> BaseException:
    try:
        result = call()
    except Exception as error:
        return error
    raise AssertionError(f"no exception; returned {result!r}")


# ---------------------------------------------------------------------------
# The table of every exception

EXCEPTIONS = tables(["Exception", "Message", "When"])


def test_the_table_is_there() -> None:
    assert len(EXCEPTIONS) >= 20
    for row in EXCEPTIONS:
        assert code(row.cells["Exception"]) and code(row.cells["Message"]), f"errors.md:{row.line}"
        exception_class(code(row.cells["Exception"]) or "")


def test_every_failure_has_its_row_and_every_row_is_provoked(compiled: None, service: LocalSyncService) -> None:
    found: set[int] = set()
    missing = []
    for what, call in failures(service):
        error = raised(call)
        rows = [
            row
            for row in EXCEPTIONS
            if type(error) is exception_class(code(row.cells["Exception"]) or "")
            and matches(code(row.cells["Message"]) or "", first_line(error))
        ]
        if not rows:
            missing.append(f"{what}: {type(error).__name__}: {first_line(error)}")
        found |= {row.line for row in rows}
    assert missing == [], "failures without a row in docs/errors.md"
    unprovoked = [f"errors.md:{row.line}: {code(row.cells['Message'])}" for row in EXCEPTIONS if row.line not in found]
    assert unprovoked == [], "rows that no failure raises"


@pytest.fixture
def compiled() -> None:
    try:
        from lumaro_sdk.sync._client.resources import connectors, items  # noqa: F401
    except ImportError as exc:
        pytest.skip(f"the compiled endpoint modules are not built ({exc})")


def test_the_longest_name_that_is_sent(compiled: None, service: LocalSyncService) -> None:
    """What the long-name row says: 65,513 letters are refused, 65,512 sent; an encoded character counts more."""
    from lumaro_sdk.sync._client.resources import connectors

    client = LumaroHTTPClient(service.base_url)
    assert isinstance(raised(lambda: connectors.connector_get(client, "a" * 65_512)), LumaroAPIError)
    assert isinstance(raised(lambda: connectors.connector_get(client, "a" * 65_513)), LumaroRequestError)
    assert isinstance(raised(lambda: connectors.connector_get(client, "é" * 10_919)), LumaroRequestError)  # 6 each


# ---------------------------------------------------------------------------
# The answers of the wrong shape to a listing

ANSWERS = tables(["Answer", "Exception", "Message", "Why"])


def served(cell: str) -> LumaroHTTPClient:
    if cell.startswith("no body (HTTP 204)"):
        return answering(None, 204)
    text = code(cell) or ""
    json.loads(text)  # the cell is the JSON the service sends
    return answering(text.encode())


@pytest.mark.parametrize("row", ANSWERS, ids=[code(row.cells["Answer"]) or row.cells["Answer"] for row in ANSWERS])
@pytest.mark.parametrize("listing", ["sync_item_list", "connector_list"])
def test_answers_of_the_wrong_shape(compiled: None, row: Row, listing: str) -> None:
    from lumaro_sdk.sync._client.resources import connectors, items

    client = served(row.cells["Answer"])
    call = (
        (lambda: items.sync_item_list(client, 1))
        if listing == "sync_item_list"
        else lambda: connectors.connector_list(client)
    )
    expected = code(row.cells["Message"]) or ""
    if listing == "connector_list":
        expected = expected.replace("SyncItemReadSummary", "ConnectorRead")
    name = code(row.cells["Exception"])
    if name is None:
        assert row.cells["Exception"] == "none" and row.cells["Message"].startswith("returns")
        assert repr(call()) == expected
        return
    error = raised(call)
    assert type(error) is exception_class(name) and matches(expected, first_line(error)), str(error)
    for shown in re.findall(r"`(input_value=[^`]+)`", row.cells["Why"]):
        assert shown in str(error)


def test_the_answers_table_has_the_rows_users_meet() -> None:
    answers = {row.cells["Answer"] for row in ANSWERS}
    assert {"`null`", '`{"id": 1}`', "`{}`", "no body (HTTP 204)"} <= answers
    assert pydantic.ValidationError is exception_class("pydantic.ValidationError")
