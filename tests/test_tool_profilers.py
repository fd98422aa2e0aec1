"""Profilers: every endpoint call is told to them as a Python function's is, with the
endpoint's __code__, its callees (the client's method, model_validate) and its return or
exception; a profiler's own exception ends the call as it ends a Python function's.

Every check runs on the endpoint function and on its plain-Python twin (tests/twin.py) with
the same assertion.  3.12 has no C API that tells sys.monitoring's tools of a call: cProfile
and every sys.monitoring tool there cannot hear of an endpoint's (the tests say so), while
the profile function of sys.setprofile can, as on every version.
"""

from __future__ import annotations

import cProfile
import gc
import inspect
import itertools
import json
import pstats
import sys
import textwrap
import traceback
from pathlib import Path

import endpoint_table as table
import pytest
import twin
from endpoint_table import BY_NAME, ENDPOINTS, Endpoint
from fakes import RecordingClient, run_fresh

TESTS = str(Path(__file__).resolve().parent)

# cProfile is a sys.monitoring tool from 3.12; only 3.12 has no C API to tell it of a call.
MONITORING_WITHOUT_C_API = sys.version_info[:2] == (3, 12)


@pytest.fixture(autouse=True)
def models(request):
    if "subject" in request.fixturenames:
        request.getfixturevalue("subject").bind_models()


# The tests that hold on the public routes too, where no profiler is told of
# an endpoint's call (the last test shows that).
HOLD_ON_PUBLIC_ROUTES = {
    "test_a_tracer_is_not_told_of_the_call",
    "test_without_the_interpreters_layout_the_values_stay_and_profilers_hear_nothing",
}


@pytest.fixture(autouse=True)
def _told_only_where_the_layout_is_proven(request):
    if not table.PUBLIC_ROUTES or request.node.originalname in HOLD_ON_PUBLIC_ROUTES:
        return
    if "subject" not in request.fixturenames or request.getfixturevalue("subject").kind == "endpoint":
        pytest.skip("on the public routes no profiler is told of an endpoint's call")


def call(subject: twin.Subject, endpoint: Endpoint, error: type | None = None):
    client = RecordingClient(table.good_response(endpoint), error and error("request failed"))
    function = subject.function(endpoint)
    return function(*endpoint.valid_args(client)), client


def heard(subject: twin.Subject) -> bool:
    """Whether cProfile and sys.monitoring's tools hear of the subject's calls."""
    return subject.kind == "twin" or not MONITORING_WITHOUT_C_API


def without_comprehension(name: str) -> str:
    """3.11 runs a comprehension in a frame of its own, which the twin's listings have."""
    return "<listcomp>" if name == "<listcomp>" else name


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_cprofile_counts_each_call_with_the_clients_method_as_callee(subject, endpoint):
    profiler = cProfile.Profile()
    profiler.enable()
    for _ in range(3):
        call(subject, endpoint)
    profiler.disable()
    stats = pstats.Stats(profiler).stats
    key = (endpoint.source, endpoint.def_line, endpoint.name)
    if not heard(subject):
        assert key not in stats
        return
    assert stats[key][1] == 3  # calls
    callees = {k[2]: v[4][key][1] for k, v in stats.items() if key in v[4]}
    # The listings' model_validate: the twin's comprehension frame on 3.11 stands between.
    expected = {endpoint.method: 3}
    if endpoint.model and not (endpoint.result == "list" and subject.kind == "twin" and sys.version_info < (3, 12)):
        expected["model_validate"] = 3 * (3 if endpoint.result == "list" else 1)
    assert {name: callees.get(name) for name in expected} == expected


def profile_events(subject: twin.Subject, endpoint: Endpoint, error: type | None = None) -> list:
    events = []
    names = {endpoint.name, endpoint.method, "_request", "model_validate"}

    def profile(frame, event, arg):
        name = twin.frame_names(frame)
        if event in ("call", "return") and name in names | {"<listcomp>"}:
            back = twin.frame_names(frame.f_back)
            events.append((event, name, frame.f_lineno if name == endpoint.name else None, back))

    sys.setprofile(profile)
    try:
        call(subject, endpoint, error)
    except Exception as raised:
        events.append(("raised", type(raised).__name__))
    finally:
        sys.setprofile(None)
    # 3.11's comprehension frame, in the twin's listings: its callees are the function's.
    return [
        (e[0], e[1], e[2], endpoint.name if e[-1] == "<listcomp>" else e[-1]) if len(e) == 4 else e
        for e in events
        if len(e) != 4 or e[1] != "<listcomp>"
    ]


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_setprofile_hears_the_call_its_callees_and_the_return(subject, endpoint):
    """Each callee's f_back is the function's frame, which stands at its def line."""
    here = inspect.currentframe().f_code.co_name
    events = profile_events(subject, endpoint)
    assert events[0] == ("call", endpoint.name, endpoint.def_line, "call")
    assert events[-1][:2] == ("return", endpoint.name)
    assert events[1] == ("call", endpoint.method, None, endpoint.name)
    if endpoint.model:
        assert ("call", "model_validate", None, endpoint.name) in events
    assert here  # the caller of call() is this test's helper


