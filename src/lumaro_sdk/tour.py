"""A guided tour of every endpoint function of the SDK.

    python -m lumaro_sdk.tour                      # against a local stand-in service
    python -m lumaro_sdk.tour --base-url URL       # against a running sync service

The tour calls every endpoint function of the compiled modules
``lumaro_sdk.sync._client.resources.items`` and ``...connectors`` through a real
``LumaroHTTPClient`` and prints each call with its result.  An endpoint without
a step of its own here gets one at the end, against the local stand-in only:
a call with the values the tour knows for its parameters (the source, the
item, the package and paths, a connector, the message).
"""

from __future__ import annotations

import argparse
import inspect
import linecache
import os
import secrets
import sys
import traceback
from collections.abc import Callable, Iterable, Sequence
from datetime import datetime
from enum import Enum
from types import ModuleType
from typing import Any, TextIO

from lumaro_sdk._client.client import LumaroAPIError, LumaroError, LumaroHTTPClient, LumaroTransportError
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.schemas import ConnectorRead, SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

DEMO_PACKAGE = "lumaro-connector-tour-demo"
DEMO_VERSION = "0.1.0"
DEMO_EDITABLE_PATH = "/tmp/lumaro-tour/demo-editable-connector"
DEMO_REGISTERED_PATH = "/tmp/lumaro-tour/demo-registered-connector"
DEMO_ERROR_MESSAGE = "lumaro-sdk tour: demo error report, safe to ignore"
UNKNOWN_ITEM_ID = 987654321
# The failing call of the tour, run as a line of the user's own program.
FAILING_CALL = "items.sync_item_get(client)"
USER_PROGRAM = "<your program>"

EXIT_OK, EXIT_FAILED, EXIT_UNAVAILABLE = 0, 1, 2


class TourError(Exception):
    """A step did not give what the tour expects."""


def expect(condition: bool, message: str) -> None:
    if not condition:
        raise TourError(message)


def format_table(headers: Sequence[str], rows: Iterable[Sequence[object]]) -> list[str]:
    """Lines of a table with left-aligned columns, a header and a rule."""
    cells = [[str(cell) for cell in row] for row in rows]
    widths = [max([len(header)] + [len(row[index]) for row in cells]) for index, header in enumerate(headers)]

    def line(values: Sequence[str]) -> str:
        return "  ".join(value.ljust(width) for value, width in zip(values, widths, strict=True)).rstrip()

    return [line(headers), line(["-" * width for width in widths])] + [line(row) for row in cells]


def _when(moment: datetime | None) -> str:
    return moment.strftime("%Y-%m-%d %H:%M") if moment else "-"


def _yes(flag: bool) -> str:
    return "yes" if flag else "no"


def _short(text: str | None, width: int = 32) -> str:
    if not text:
        return "-"
    return text if len(text) <= width else text[: width - 3] + "..."


def item_table(models: Sequence[SyncItemReadSummary]) -> list[str]:
    rows = [
        (m.id, m.identifier, m.scope_identifier or "-", _yes(m.is_synchronized), _yes(m.has_priority),
         _short(m.error_message), _when(m.updated_at))
        for m in models
    ]  # fmt: skip
    return format_table(("ID", "Identifier", "Scope", "Synced", "Priority", "Error", "Updated"), rows)


def connector_table(models: Sequence[ConnectorRead], marked: Iterable[str] = ()) -> list[str]:
    marked = set(marked)
    rows = [
        (("* " if m.name in marked else "  ") + m.name, m.package_name, m.version, m.source, _yes(m.editable),
         _short(m.package_path or m.index_url, 44))
        for m in models
    ]  # fmt: skip
    return format_table(("  Name", "Package", "Version", "Source", "Editable", "Path or index"), rows)


def item_details(model: SyncItemRead) -> list[str]:
    fields = [
        ("id", model.id), ("source_id", model.source_id), ("identifier", model.identifier),
        ("title", model.title or "-"), ("scope_identifier", model.scope_identifier or "-"),
        ("state", model.state), ("attempts", model.attempts), ("is_synchronized", model.is_synchronized),
        ("has_priority", model.has_priority), ("error_message", model.error_message or "-"),
        ("created_at", _when(model.created_at)), ("updated_at", _when(model.updated_at)),
    ]  # fmt: skip
    width = max(len(name) for name, _ in fields)
    return [f"{name.ljust(width)}  {value}" for name, value in fields]


