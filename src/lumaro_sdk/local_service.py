"""A local stand-in of the sync service, for demos and tests.

``LocalSyncService`` answers every request of the SDK's endpoint functions
under ``/api/v1/sync/`` from in-memory data: a few sources, their sync items
and a few connectors. Installs, updates and uninstalls of connectors are only
recorded: nothing is downloaded, no installer runs and package paths are never
looked at on disk. It binds 127.0.0.1 by default.

Run it in the foreground with ``python -m lumaro_sdk.local_service``: it
listens on http://127.0.0.1:8765 (``DEFAULT_PORT``; ``--port N`` for another).
"""

from __future__ import annotations

import argparse
import hmac
import json
import posixpath
import re
import sys
import threading
from collections.abc import Callable
from dataclasses import dataclass, field, replace
from datetime import UTC, datetime, timedelta
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

__all__ = ["API_PREFIX", "DEFAULT_PORT", "LocalSyncService", "ServiceError", "SyncState"]

API_PREFIX = "/api/v1/sync"
# The port of `python -m lumaro_sdk.local_service`; LocalSyncService itself takes a free one.
DEFAULT_PORT = 8765

MAX_BODY_BYTES = 64 * 1024
# Deeper JSON bodies are refused before they are decoded: how deep json's
# decoder itself goes differs between Python versions.
MAX_JSON_DEPTH = 64
MAX_QUERY_FIELDS = 32
MAX_TEXT = 4000
MAX_LIMIT = 1000

SORT_KEYS = ("id", "created_at", "updated_at", "identifier", "priority")
DIRECTIONS = ("asc", "desc")

_PACKAGE_NAME = re.compile(r"[A-Za-z0-9](?:[A-Za-z0-9._-]{0,98}[A-Za-z0-9])?")
_VERSION = re.compile(r"[A-Za-z0-9][A-Za-z0-9.+!_-]{0,63}")
_INTEGER = re.compile(r"-?[0-9]{1,18}")
_CONNECTOR_PREFIX = "lumaro-connector-"
_JSON_STRING = re.compile(rb'"(?:[^"\\]|\\.)*"', re.DOTALL)
_JSON_BRACKET = re.compile(rb"[\[\]{}]")


class ServiceError(Exception):
    """An error answer: HTTP status and the text sent as {"detail": ...}."""

    def __init__(self, status: HTTPStatus, detail: str) -> None:
        super().__init__(detail)
        self.status = status
        self.detail = detail


def _unprocessable(detail: str) -> ServiceError:
    return ServiceError(HTTPStatus.UNPROCESSABLE_ENTITY, detail)


def _json_depth(raw: bytes) -> int:
    """How deep the arrays and objects of a JSON text nest (brackets inside strings do not count)."""
    depth = deepest = 0
    for bracket in _JSON_BRACKET.findall(_JSON_STRING.sub(b'""', raw)):
        depth += 1 if bracket in b"[{" else -1
        deepest = max(deepest, depth)
    return deepest


def _now() -> datetime:
    return datetime.now(UTC).replace(microsecond=0)


def _stamp(moment: datetime | None) -> str | None:
    return moment.isoformat() if moment else None


@dataclass
class Source:
    id: int
    name: str


@dataclass
class Item:
    id: int
    source_id: int
    scope_identifier: str | None
    identifier: str
    title: str
    is_synchronized: bool
    has_priority: bool
    error_message: str | None
    state: str
    attempts: int
    created_at: datetime
    updated_at: datetime
    last_synchronized_at: datetime | None = None
    error_reported_at: datetime | None = None

    def summary(self) -> dict[str, Any]:
        return {
            "id": self.id,
            "source_id": self.source_id,
            "scope_identifier": self.scope_identifier,
            "identifier": self.identifier,
            "title": self.title,
            "is_synchronized": self.is_synchronized,
            "has_priority": self.has_priority,
            "error_message": self.error_message,
            "updated_at": _stamp(self.updated_at),
        }

    def detail(self) -> dict[str, Any]:
        return self.summary() | {
            "state": self.state,
            "attempts": self.attempts,
            "created_at": _stamp(self.created_at),
            "last_synchronized_at": _stamp(self.last_synchronized_at),
            "error_reported_at": _stamp(self.error_reported_at),
        }