def test_setprofile_hears_a_failing_call_return_no_value(subject):
    endpoint = BY_NAME["connector_get"]
    events = profile_events(subject, endpoint, error=LookupError)
    assert events[0] == ("call", endpoint.name, endpoint.def_line, "call")
    assert events[-2][:2] == ("return", endpoint.name)
    assert events[-1] == ("raised", "LookupError")


def test_the_profile_module_measures_the_calls(subject):
    import profile

    endpoint = BY_NAME["sync_item_get"]
    profiler = profile.Profile()
    # The profile module loses count ("Bad call") where a collection runs Python code
    # of its own in the middle (hypothesis's gc callback, once it is imported).
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        profiler.runcall(lambda: [call(subject, endpoint) for _ in range(2)])
    finally:
        if gc_was_enabled:
            gc.enable()
    stats = pstats.Stats(profiler).stats
    key = (endpoint.source, endpoint.def_line, endpoint.name)
    assert stats[key][1] == 2
    assert any(key in v[4] and k[2] == "get" for k, v in stats.items())


def raising_profile_outcome(subject: twin.Subject, when: str) -> tuple:
    """A profile function raises at the call of sync_item_get, at its return, or at its
    end with the client's exception: what reaches the caller, the function's traceback
    entries, the requests made, and whether the profile function stays set."""
    endpoint = BY_NAME["sync_item_get"]

    def profile(frame, event, arg):
        if twin.frame_names(frame) == endpoint.name and event == ("call" if when == "call" else "return"):
            raise ArithmeticError(when)

    client = RecordingClient(table.good_response(endpoint), KeyError("k") if when == "unwind" else None)
    sys.setprofile(profile)
    try:
        subject.function(endpoint)(client, 5)
        outcome = None
    except BaseException as error:
        entries = [(twin.frame_names(f), line) for f, line in traceback.walk_tb(error.__traceback__)]
        outcome = (
            type(error).__name__,
            str(error),
            [e for e in entries if e[0] == endpoint.name],
            type(error.__context__).__name__,
        )
    finally:
        kept = sys.getprofile() is profile
        sys.setprofile(None)
    return outcome, len(client.requests), kept


@pytest.mark.parametrize("when", ["call", "return", "unwind"])
def test_a_profile_functions_exception_ends_the_call_as_a_python_functions(when):
    """The same outcome as the twin's, on the interpreter that runs (the details have
    changed between releases of 3.11)."""
    table.schema_stubs_if_needed()
    outcomes = {}
    for kind in twin.IMPLEMENTATIONS:
        made = twin.subject(kind)
        made.bind_models()
        try:
            outcomes[kind] = raising_profile_outcome(made, when)
        finally:
            made.restore()
    if sys.version_info < (3, 12) and when != "call":
        # Some 3.11 releases (Debian's 3.11.2) add an entry of the frame the profile
        # function was given when it raises, at the line that frame stands at: a Python
        # function's at the line it returns from, the endpoint's at its def line.
        for kind, ((name, text, entries, context), requests, kept) in outcomes.items():
            outcomes[kind] = ((name, text, [entry[0] for entry in entries], context), requests, kept)
    assert outcomes["endpoint"] == outcomes["twin"]
    (name, text, entries, _), requests, kept = outcomes["endpoint"]
    assert (name, text) == ("ArithmeticError", when)
    assert requests == (0 if when == "call" else 1)
    assert kept is False  # the interpreter takes away a profile function that raised
    if when == "call":
        assert entries[-1] == ("sync_item_get", BY_NAME["sync_item_get"].def_line)


def test_a_callee_sees_the_functions_frame_under_a_profiler(subject):
    """With a profiler, the function has a frame while it runs, as a Python function has:
    a callee's stack and the collector meet it."""
    endpoint = BY_NAME["sync_item_get"]
    seen = []

    class Client(RecordingClient):
        def get(self, *args, **kwargs):
            gc.collect()
            frames = inspect.stack()
            seen.append([(twin.frame_names(f.frame), f.frame.f_locals.get("item_id")) for f in frames[1:2]])
            return super().get(*args, **kwargs)

    sys.setprofile(lambda frame, event, arg: None)
    try:
        subject.function(endpoint)(Client({"n": 1}), 5)
    finally:
        sys.setprofile(None)
    assert seen == [[(endpoint.name, 5)]]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