def connector_details(model: ConnectorRead) -> list[str]:
    fields = [
        ("name", model.name), ("package_name", model.package_name), ("version", model.version),
        ("source", model.source), ("editable", model.editable), ("package_path", model.package_path or "-"),
        ("description", model.description or "-"), ("installed_at", _when(model.installed_at)),
    ]  # fmt: skip
    width = max(len(name) for name, _ in fields)
    return [f"{name.ljust(width)}  {value}" for name, value in fields]


class Tour:
    """Runs the steps and prints them; ``step`` names the step in progress."""

    def __init__(
        self,
        client: LumaroHTTPClient,
        items: ModuleType,
        connectors: ModuleType,
        *,
        source_id: int,
        item_id: int | None,
        package: str,
        editable_path: str,
        registered_path: str,
        out: TextIO,
        local: bool = False,
    ) -> None:
        self.client = client
        self.items = items
        self.connectors = connectors
        self.source_id = source_id
        self.item_id = item_id
        self.package = package
        self.editable_path = editable_path
        self.registered_path = registered_path
        self.out = out
        self.local = local  # against the tour's own stand-in service
        self.number = 0
        self.step_title = "start"
        self.called: set[str] = set()  # "items.sync_item_get", ...
        self.known: dict[str, object] = {
            "client": client, "source_id": source_id, "package_name": package, "package_path": editable_path,
            "message": DEMO_ERROR_MESSAGE,
        }  # fmt: skip

    # Output

    def say(self, text: str = "", indent: int = 4) -> None:
        for line in text.splitlines() or [""]:
            print((" " * indent + line).rstrip(), file=self.out)

    def lines(self, lines: Iterable[str]) -> None:
        for line in lines:
            self.say(line, indent=6)

    def heading(self, title: str) -> None:
        self.number += 1
        self.step_title = title
        print(f"\n== {self.number}. {title} ==", file=self.out)

    def show_value(self, value: object) -> str:
        if value is self.client:
            return "client"
        if isinstance(value, Enum):
            return f"{type(value).__name__}.{value.name}"
        return repr(value)

    def call(self, function: Callable[..., Any], *args: object, **kwargs: object) -> Any:
        """Print the call as a user would write it, then make it."""
        module = function.__module__.rsplit(".", 1)[-1]
        shown = [self.show_value(arg) for arg in args] + [f"{key}={self.show_value(v)}" for key, v in kwargs.items()]
        self.say(f">>> {module}.{function.__name__}({', '.join(shown)})")
        self.called.add(f"{module}.{function.__name__}")
        return function(*args, **kwargs)

    def endpoint_functions(self) -> dict[str, Callable[..., Any]]:
        """Every endpoint function of both modules, in the order they define them."""
        return {
            f"{module.__name__.rsplit('.', 1)[-1]}.{name}": value
            for module in (self.items, self.connectors)
            for name, value in vars(module).items()
            if callable(value) and getattr(value, "__module__", None) == module.__name__
        }

    def action(self, function: Callable[..., Any], *args: object, **kwargs: object) -> None:
        result = self.call(function, *args, **kwargs)
        self.say(f"-> {result!r}")
        expect(result is None, f"{function.__name__} returned {result!r}, expected None")

    def listing(self, *args: object, **kwargs: object) -> list[SyncItemReadSummary]:
        models: list[SyncItemReadSummary] = self.call(self.items.sync_item_list, self.client, *args, **kwargs)
        self.lines(item_table(models) if models else ["(no items)"])
        self.say(f"({len(models)} item{'s' if len(models) != 1 else ''})")
        return models

    def connector_listing(self, known: set[str] | None = None) -> list[ConnectorRead]:
        """List the connectors; with ``known``, mark every name not in it."""
        models: list[ConnectorRead] = self.call(self.connectors.connector_list, self.client)
        marked = [m.name for m in models if known is not None and m.name not in known]
        self.lines(connector_table(models, marked) if models else ["(no connectors)"])
        self.say(f"({len(models)} connector{'s' if len(models) != 1 else ''})")
        return models

    def item_now(self, item_id: int) -> SyncItemRead:
        model: SyncItemRead = self.items.sync_item_get(self.client, item_id)
        self.say(
            f"   now: state={model.state}, is_synchronized={model.is_synchronized}, "
            f"has_priority={model.has_priority}, error_message={model.error_message!r}"
        )
        return model

    # The steps

    def run(self) -> None:
        item_id = self.item_steps()
        self.action_steps(item_id)
        self.connector_steps()
        self.failure_steps()
        if self.local:
            self.steps_of_the_others()

    def steps_of_the_others(self) -> None:
        """A step for each endpoint function without one of its own: the call with the
        values the tour knows for its required parameters, headed by its summary."""
        for name, function in self.endpoint_functions().items():
            if name in self.called:
                continue
            summary = (function.__doc__ or name).strip().splitlines()[-1].rstrip(".")
            self.heading(summary)
            arguments = []
            for parameter in inspect.signature(function).parameters.values():
                if parameter.default is not inspect.Parameter.empty:
                    continue
                expect(
                    parameter.name in self.known,
                    f"{name} has no step of its own and the tour knows no value for its parameter "
                    f"{parameter.name!r}: write its step into lumaro_sdk/tour.py",
                )
                arguments.append(self.known[parameter.name])
            result = self.call(function, *arguments)
            self.say(f"-> {len(result)} results" if isinstance(result, list) else f"-> {_short(repr(result), 100)}")

    def item_steps(self) -> int:
        items, source = self.items, self.source_id
        self.heading(f"List the sync items of source {source}")
        everything = self.listing(source)
        expect(bool(everything) or self.item_id is not None, f"source {source} has no sync items; pass --source-id")

        self.heading("List with filters: items not yet synchronized; a text search")
        unsynchronized = self.listing(source, is_synchronized=False)
        expect(all(not m.is_synchronized for m in unsynchronized), "the filter returned synchronized items")
        if everything:
            word = (everything[0].title or everything[0].identifier).split()[0]
            found = self.listing(source, query=word)
            expect(bool(found), f"searching for {word!r} found nothing")

        self.heading("List sorted: most recently updated first")
        newest = self.listing(source, order_by=SyncItemSortKey.UPDATED_AT, order_direction=OrderDirection.DESC, limit=5)
        stamps = [m.updated_at for m in newest]
        expect(stamps == sorted(stamps, reverse=True), "the listing is not sorted by updated_at")

        self.heading("List page by page: three items per page")
        first = self.listing(source, offset=0, limit=3)
        second = self.listing(source, offset=3, limit=3)
        expect(not {m.id for m in first} & {m.id for m in second}, "the two pages overlap")

        item_id = self.item_id if self.item_id is not None else everything[0].id
        self.known.update(item_id=item_id, sync_item_id=item_id)
        self.heading(f"Get one sync item: {item_id}")
        model = self.call(items.sync_item_get, self.client, item_id)
        self.lines(item_details(model))
        expect(model.id == item_id, f"asked for item {item_id}, got {model.id}")
        return item_id

    def action_steps(self, item_id: int) -> None:
        items = self.items
        self.heading(f"Reset sync item {item_id}")
        self.action(items.sync_item_reset, self.client, item_id)
        self.item_now(item_id)

        self.heading(f"Prioritize sync item {item_id}")
        self.action(items.sync_item_prioritize, self.client, item_id)
        expect(self.item_now(item_id).has_priority, "the item has no priority after prioritize")

        self.heading(f"Report an error on sync item {item_id}")
        self.action(items.sync_item_report_error, self.client, item_id, DEMO_ERROR_MESSAGE)
        self.item_now(item_id)

        self.heading(f"Fetch the error report of sync item {item_id}")
        report = self.call(items.sync_item_get_error_report, self.client, item_id, DEMO_ERROR_MESSAGE)
        expect(isinstance(report, str) and bool(report), f"the error report is {report!r}, expected text")
        self.lines(report.splitlines())

    def connector_steps(self) -> None:
        connectors, client = self.connectors, self.client
        self.heading("List the connectors")
        before = self.connector_listing()
        known = {m.name for m in before}

        if before:
            self.known["name"] = before[0].name
            self.heading(f"Get one connector: {before[0].name}")
            self.lines(connector_details(self.call(connectors.connector_get, client, before[0].name)))

        self.heading("Install a connector package from PyPI")
        self.action(connectors.connector_install_from_pypi, client, self.package, version=DEMO_VERSION)

        self.heading("Install a connector package from a local path, editable")
        self.action(connectors.connector_install_from_local, client, self.editable_path, editable=True)

        self.heading("Install (register) a connector from a package path")
        registered = self.call(connectors.connector_install, client, self.registered_path)
        self.lines(connector_details(registered))

        self.heading("List the connectors again (* marks the new ones)")
        during = self.connector_listing(known)
        added = [m.name for m in during if m.name not in known and self.is_demo(m)]
        self.say(f"new: {', '.join(added) or '(none)'}")
        expect(registered.name in added, f"the registered connector {registered.name!r} is not listed")
        expect(len(added) >= 3, f"expected three new connectors, found {len(added)}")

        by_package = {m.package_name: m.name for m in during if m.name in added}
        self.heading("Update the PyPI package")
        self.action(connectors.connector_update_from_pypi, client, self.package)
        self.connector_now(by_package.get(self.package))

        self.heading("Update the package from its local path")
        self.action(connectors.connector_update_from_local, client, self.editable_path)
        self.connector_now(next((m.name for m in during if m.package_path == self.editable_path), None))

        self.heading("Uninstall the connectors this tour installed")
        for name in added:
            self.action(connectors.connector_uninstall, client, name)

        self.heading("List the connectors once more")
        after = self.connector_listing()
        left = {m.name for m in after} & set(added)
        expect(not left, f"still installed after uninstall: {', '.join(sorted(left))}")

    def is_demo(self, model: ConnectorRead) -> bool:
        """Whether a connector is one this tour installed (never touch the others)."""
        return model.package_name == self.package or model.package_path in (self.editable_path, self.registered_path)

    def connector_now(self, name: str | None) -> None:
        if name is not None:
            model = self.connectors.connector_get(self.client, name)
            self.say(f"   now: {model.name} version={model.version}, updated_at={_when(model.updated_at)}")

    def user_traceback(self, line: str) -> str:
        """Run ``line`` as the user's own program and return the traceback Python prints for it.

        The traceback starts at the user's line, without the tour's own frames.
        """
        linecache.cache[USER_PROGRAM] = (len(line) + 1, None, [line + "\n"], USER_PROGRAM)
        program = compile(line, USER_PROGRAM, "exec")
        names = {"items": self.items, "connectors": self.connectors, "client": self.client}
        try:
            exec(program, names)
        except TypeError as exc:
            user_frames = exc.__traceback__.tb_next if exc.__traceback__ else None
            return "".join(traceback.format_exception(type(exc), exc, user_frames))
        raise TourError(f"{line} did not raise TypeError")

    def failure_steps(self) -> None:
        self.heading("A failure as a user sees it: a missing argument")
        self.say(f">>> {FAILING_CALL}")
        text = self.user_traceback(FAILING_CALL)
        self.lines(text.rstrip().splitlines())
        expect(
            "lumaro_sdk.sync._client.resources.items.sync_item_get" in text, "the traceback does not name the endpoint"
        )

        self.heading("An HTTP error: a sync item that does not exist")
        try:
            self.call(self.items.sync_item_get, self.client, UNKNOWN_ITEM_ID)
        except LumaroAPIError as exc:
            self.say(f"-> {type(exc).__name__}: {exc}")
            self.say(f"   status_code={exc.status_code}, method={exc.method}, path={exc.path}")
            self.say(f"   message={exc.message!r}")
            expect(exc.status_code == 404, f"expected HTTP 404, got {exc.status_code}")
        else:
            raise TourError(f"item {UNKNOWN_ITEM_ID} unexpectedly exists")


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m lumaro_sdk.tour",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        description=(
            "Tour every endpoint function of the Lumaro SDK and print each call with its result.\n"
            "Without --base-url the tour starts a local stand-in of the sync service on 127.0.0.1\n"
            "(in memory: installs are only recorded, nothing is downloaded)."
        ),
        epilog=(
            "Against a real service the tour changes data: it resets, prioritizes and reports a\n"
            "demo error on one sync item, and installs, updates and then uninstalls demo connectors:\n"
            f"  {DEMO_PACKAGE} (from PyPI)\n  {DEMO_EDITABLE_PATH} (editable)\n  {DEMO_REGISTERED_PATH}\n"
            "\n"
            "Exit status: 0 when every step succeeded, 1 when a step failed, 2 when the tour could\n"
            "not start."
        ),
    )
    parser.add_argument(
        "--base-url", metavar="URL", help="root URL of a running sync service (default: start a local stand-in)"
    )
    parser.add_argument(
        "--token",
        default=os.environ.get("LUMARO_TOKEN"),
        help="bearer token for the service (default: the LUMARO_TOKEN environment variable)",
    )
    parser.add_argument(
        "--source-id", metavar="ID", type=int, default=1, help="source whose sync items are listed (default: 1)"
    )
    parser.add_argument(
        "--item-id",
        metavar="ID",
        type=int,
        help="sync item to get, reset, prioritize and report on (default: the first listed)",
    )
    parser.add_argument("--package", metavar="NAME", default=DEMO_PACKAGE, help="PyPI package to install and update")
    parser.add_argument(
        "--editable-path",
        metavar="PATH",
        default=DEMO_EDITABLE_PATH,
        help="local package path installed editable and updated",
    )
    parser.add_argument(
        "--registered-path", metavar="PATH", default=DEMO_REGISTERED_PATH, help="package path registered as a connector"
    )
    parser.add_argument(
        "--timeout", metavar="SECONDS", type=float, default=10.0, help="time to wait for each request (default: 10)"
    )
    return parser.parse_args(argv)