@dataclass
class Connector:
    name: str
    package_name: str
    version: str
    source: str
    installed_at: datetime
    editable: bool = False
    package_path: str | None = None
    index_url: str | None = None
    description: str | None = None
    updated_at: datetime | None = None

    def as_json(self) -> dict[str, Any]:
        return {
            "name": self.name,
            "package_name": self.package_name,
            "version": self.version,
            "source": self.source,
            "editable": self.editable,
            "package_path": self.package_path,
            "index_url": self.index_url,
            "description": self.description,
            "installed_at": _stamp(self.installed_at),
            "updated_at": _stamp(self.updated_at),
        }


_SEED_TIME = datetime(2026, 1, 5, 9, 0, tzinfo=UTC)

_SEED_SOURCES = [Source(1, "Engineering wiki"), Source(2, "Support mailbox"), Source(3, "Design drive")]

# (source_id, scope, identifier, title, synchronized, priority, error)
_SEED_ITEMS: list[tuple[int, str | None, str, str, bool, bool, str | None]] = [
    (1, "ENG", "wiki/ENG/onboarding-guide", "Onboarding guide", True, False, None),
    (1, "ENG", "wiki/ENG/release-checklist", "Release checklist", False, True, None),
    (1, "ENG", "wiki/ENG/architecture-overview", "Architecture overview", True, False, None),
    (1, "ENG", "wiki/ENG/coding-standards", "Coding standards", False, False, "Page body exceeds 5 MB"),
    (1, "ENG", "wiki/ENG/incident-2025-11", "Incident review November", False, False, None),
    (1, "OPS", "wiki/OPS/on-call-rota", "On-call rota", True, True, None),
    (1, "OPS", "wiki/OPS/backup-policy", "Backup policy", False, False, None),
    (1, "OPS", "wiki/OPS/runbook-database", "Database runbook", False, False, "Attachment could not be read"),
    (1, "OPS", "wiki/OPS/capacity-plan", "Capacity plan 2026", True, False, None),
    (1, None, "wiki/home", "Wiki home", True, False, None),
    (1, "ENG", "wiki/ENG/api-guidelines", "API guidelines", False, False, None),
    (1, "OPS", "wiki/OPS/vendor-contacts", "Vendor contacts", False, True, None),
    (2, "inbox", "mail/inbox/4711", "Invoice question", True, False, None),
    (2, "inbox", "mail/inbox/4712", "Password reset not arriving", False, True, None),
    (2, "inbox", "mail/inbox/4713", "Feature request: export", False, False, None),
    (2, "inbox", "mail/inbox/4714", "Login fails on mobile", False, False, "Message is encrypted"),
    (2, "escalations", "mail/escalations/88", "Outage report", True, True, None),
    (2, "escalations", "mail/escalations/89", "Data deletion request", False, False, None),
    (2, "escalations", "mail/escalations/90", "Contract renewal", True, False, None),
    (2, "inbox", "mail/inbox/4715", "Thank you note", True, False, None),
    (3, "brand", "drive/brand/logo-pack", "Logo pack", True, False, None),
    (3, "brand", "drive/brand/style-guide", "Style guide", False, False, None),
    (3, "brand", "drive/brand/fonts", "Fonts", False, False, "Unsupported file type"),
    (3, "product", "drive/product/roadmap-deck", "Roadmap deck", False, True, None),
    (3, "product", "drive/product/wireframes-v2", "Wireframes v2", True, False, None),
    (3, "product", "drive/product/user-interviews", "User interviews", False, False, None),
]


