"""Tracebacks of failed calls as the tools show them: the source line under each entry
(traceback, pytest, rich, IPython, the interpreter's own printer), and the values of the
entry's frame (f_locals): the arguments and the locals the steps before had bound.

Every check runs on the endpoint function and on its plain-Python twin (tests/twin.py) with
the same assertion.
"""

from __future__ import annotations

import gc
import io
import linecache
import re
import subprocess
import sys
import traceback
import types
import weakref
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import endpoint_table as table
import pytest
import twin
from endpoint_table import BY_NAME, ENDPOINTS, Endpoint
from fakes import RecordingClient, recording_model

TESTS = str(Path(__file__).resolve().parent)


class Failure(Exception):
    pass


class NoValue:
    """An enumeration member without the `value` the query mapping reads."""


@dataclass(frozen=True)
class Failing:
    """A failure at one step of an endpoint: what to bind and to call with, and what the
    entry's frame then holds besides the arguments."""

    endpoint: Endpoint
    step: str
    kwargs: dict
    response: Any = None
    error: type | None = None  # raised by the client
    model_fails: bool = False
    delete_api_version: bool = False

    @property
    def id(self) -> str:
        return f"{self.endpoint.name}-{self.step}"

    @property
    def line(self) -> int:
        return self.endpoint.line(self.step)

    def bound_locals(self, values: dict) -> dict:
        """The body's locals bound before the step, as a Python frame shows them."""
        found = {}
        steps = [step.name for step in self.endpoint.steps]
        if "params" in self.endpoint.locals and steps.index(self.step) > steps.index("params"):
            # at an insert, the mapping as it was before it (the later ones are None here)
            before = {**values, self.step[7:]: None} if self.step.startswith("params.") else values
            found["params"] = self.endpoint.body(before)
        if self.step == "result":
            found["response_data"] = self.response
        return found


def failures() -> list[Failing]:
    cases = []
    for endpoint in ENDPOINTS:
        kwargs = {p.name: p.valid for p in endpoint.params[1:] if p.required}
        cases.append(Failing(endpoint, "request", kwargs, error=Failure))
        cases.append(Failing(endpoint, "path", kwargs, delete_api_version=True))
        if endpoint.result in ("model", "list"):
            cases.append(Failing(endpoint, "result", kwargs, table.good_response(endpoint), model_fails=True))
    cases.append(Failing(BY_NAME["sync_item_list"], "params.order_by", {"source_id": 3, "order_by": NoValue()}))
    return cases


FAILURES = failures()


def provoke(subject: twin.Subject, case: Failing):
    """Calls the function so that it fails at the step; gives the exception and the client."""
    namespace = subject.namespace(case.endpoint)
    if case.endpoint.model:
        namespace.set(
            case.endpoint.model, recording_model(case.endpoint.model, fail_at=1 if case.model_fails else None)
        )
    if case.delete_api_version:
        namespace.delete("API_VERSION")
    client = RecordingClient(case.response, case.error and case.error("request failed"))
    try:
        subject.function(case.endpoint)(client, **case.kwargs)
    except Exception as error:
        return error, client
    raise AssertionError(f"{case.id} did not fail")


def expected_locals(case: Failing, client) -> dict:
    values = {**case.endpoint.valid_values(client), **case.kwargs}
    values = {
        p.name: values[p.name] if p.required or p.name in case.kwargs else p.default for p in case.endpoint.params
    }
    return {**values, **case.bound_locals(values)}


def the_source_line_after(text: str, endpoint: Endpoint) -> str:
    lines = text.splitlines()
    for index, line in enumerate(lines):
        if line.startswith(f'  File "{endpoint.source}", line ') and line.rsplit(".", 1)[-1].endswith(endpoint.name):
            return lines[index + 1]
    raise AssertionError(text)


@pytest.mark.parametrize("case", FAILURES, ids=[case.id for case in FAILURES])
def test_the_entry_shows_its_source_line_and_the_frames_values(subject, case):
    error, client = provoke(subject, case)
    entry = twin.own_entry(error, case.endpoint)
    assert entry.tb_lineno == case.line
    source = linecache.getline(case.endpoint.source, case.line)
    text = "".join(traceback.format_exception(error))
    assert the_source_line_after(text, case.endpoint) == "    " + source.strip()
    assert entry.tb_frame.f_locals == expected_locals(case, client)
    assert "item" not in entry.tb_frame.f_locals  # no Python frame shows the comprehension's
    assert entry.tb_frame.f_globals is subject.function(case.endpoint).__globals__