def main(argv: Sequence[str] | None = None, out: TextIO | None = None) -> int:
    options = parse_args(argv)
    out = out or sys.stdout
    try:
        from lumaro_sdk.sync._client.resources import connectors, items
    except ImportError as exc:
        print(
            f"tour: cannot import the compiled endpoint modules ({exc}); build them first: ./run build", file=sys.stderr
        )
        return EXIT_UNAVAILABLE

    service: LocalSyncService | None = None
    token = options.token
    if options.base_url:
        base_url = options.base_url
        where = f"the sync service at {base_url}"
    else:
        token = token or secrets.token_urlsafe(16)
        try:
            service = LocalSyncService(token=token).start()
        except OSError as exc:
            print(f"tour: cannot start the local service: {exc}", file=sys.stderr)
            return EXIT_UNAVAILABLE
        base_url = service.base_url
        where = f"the local stand-in service at {base_url} (started for this tour)"

    try:
        client = LumaroHTTPClient(base_url, token, timeout=options.timeout)
    except ValueError as exc:
        if service is not None:
            service.stop()
        print(f"tour: cannot use --base-url or --token: {exc}", file=sys.stderr)
        return EXIT_UNAVAILABLE

    tour: Tour | None = None
    try:
        with client:
            print("Lumaro SDK tour", file=out)
            print(f"Service: {where}", file=out)
            print(f"Client:  {client!r}", file=out)
            tour = Tour(
                client, items, connectors,
                source_id=options.source_id, item_id=options.item_id, package=options.package,
                editable_path=options.editable_path, registered_path=options.registered_path, out=out,
                local=service is not None,
            )  # fmt: skip
            tour.run()
    except Exception as exc:
        out.flush()
        if isinstance(exc, LumaroTransportError) and (tour is None or tour.number <= 1):
            # The first request got no answer: there is no service to tour.
            print(f"tour: cannot reach {where}: {exc}", file=sys.stderr)
            return EXIT_UNAVAILABLE
        step = f"step {tour.number} ({tour.step_title})" if tour and tour.number else "the start"
        if not isinstance(exc, (LumaroError, TourError)):
            traceback.print_exc(file=sys.stderr)
        print(f"\ntour failed at {step}: {type(exc).__name__}: {exc}", file=sys.stderr)
        if isinstance(exc, LumaroAPIError) and exc.status_code == 401:
            print("the tour sends the token of --token, or of LUMARO_TOKEN when --token is not given", file=sys.stderr)
        return EXIT_FAILED
    finally:
        if service is not None:
            service.stop()
    functions = tour.endpoint_functions()
    called = len(tour.called & set(functions))
    if called == len(functions):
        print(f"\nTour complete: {tour.number} steps, all {called} endpoint functions called.", file=out)
    else:
        missed = ", ".join(sorted(set(functions) - tour.called))
        print(
            f"\nTour complete: {tour.number} steps, {called} of {len(functions)} endpoint functions called; "
            f"without a step of their own, against a service the tour did not start: {missed}.",
            file=out,
        )
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