def _seed_items() -> list[Item]:
    result = []
    for number, (source_id, scope, identifier, title, synced, priority, error) in enumerate(_SEED_ITEMS, 1):
        created = _SEED_TIME + timedelta(minutes=37 * ((number * 11) % len(_SEED_ITEMS)))
        updated = created + timedelta(minutes=5 + (number * 13) % 50)
        state = "failed" if error else ("synchronized" if synced else "pending")
        result.append(
            Item(
                id=number,
                source_id=source_id,
                scope_identifier=scope,
                identifier=identifier,
                title=title,
                is_synchronized=synced,
                has_priority=priority,
                error_message=error,
                state=state,
                attempts=3 if error else int(synced),
                created_at=created,
                updated_at=updated,
                last_synchronized_at=updated if synced else None,
            )
        )
    return result


def _seed_connectors() -> list[Connector]:
    return [
        Connector(
            name="wiki",
            package_name="lumaro-connector-wiki",
            version="1.4.2",
            source="pypi",
            installed_at=_SEED_TIME - timedelta(days=30),
            description="Pages and attachments of a team wiki",
        ),
        Connector(
            name="imap",
            package_name="lumaro-connector-imap",
            version="2.0.1",
            source="pypi",
            installed_at=_SEED_TIME - timedelta(days=21),
            description="Messages of an IMAP mailbox",
        ),
        Connector(
            name="shared-drive",
            package_name="lumaro-connector-shared-drive",
            version="0.3.0.dev1",
            source="local",
            editable=True,
            package_path="/opt/lumaro/connectors/shared-drive",
            installed_at=_SEED_TIME - timedelta(days=3),
            description="Files of a shared network drive",
        ),
    ]


def _canonical(name: str) -> str:
    return re.sub(r"[-_.]+", "-", name).lower()


def _connector_name(package: str) -> str:
    """Connector name for a package name: canonical form, without the usual prefix."""
    canonical = _canonical(package)
    if canonical.startswith(_CONNECTOR_PREFIX) and len(canonical) > len(_CONNECTOR_PREFIX):
        return canonical[len(_CONNECTOR_PREFIX) :]
    return canonical


def _next_version(version: str) -> str:
    match = re.match(r"(\d+(?:\.\d+)*)", version)
    if not match:
        return version + ".post1"
    numbers = match.group(1).split(".")
    numbers[-1] = str(int(numbers[-1]) + 1)
    return ".".join(numbers)


def _check_package_name(value: str) -> str:
    if not _PACKAGE_NAME.fullmatch(value):
        raise _unprocessable(f"package_name is not a valid package name: {value[:100]!r}")
    return value


def _check_version(value: str | None) -> str | None:
    if value is not None and not _VERSION.fullmatch(value):
        raise _unprocessable(f"version is not a valid version: {value[:100]!r}")
    return value


def _check_index_url(value: str | None) -> str | None:
    if value is None:
        return None
    parts = urlsplit(value)
    if len(value) > 2000 or parts.scheme not in ("http", "https") or not parts.netloc:
        raise _unprocessable("index_url must be an http or https URL")
    return value


def _check_package_path(value: object) -> str:
    if not isinstance(value, str) or not value.strip():
        raise _unprocessable("package_path must be a non-empty string")
    if len(value) > 1024 or any(ord(char) < 32 for char in value):
        raise _unprocessable("package_path is too long or holds control characters")
    return value


def _check_text(name: str, value: object) -> str:
    if not isinstance(value, str):
        raise _unprocessable(f"{name} must be a string")
    if len(value) > MAX_TEXT:
        raise _unprocessable(f"{name} is longer than {MAX_TEXT} characters")
    return value


def _path_name(package_path: str) -> str:
    base = posixpath.basename(package_path.replace("\\", "/").rstrip("/"))
    name = _connector_name(base)
    if not name or not _PACKAGE_NAME.fullmatch(name):
        raise _unprocessable(f"cannot derive a connector name from package_path {package_path[:100]!r}")
    return name