def test_the_entry_of_a_conversion_shows_the_values_converted_before_it():
    client = RecordingClient([])
    with pytest.raises(TypeError) as caught:
        table.function("sync_item_list")(client, 3.5, limit="ten")
    entry = twin.own_entry(caught.value, BY_NAME["sync_item_list"])
    assert entry.tb_lineno == BY_NAME["sync_item_list"].param("limit").line
    values = entry.tb_frame.f_locals
    assert (values["source_id"], values["offset"], values["limit"]) == (3, 0, "ten")
    assert "params" not in values


def test_the_entry_of_a_binding_failure_shows_no_values():
    with pytest.raises(TypeError) as caught:
        table.function("sync_item_get")(RecordingClient())
    entry = twin.own_entry(caught.value, BY_NAME["sync_item_get"])
    assert entry.tb_frame.f_locals == {}
    assert linecache.getline(BY_NAME["sync_item_get"].source, entry.tb_lineno).startswith("def sync_item_get(")


class Marker:
    pass


def entries_of(error: BaseException, endpoint: Endpoint) -> list:
    """The traceback entries of the function (none for a Python function's binding failure,
    which its caller raises)."""
    found = []
    tb = error.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == endpoint.source:
            found.append(tb)
        tb = tb.tb_next
    return found


FAILING_TWICE = {
    "binding": lambda f, client: f(client),
    "conversion": lambda f, client: f(client, "7"),
    "request": lambda f, client: f(RecordingClient(error=Failure("request failed")), 5),
}


def write_marker(entries: list) -> weakref.ref:
    """Writes a new object into the f_locals of each entry's frame; gives a weak reference to it."""
    marker = Marker()
    for entry in entries:
        entry.tb_frame.f_locals["marker"] = marker
    return weakref.ref(marker)


def two_failures(function, how):
    """The exceptions of two calls of `function` that fail the same way."""
    errors = []
    for _ in range(2):
        with pytest.raises(Exception) as caught:
            FAILING_TWICE[how](function, RecordingClient({"n": 1}))
        errors.append(caught.value)
    return errors


@pytest.mark.parametrize("how", FAILING_TWICE)
def test_each_failure_has_a_frame_of_its_own(subject, how):
    """Two failures of one function share no frame: a value written into the f_locals of one
    failure's entry is not in the other's (what TracebackException(capture_locals=True)
    shows), and lives only as long as the traceback that holds it."""
    endpoint = BY_NAME["sync_item_get"]
    errors = two_failures(subject.function(endpoint), how)
    first, second = (entries_of(error, endpoint) for error in errors)
    assert len(first) == len(second)
    alive = write_marker(first)
    for entry in second:
        assert all(entry.tb_frame is not other.tb_frame for other in first)
        assert "marker" not in entry.tb_frame.f_locals
        # From the entry on: the test's own frame would keep what its locals held.
        shown = traceback.TracebackException(type(errors[1]), errors[1], entry, capture_locals=True)
        assert "marker" not in (shown.stack[0].locals or {})
    del first
    errors[0] = None
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("how", ["conversion", "request"])
def test_the_frames_of_an_entry_refer_to_a_function_of_their_code(subject, how):
    """As the frames of a Python function's calls, each entry's frame refers (for the garbage
    collector) to a function whose code, globals and builtins are the frame's: one function
    for every failure at the line, where the interpreter's layout is proven (the public
    route's frames have one each)."""
    endpoint = BY_NAME["sync_item_get"]
    frames = [entries_of(error, endpoint)[-1].tb_frame for error in two_failures(subject.function(endpoint), how)]
    owners = [[r for r in gc.get_referents(frame) if isinstance(r, types.FunctionType)] for frame in frames]
    for frame, (owner,) in zip(frames, owners, strict=True):
        assert owner.__code__ is frame.f_code
        assert owner.__globals__ is frame.f_globals
        assert owner.__builtins__ is frame.f_builtins
    if not table.PUBLIC_ROUTES:
        assert owners[0][0] is owners[1][0]


def test_the_values_live_as_long_as_the_traceback(subject):
    """As a Python frame's: the client lives while the traceback does, and not after."""
    endpoint = BY_NAME["sync_item_get"]
    client = RecordingClient(error=Failure("request failed"))
    alive = weakref.ref(client)
    try:
        subject.function(endpoint)(client, 5)
    except Failure as error:
        kept = error
    del client
    assert alive() is not None
    kept.__traceback__ = None
    del kept
    gc.collect()
    assert alive() is None


# ---------------------------------------------------------------------------
# The renderers built on linecache