def test_a_monitoring_tool_hears_start_return_raise_and_unwind(subject):
    endpoint = BY_NAME["connector_get"]
    monitoring = sys.monitoring
    tool = 3
    events = []
    watched = {endpoint.name, endpoint.method, "_request"}

    def named(code) -> str:
        return code.co_name.rsplit(".", 1)[-1]

    def on_start(code, offset):
        if named(code) in watched:
            events.append(("start", named(code)))

    def on_return(code, offset, value):
        if named(code) in watched:
            events.append(("return", named(code)))

    def on_raise(code, offset, error):
        if named(code) == endpoint.name:
            events.append(("raise", named(code), type(error).__name__))

    def on_unwind(code, offset, error):
        if named(code) in watched:
            events.append(("unwind", named(code), type(error).__name__))

    E = monitoring.events
    monitoring.use_tool_id(tool, "test")
    try:
        for event, callback in [(E.PY_START, on_start), (E.PY_RETURN, on_return), (E.RAISE, on_raise),
                                (E.PY_UNWIND, on_unwind)]:  # fmt: skip
            monitoring.register_callback(tool, event, callback)
        monitoring.set_events(tool, E.PY_START | E.PY_RETURN | E.RAISE | E.PY_UNWIND)
        call(subject, endpoint)
        with pytest.raises(LookupError):
            call(subject, endpoint, LookupError)
    finally:
        monitoring.set_events(tool, 0)
        monitoring.free_tool_id(tool)
    method = endpoint.method
    own = [
        ("start", endpoint.name), ("start", method), ("start", "_request"), ("return", "_request"),
        ("return", method), ("return", endpoint.name),
        ("start", endpoint.name), ("start", method), ("start", "_request"), ("unwind", "_request", "LookupError"),
        ("unwind", method, "LookupError"), ("raise", endpoint.name, "LookupError"),
        ("unwind", endpoint.name, "LookupError"),
    ]  # fmt: skip
    if heard(subject):
        assert events == own
    else:
        assert [e for e in events if e[1] == endpoint.name] == []


# The events of a call that a sys.monitoring tool can listen to.
MONITORED = ["PY_START", "PY_RETURN", "RAISE", "PY_UNWIND"]
EVENT_SETS = [(event,) for event in MONITORED] + list(itertools.combinations(MONITORED, 2))
TOOL = 4


class MonitoringTool:
    """A sys.monitoring tool listening to some of the events, everywhere or on one code object
    alone; it records the events of that code object, and its callbacks give `answer`."""

    def __init__(self, events, code, where: str, answer=None):
        self.events, self.code, self.where, self.answer = events, code, where, answer
        self.seen = []

    def __enter__(self):
        monitoring = sys.monitoring
        monitoring.use_tool_id(TOOL, "test")
        mask = 0
        for event in self.events:
            number = getattr(monitoring.events, event)
            mask |= number
            monitoring.register_callback(TOOL, number, self.callback(event))
        try:
            if self.where == "everywhere":
                monitoring.set_events(TOOL, mask)
            else:
                monitoring.set_local_events(TOOL, self.code, mask)
        except ValueError as error:  # an event that no code object has of its own
            self.seen.append(("refused", str(error)))
        return self

    def callback(self, event):
        def record(code, offset, *argument):
            if code is self.code:
                shown = type(argument[0]).__name__ if event in ("RAISE", "PY_UNWIND") else None
                self.seen.append((event, shown))
                return self.answer
            return None

        return record

    def __exit__(self, *exc):
        monitoring = sys.monitoring
        monitoring.set_events(TOOL, 0)
        try:
            monitoring.set_local_events(TOOL, self.code, 0)
        finally:
            monitoring.free_tool_id(TOOL)


def calls_under(tool_events, subject, endpoint, where, answer=None, rounds=1) -> list:
    """A succeeding and a failing call, `rounds` times (restarting the disabled events
    between rounds), under a tool: what it saw, and what each call gave."""
    function = subject.function(endpoint)
    with MonitoringTool(tool_events, function.__code__, where, answer) as tool:
        for round in range(rounds):
            if round:
                sys.monitoring.restart_events()
            for error in (None, LookupError):
                try:
                    call(subject, endpoint, error)
                    tool.seen.append("returned")
                except Exception as raised:
                    tool.seen.append(type(raised).__name__)
    return tool.seen


def heard_by_each_kind(events, where, *returned, **rounds):
    """What a tool hears of connector_get's calls (calls_under), for the endpoint and its twin."""
    table.schema_stubs_if_needed()
    endpoint = BY_NAME["connector_get"]
    seen = {}
    for kind in twin.IMPLEMENTATIONS:
        made = twin.subject(kind)
        made.bind_models()
        try:
            seen[kind] = calls_under(events, made, endpoint, where, *returned, **rounds)
        finally:
            made.restore()
    return seen


@pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring is 3.12's")
@pytest.mark.parametrize("where", ["everywhere", "on the code"])
@pytest.mark.parametrize("events", EVENT_SETS, ids="+".join)
def test_a_monitoring_tool_hears_each_event_it_listens_to(where, events):
    """Each of the four events alone and with each other one, listened to everywhere or on
    the function's __code__ alone: the tool hears of the endpoint's calls what it hears of a
    Python function's (3.12 has no C API to tell it: nothing there)."""
    seen = heard_by_each_kind(events, where)
    assert any(isinstance(item, tuple) for item in seen["twin"])
    if MONITORING_WITHOUT_C_API:
        assert [item for item in seen["endpoint"] if isinstance(item, tuple) and item[0] != "refused"] == []
    else:
        assert seen["endpoint"] == seen["twin"]


@pytest.mark.skipif(sys.version_info < (3, 13), reason="no C API to tell sys.monitoring's tools before 3.13")
@pytest.mark.parametrize("where", ["everywhere", "on the code"])
@pytest.mark.parametrize("event", MONITORED)
def test_disable_returned_by_a_callback_does_as_for_a_python_function(where, event):
    """DISABLE stops an event that can be disabled where it was heard, until restart_events();
    returned for one that cannot, the interpreter's ValueError and the callback's removal."""
    seen = heard_by_each_kind((event,), where, sys.monitoring.DISABLE, rounds=2)
    assert seen["endpoint"] == seen["twin"]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="cProfile is a sys.monitoring tool from 3.12")
def test_setprofile_and_cprofile_together_each_hear_a_call_once(subject):
    endpoint = BY_NAME["sync_item_reset"]
    heard_by_setprofile = []

    def profile(frame, event, arg):
        if event in ("call", "return") and twin.frame_names(frame) == endpoint.name:
            heard_by_setprofile.append(event)

    profiler = cProfile.Profile()
    profiler.enable()
    sys.setprofile(profile)
    try:
        call(subject, endpoint)
    finally:
        sys.setprofile(None)
        profiler.disable()
    key = (endpoint.source, endpoint.def_line, endpoint.name)
    stats = pstats.Stats(profiler).stats
    assert heard_by_setprofile == ["call", "return"]
    assert (stats[key][1] if key in stats else 0) == (1 if heard(subject) else 0)


def test_a_tracer_is_not_told_of_the_call(subject):
    """sys.settrace's tracer is told of a Python function's lines; an endpoint has none, so
    its calls are not traced (as a builtin's are not)."""
    endpoint = BY_NAME["sync_item_reset"]
    traced = []

    def trace(frame, event, arg):
        if event == "call":
            traced.append(twin.frame_names(frame))
        return None

    sys.settrace(trace)
    try:
        call(subject, endpoint)
    finally:
        sys.settrace(None)
    assert (endpoint.name in traced) == (subject.kind == "twin")
    assert endpoint.method in traced


# ---------------------------------------------------------------------------
# The interpreter's layout unproven: the public routes


def test_without_the_interpreters_layout_the_values_stay_and_profilers_hear_nothing():
    """Where the layout the modules were built with is not proven on the running
    interpreter (forced here), the entries' values are given through f_locals and no
    profiler is told of a call: nothing of the layout is read."""
    code = f"""
        import cProfile, json, pstats, sys
        sys.path.insert(0, {TESTS!r})
        import endpoint_table as table
        from fakes import RecordingClient, recording_model
        table.schema_stubs_if_needed()
        from lumaro_sdk.sync._client.resources import items
        items.SyncItemRead = recording_model("SyncItemRead", fail_at=1)
        try:
            items.sync_item_get(RecordingClient({{"n": 1}}), 5)
        except ValueError as error:
            tb = error.__traceback__
            while tb.tb_frame.f_code.co_filename != table.SOURCE[table.ITEMS]:
                tb = tb.tb_next
            shown = sorted(tb.tb_frame.f_locals)
        heard = []
        sys.setprofile(lambda frame, event, arg: heard.append(frame.f_code.co_name))
        items.SyncItemRead = recording_model("SyncItemRead")
        items.sync_item_get(RecordingClient({{"n": 1}}), 5)
        sys.setprofile(None)
        print(json.dumps({{"shown": shown, "heard": "sync_item_get" in heard}}))
    """
    for setting, heard in (("off", False), ("", True)):
        result = run_fresh(
            textwrap.dedent(code), env={**__import__("os").environ, "LUMARO_INTERPRETER_LAYOUT": setting}
        )
        assert result.returncode == 0, result.stderr
        facts = json.loads(result.stdout.splitlines()[-1])
        assert facts == {"shown": ["client", "item_id", "response_data"], "heard": heard}