class Query:
    """The query parameters of one request, with typed access that raises 422."""

    def __init__(self, raw: str) -> None:
        try:
            pairs = parse_qsl(raw, keep_blank_values=True, max_num_fields=MAX_QUERY_FIELDS)
        except ValueError:
            raise _unprocessable("too many query parameters") from None
        self._values: dict[str, str] = {}
        for key, value in pairs:
            if key in self._values:
                raise _unprocessable(f"query parameter {key} is given more than once")
            self._values[key] = value

    def only(self, *allowed: str) -> None:
        unknown = [key for key in self._values if key not in allowed]
        if unknown:
            raise _unprocessable(f"unknown query parameter {unknown[0]}")

    def text(self, key: str, *, required: bool = False) -> str | None:
        value = self._values.get(key)
        if value is None and required:
            raise _unprocessable(f"query parameter {key} is required")
        return None if value is None else _check_text(key, value)

    def integer(
        self, key: str, default: int | None = None, *, minimum: int | None = None, maximum: int | None = None
    ) -> int:
        raw = self._values.get(key)
        if raw is None:
            if default is None:
                raise _unprocessable(f"query parameter {key} is required")
            return default
        if not _INTEGER.fullmatch(raw):
            raise _unprocessable(f"query parameter {key} must be an integer")
        value = int(raw)
        if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
            raise _unprocessable(f"query parameter {key} must be between {minimum} and {maximum}")
        return value

    def flag(self, key: str) -> bool | None:
        raw = self._values.get(key)
        if raw is None:
            return None
        if raw.lower() not in ("true", "false"):
            raise _unprocessable(f"query parameter {key} must be true or false")
        return raw.lower() == "true"

    def choice(self, key: str, choices: tuple[str, ...], default: str) -> str:
        raw = self._values.get(key, default)
        if raw not in choices:
            raise _unprocessable(f"query parameter {key} must be one of {', '.join(choices)}")
        return raw