def test_rich_shows_the_source_and_the_locals(subject):
    rich_console = pytest.importorskip("rich.console")
    rich_traceback = pytest.importorskip("rich.traceback")
    case = next(c for c in FAILURES if c.id == "sync_item_get-result")
    error, _ = provoke(subject, case)
    console = rich_console.Console(file=io.StringIO(), width=200, color_system=None)
    console.print(rich_traceback.Traceback.from_exception(type(error), error, error.__traceback__, show_locals=True))
    text = console.file.getvalue()
    # The entry's header: the file where it exists, here the code's name and the line.
    block = text[text.index(f"{subject.function(case.endpoint).__code__.co_name}:{case.line}") :]
    block = block[: block.index("fakes.py:")]
    assert re.search(rf"❱ *{case.line} │ *return SyncItemRead\.model_validate\(response_data\)", block)
    assert re.search(r"│ response_data = \{'n': 0\}", block) and re.search(r"│ +item_id = 42", block)
    assert "Could not get source" not in text


def test_ipython_shows_the_source_and_the_values(subject):
    ultratb = pytest.importorskip("IPython.core.ultratb")
    case = next(c for c in FAILURES if c.id == "connector_install_from_pypi-request")
    error, _ = provoke(subject, case)
    try:
        formatter = ultratb.VerboseTB(theme_name="nocolor")
    except TypeError:  # before IPython 9
        formatter = ultratb.VerboseTB(color_scheme="NoColor")
    text = formatter.text(type(error), error, error.__traceback__)
    block = text[text.index(case.endpoint.source) :]
    assert re.search(rf"--> *{case.line} *client\.post\(", block)
    assert "package_name" in block


PYTEST_FILE = """
import sys
sys.path.insert(0, {tests!r})
import endpoint_table as table
import twin
from fakes import RecordingClient

table.schema_stubs_if_needed()
subject = twin.subject({kind!r})


def test_fails():
    subject.function("sync_item_get")(RecordingClient(error=KeyError("wanted")), 5)
"""


def test_pytest_reports_the_source_line_and_the_arguments(subject, tmp_path):
    path = tmp_path / "test_endpoint_fails.py"
    path.write_text(PYTEST_FILE.format(tests=TESTS, kind=subject.kind))
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--tb=long", "-l", str(path)],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        timeout=120,
    )
    endpoint = BY_NAME["sync_item_get"]
    out = result.stdout
    assert "???" not in out
    assert f"\n{endpoint.source}:{endpoint.request_line}: \n" in out
    assert re.search(r"^client = <fakes\.RecordingClient object at 0x[0-9a-f]+>, item_id = 5$", out, re.M)
    assert re.search(r'^> +response_data = client\.get\(f"/api/\{API_VERSION\}/sync/items/\{item_id\}"\)$', out, re.M)
    assert re.search(r"^item_id +  = 5$", out, re.M)


UNCAUGHT = """
import sys
sys.path.insert(0, {tests!r})
import endpoint_table as table
import twin
from fakes import RecordingClient

table.schema_stubs_if_needed()
twin.subject({kind!r}).function("sync_item_get")(RecordingClient(error=KeyError("wanted")), 5)
"""


def test_the_interpreters_printer_shows_the_line_from_3_13(subject):
    """The interpreter's own printer of an uncaught exception reads files alone on 3.11 and
    3.12 (no line for a file that does not exist, the twin's neither); from 3.13 it is the
    traceback module's."""
    result = subprocess.run(
        [sys.executable, "-c", UNCAUGHT.format(tests=TESTS, kind=subject.kind)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    shown = 'response_data = client.get(f"/api/{API_VERSION}/sync/items/{item_id}")' in result.stderr
    assert shown == (sys.version_info >= (3, 13)), result.stderr


POST_MORTEM = """
import sys
sys.path.insert(0, {tests!r})
import pdb
import endpoint_table as table
import twin
from fakes import RecordingClient

table.schema_stubs_if_needed()
try:
    twin.subject({kind!r}).function("sync_item_get")(RecordingClient(error=KeyError("wanted")), 5)
except KeyError as error:
    pdb.post_mortem(error.__traceback__)
"""


def test_a_post_mortem_debugger_shows_the_values_and_the_source(subject):
    result = subprocess.run(
        [sys.executable, "-c", POST_MORTEM.format(tests=TESTS, kind=subject.kind)],
        input="up\nup\np item_id, client.requests[0].path\nl\nq\n",
        capture_output=True,
        text=True,
        timeout=120,
    )
    endpoint = BY_NAME["sync_item_get"]
    out = result.stdout
    # pdb names the file by its absolute name: the view is in linecache under that too
    assert re.search(rf"^\(Pdb\) > \S*/{endpoint.source}\({endpoint.request_line}\)", out, re.M), out
    assert "(5, '/api/v1/sync/items/5')" in out
    assert re.search(rf"^ *{endpoint.request_line} +->\s+response_data = client\.get\(", out, re.M), out