class SyncState:
    """The service's data, guarded by one lock; every method is one request's work."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.sources = {source.id: source for source in _SEED_SOURCES}
        self.items = {item.id: item for item in _seed_items()}
        self.connectors = {connector.name: connector for connector in _seed_connectors()}

    def _item(self, item_id: int) -> Item:
        try:
            return self.items[item_id]
        except KeyError:
            raise ServiceError(HTTPStatus.NOT_FOUND, f"Sync item {item_id} not found") from None

    def _connector(self, name: str) -> Connector:
        try:
            return self.connectors[name]
        except KeyError:
            raise ServiceError(HTTPStatus.NOT_FOUND, f"Connector {name!r} not found") from None

    # Sync items

    def list_items(self, query: Query) -> list[dict[str, Any]]:
        query.only(
            "source_id", "offset", "limit", "is_synchronized", "has_priority",
            "scope_identifier", "order_by", "order_direction", "query",
        )  # fmt: skip
        source_id = query.integer("source_id")
        offset = query.integer("offset", 0, minimum=0, maximum=10**9)
        limit = query.integer("limit", 100, minimum=0, maximum=MAX_LIMIT)
        is_synchronized = query.flag("is_synchronized")
        has_priority = query.flag("has_priority")
        scope = query.text("scope_identifier")
        order_by = query.choice("order_by", SORT_KEYS, "id")
        descending = query.choice("order_direction", DIRECTIONS, "asc") == "desc"
        needle = (query.text("query") or "").casefold()
        with self._lock:
            if source_id not in self.sources:
                raise ServiceError(HTTPStatus.NOT_FOUND, f"Source {source_id} not found")
            chosen = [
                item
                for item in sorted(self.items.values(), key=lambda item: item.id)
                if item.source_id == source_id
                and (is_synchronized is None or item.is_synchronized == is_synchronized)
                and (has_priority is None or item.has_priority == has_priority)
                and (scope is None or item.scope_identifier == scope)
                and (needle in item.identifier.casefold() or needle in item.title.casefold())
            ]
            sort_field = "has_priority" if order_by == "priority" else order_by
            chosen.sort(key=lambda item: getattr(item, sort_field), reverse=descending)
            return [item.summary() for item in chosen[offset : offset + limit]]

    def get_item(self, item_id: int) -> dict[str, Any]:
        with self._lock:
            return self._item(item_id).detail()

    def reset_item(self, item_id: int) -> None:
        with self._lock:
            item = self._item(item_id)
            item.is_synchronized = False
            item.has_priority = False
            item.error_message = None
            item.error_reported_at = None
            item.last_synchronized_at = None
            item.state = "pending"
            item.attempts = 0
            item.updated_at = _now()

    def prioritize_item(self, item_id: int) -> None:
        with self._lock:
            item = self._item(item_id)
            item.has_priority = True
            item.updated_at = _now()

    def report_error(self, item_id: int, body: object) -> None:
        if not isinstance(body, dict) or "message" not in body:
            raise _unprocessable('the body must be a JSON object with the key "message"')
        message = _check_text("message", body["message"])
        with self._lock:
            item = self._item(item_id)
            item.error_message = message
            item.error_reported_at = item.updated_at = _now()
            item.state = "failed"

    def error_report(self, item_id: int, message: str) -> str:
        with self._lock:
            item = replace(self._item(item_id))
            source = self.sources[item.source_id]
        lines = [
            "Lumaro sync error report",
            "========================",
            f"Sync item:    {item.id}",
            f"Identifier:   {item.identifier}",
            f"Title:        {item.title}",
            f"Source:       {source.id} ({source.name})",
            f"Scope:        {item.scope_identifier or '-'}",
            f"State:        {item.state} ({item.attempts} attempts)",
            f"Synchronized: {'yes' if item.is_synchronized else 'no'}",
            f"Priority:     {'yes' if item.has_priority else 'no'}",
            f"Stored error: {item.error_message or '-'}",
            f"Updated at:   {_stamp(item.updated_at)}",
            "",
            "Message:",
            message,
            "",
            f"Generated at {_stamp(_now())} by the local sync service.",
        ]
        return "\n".join(lines) + "\n"

    # Connectors

    def list_connectors(self) -> list[dict[str, Any]]:
        with self._lock:
            return [self.connectors[name].as_json() for name in sorted(self.connectors)]

    def get_connector(self, name: str) -> dict[str, Any]:
        with self._lock:
            return self._connector(name).as_json()

    def _add(self, connector: Connector) -> Connector:
        with self._lock:
            if connector.name in self.connectors:
                raise ServiceError(HTTPStatus.CONFLICT, f"Connector {connector.name!r} is already installed")
            self.connectors[connector.name] = connector
            return connector

    def install_from_pypi(self, package_name: str, version: str | None, index_url: str | None) -> Connector:
        return self._add(
            Connector(
                name=_connector_name(_check_package_name(package_name)),
                package_name=package_name,
                version=_check_version(version) or "1.0.0",
                source="pypi",
                index_url=_check_index_url(index_url),
                installed_at=_now(),
                description="Install recorded by the local sync service; nothing was downloaded",
            )
        )

    def install_from_local(self, package_path: str, editable: bool) -> Connector:
        package_path = _check_package_path(package_path)
        name = _path_name(package_path)
        return self._add(
            Connector(
                name=name,
                package_name=_CONNECTOR_PREFIX + name,
                version="0.1.0",
                source="local",
                editable=editable,
                package_path=package_path,
                installed_at=_now(),
                description="Install recorded by the local sync service; the path was not read",
            )
        )

    def register(self, body: object) -> dict[str, Any]:
        if not isinstance(body, dict) or "package_path" not in body:
            raise _unprocessable('the body must be a JSON object with the key "package_path"')
        return self.install_from_local(_check_package_path(body["package_path"]), False).as_json()

    def update_from_pypi(self, package_name: str, index_url: str | None) -> None:
        wanted = _canonical(_check_package_name(package_name))
        index_url = _check_index_url(index_url)
        with self._lock:
            for connector in self.connectors.values():
                if connector.source == "pypi" and _canonical(connector.package_name) == wanted:
                    connector.version = _next_version(connector.version)
                    connector.index_url = index_url or connector.index_url
                    connector.updated_at = _now()
                    return
        raise ServiceError(HTTPStatus.NOT_FOUND, f"No connector from the PyPI package {package_name!r} is installed")

    def update_from_local(self, package_path: str) -> None:
        package_path = _check_package_path(package_path)
        with self._lock:
            for connector in self.connectors.values():
                if connector.source == "local" and connector.package_path == package_path:
                    connector.updated_at = _now()
                    return
        raise ServiceError(HTTPStatus.NOT_FOUND, f"No connector is installed from {package_path[:200]!r}")

    def uninstall(self, name: str) -> None:
        with self._lock:
            self._connector(name)
            del self.connectors[name]

    def delete_item(self, item_id: int) -> None:
        with self._lock:
            self._item(item_id)
            del self.items[item_id]


# Routing: each route is (method, pattern, action). In a pattern "{id}" takes a
# decimal item id and "{name}" any one (decoded) path segment.
Action = Callable[[SyncState, list[str], Query, Any], Any]


def _item_id(text: str) -> int:
    if not re.fullmatch(r"[0-9]{1,18}", text):
        raise _unprocessable(f"sync item id must be a non-negative integer, got {text[:40]!r}")
    return int(text)


def _list_items(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    return state.list_items(query)


def _get_item(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.get_item(_item_id(args[0]))


def _reset_item(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.reset_item(_item_id(args[0]))


def _prioritize_item(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.prioritize_item(_item_id(args[0]))


def _report_error(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.report_error(_item_id(args[0]), body)


def _error_report(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only("message")
    item_id = _item_id(args[0])
    return _Text(state.error_report(item_id, query.text("message", required=True) or ""))


def _list_connectors(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.list_connectors()


def _get_connector(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return state.get_connector(args[0])


def _register(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    return _Created(state.register(body))


def _install_pypi(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only("package_name", "version", "index_url")
    name = query.text("package_name", required=True) or ""
    state.install_from_pypi(name, query.text("version"), query.text("index_url"))


def _install_local(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only("package_path", "editable")
    path = query.text("package_path", required=True) or ""
    state.install_from_local(path, bool(query.flag("editable")))


def _update_pypi(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only("package_name", "index_url")
    state.update_from_pypi(query.text("package_name", required=True) or "", query.text("index_url"))


def _update_local(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only("package_path")
    state.update_from_local(query.text("package_path", required=True) or "")


def _uninstall(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    state.uninstall(args[0])


def _delete_item(state: SyncState, args: list[str], query: Query, body: Any) -> Any:
    query.only()
    state.delete_item(_item_id(args[0]))


# The service's collections, as a REST service has them: each lists its
# members, reads one and deletes one (a connector's deletion is its
# uninstall); the other requests are actions on them.
ROUTES: list[tuple[str, tuple[str, ...], Action]] = [
    ("GET", ("items",), _list_items),
    ("GET", ("items", "{id}"), _get_item),
    ("DELETE", ("items", "{id}"), _delete_item),
    ("PATCH", ("items", "{id}", "reset"), _reset_item),
    ("PATCH", ("items", "{id}", "prioritize"), _prioritize_item),
    ("POST", ("items", "{id}", "report-error"), _report_error),
    ("GET", ("items", "{id}", "error-report"), _error_report),
    ("GET", ("connectors",), _list_connectors),
    ("POST", ("connectors",), _register),
    ("POST", ("connectors", "install", "pypi"), _install_pypi),
    ("POST", ("connectors", "install", "local"), _install_local),
    ("POST", ("connectors", "update", "pypi"), _update_pypi),
    ("POST", ("connectors", "update", "local"), _update_local),
    ("GET", ("connectors", "{name}"), _get_connector),
    ("DELETE", ("connectors", "{name}"), _uninstall),
]


def _match(pattern: tuple[str, ...], segments: list[str]) -> list[str] | None:
    if len(pattern) != len(segments):
        return None
    captured = []
    for expected, segment in zip(pattern, segments, strict=True):
        if expected.startswith("{"):
            captured.append(segment)
        elif expected != segment:
            return None
    return captured


@dataclass
class _Text:
    text: str


@dataclass
class _Created:
    data: Any


@dataclass
class _Reply:
    status: int
    body: bytes = b""
    content_type: str = "application/json"
    headers: dict[str, str] = field(default_factory=dict)


def _json_reply(status: int, data: Any) -> _Reply:
    return _Reply(status, json.dumps(data, ensure_ascii=False).encode())


def _error_reply(status: HTTPStatus, detail: str) -> _Reply:
    return _json_reply(status, {"detail": detail})


def route(state: SyncState, method: str, segments: list[str], query: Query, body: Any) -> _Reply:
    """Run the action for a request whose path lies under the API prefix."""
    allowed = []
    for route_method, pattern, action in ROUTES:
        args = _match(pattern, segments)
        if args is None:
            continue
        if route_method != method:
            allowed.append(route_method)
            continue
        result = action(state, args, query, body)
        if result is None:
            return _Reply(HTTPStatus.NO_CONTENT)
        if isinstance(result, _Text):
            return _Reply(HTTPStatus.OK, result.text.encode(), "text/plain; charset=utf-8")
        if isinstance(result, _Created):
            return _json_reply(HTTPStatus.CREATED, result.data)
        return _json_reply(HTTPStatus.OK, result)
    if allowed:
        reply = _error_reply(HTTPStatus.METHOD_NOT_ALLOWED, "Method Not Allowed")
        reply.headers["Allow"] = ", ".join(sorted(set(allowed)))
        return reply
    raise ServiceError(HTTPStatus.NOT_FOUND, "Not Found")


class _Handler(BaseHTTPRequestHandler):
    server: _Server
    protocol_version = "HTTP/1.1"
    server_version = "LumaroLocalSync/0.1"
    timeout = 30
    wbufsize = -1  # buffered: headers and body leave in one write
    disable_nagle_algorithm = True

    def do_GET(self) -> None:
        self._handle("GET")

    def do_POST(self) -> None:
        self._handle("POST")

    def do_PATCH(self) -> None:
        self._handle("PATCH")

    def do_DELETE(self) -> None:
        self._handle("DELETE")

    def do_PUT(self) -> None:
        self._handle("PUT")

    def _handle(self, method: str) -> None:
        try:
            reply = self._answer(method)
        except ServiceError as exc:
            reply = _error_reply(exc.status, exc.detail)
        except Exception as exc:  # answer 500, keep serving
            self.log_error("internal error on %s: %s", method, type(exc).__name__)
            reply = _error_reply(HTTPStatus.INTERNAL_SERVER_ERROR, "Internal Server Error")
        self._send(reply)

    def _answer(self, method: str) -> _Reply:
        raw_body = self._read_body()
        service = self.server.service
        if not service._authorized(self.headers.get("Authorization")):
            reply = _error_reply(HTTPStatus.UNAUTHORIZED, "Not authenticated")
            reply.headers["WWW-Authenticate"] = "Bearer"
            return reply
        parts = urlsplit(self.path)
        if not parts.path.startswith(API_PREFIX + "/"):
            raise ServiceError(HTTPStatus.NOT_FOUND, "Not Found")
        segments = [unquote(segment, errors="replace") for segment in parts.path[len(API_PREFIX) + 1 :].split("/")]
        body: Any = None
        if raw_body:
            if _json_depth(raw_body) > MAX_JSON_DEPTH:
                raise _unprocessable(f"the request body nests deeper than {MAX_JSON_DEPTH} levels")
            try:
                body = json.loads(raw_body)
            except (ValueError, RecursionError):
                raise _unprocessable("the request body is not valid JSON") from None
        return route(service.state, method, segments, Query(parts.query), body)

    def _read_body(self) -> bytes:
        if self.headers.get("Transfer-Encoding"):
            self.close_connection = True
            raise ServiceError(HTTPStatus.LENGTH_REQUIRED, "chunked request bodies are not accepted")
        length_text = self.headers.get("Content-Length", "0")
        if not length_text.isdigit():
            self.close_connection = True
            raise ServiceError(HTTPStatus.BAD_REQUEST, "invalid Content-Length")
        length = int(length_text)
        if length > MAX_BODY_BYTES:
            self.close_connection = True
            raise ServiceError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "the request body is too large")
        return self.rfile.read(length) if length else b""

    def _send(self, reply: _Reply) -> None:
        self.send_response(reply.status)
        for name, value in reply.headers.items():
            self.send_header(name, value)
        if reply.status != HTTPStatus.NO_CONTENT:
            self.send_header("Content-Type", reply.content_type)
            self.send_header("Content-Length", str(len(reply.body)))
        if self.close_connection:
            self.send_header("Connection", "close")
        self.end_headers()
        if reply.body:
            self.wfile.write(reply.body)

    def log_message(self, format: str, *args: Any) -> None:
        if self.server.service.verbose:
            sys.stderr.write(f"{self.address_string()} - {format % args}\n")


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address: tuple[str, int], service: LocalSyncService) -> None:
        self.service = service
        super().__init__(address, _Handler)


class LocalSyncService:
    """The stand-in sync service on a background thread.

    ``port=0`` picks a free port; read the address from ``base_url``. With a
    ``token``, every request must carry ``Authorization: Bearer <token>``;
    one without it, or with another token, is answered with HTTP 401
    ("Not authenticated"). ``verbose`` logs each request on standard error.
    As a context manager it starts (unless started) and stops.
    """

    def __init__(
        self, host: str = "127.0.0.1", port: int = 0, token: str | None = None, *, verbose: bool = False
    ) -> None:
        self.host = host
        """The address the service binds."""
        self.port = port
        """The port asked for, 0 for a free one; ``base_url`` has the port it got."""
        self.verbose = verbose
        """Whether each request is logged on standard error."""
        self.state = SyncState()
        """The service's data (sources, sync items, connectors), for a test to look at or change."""
        self._expected = f"Bearer {token}".encode() if token else None
        self._server: _Server | None = None
        self._thread: threading.Thread | None = None

    def __repr__(self) -> str:
        where = self.base_url if self._server else "not started"
        return f"{type(self).__name__}({where})"

    def _authorized(self, header: str | None) -> bool:
        if self._expected is None:
            return True
        return header is not None and hmac.compare_digest(header.encode("latin-1", "replace"), self._expected)

    @property
    def base_url(self) -> str:
        """The root URL of the running service, ``http://HOST:PORT``, to give a client; RuntimeError before ``start``."""
        if self._server is None:
            raise RuntimeError("the service is not started")
        return f"http://{self.host}:{self._server.server_port}"

    def start(self) -> LocalSyncService:
        """Bind the address and serve on a daemon thread; return the service. RuntimeError if it is started already."""
        if self._server is not None:
            raise RuntimeError("the service is already started")
        self._server = _Server((self.host, self.port), self)
        self._thread = threading.Thread(
            target=self._server.serve_forever, kwargs={"poll_interval": 0.05}, name="lumaro-local-sync", daemon=True
        )
        self._thread.start()
        return self

    def stop(self) -> None:
        """Stop serving and close the socket, waiting for the thread to end; a stopped service may be started again."""
        if self._server is None:
            return
        self._server.shutdown()
        self._server.server_close()
        if self._thread is not None:
            self._thread.join()
        self._server = self._thread = None

    def __enter__(self) -> LocalSyncService:
        return self if self._server else self.start()

    def __exit__(self, *exc_info: object) -> None:
        self.stop()


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m lumaro_sdk.local_service",
        description="Run the local stand-in of the sync service in the foreground (Ctrl-C stops it).",
    )
    parser.add_argument("--host", default="127.0.0.1", help="address to bind (default: 127.0.0.1)")
    parser.add_argument(
        "--port",
        type=int,
        default=DEFAULT_PORT,
        help=f"port to listen on, 0 for any free port (default: {DEFAULT_PORT})",
    )
    parser.add_argument("--token", default=None, help="require this bearer token on every request")
    parser.add_argument("--quiet", action="store_true", help="do not log requests")
    options = parser.parse_args(argv)
    service = LocalSyncService(options.host, options.port, options.token, verbose=not options.quiet)
    try:
        service.start()
    except OSError as exc:
        print(f"cannot listen on {options.host}:{options.port}: {exc.strerror or exc}", file=sys.stderr)
        return 1
    print(f"Local sync service at {service.base_url}{API_PREFIX}/ (Ctrl-C stops)", flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        print("stopping", file=sys.stderr)
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
