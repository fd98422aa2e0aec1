"""Failures in the endpoint bodies: one table over all the endpoints.

Each row makes one step of one endpoint's body fail: API_VERSION missing or
without a text, a client without the method or one that raises, the model
class missing, without model_validate or raising, a response that cannot be
walked, a result of the wrong type, an enumeration value that cannot be read.
The call raises that very exception (or the interpreter's, with its text),
with one traceback entry of the endpoint at the line tests/endpoint_table.py
gives for the step, and the request is made exactly when the step comes
after it.

The last test compares every line of that table with what tracebacks report.
"""

from __future__ import annotations

import itertools
from dataclasses import dataclass, field
from typing import Any, Callable

import endpoint_table as table
import pytest
from endpoint_table import ENDPOINTS, INT, NO_TEST, TRUTH, Endpoint, endpoint_entry
from fakes import Namespace, RecordingClient, entries, recording_model
from native_helpers import load_failalloc

GOOD = object()  # the endpoint's good response


class FormatRaises:
    def __init__(self):
        self.error = LookupError("no text form")

    def __format__(self, how):
        raise self.error


class FormatGivesInt:
    def __format__(self, how):
        return 5


class Joined(str):
    """ "v1" that notes when the path is joined."""

    joined = False

    def __format__(self, how):
        self.joined = True
        return str.__str__(self)


class NoModelValidate:
    pass


class RaisingValue:
    def __init__(self):
        self.error = KeyError("value")

    @property
    def value(self):
        raise self.error


class Member:
    """Stands for an enumeration member: only `value` is read."""

    def __init__(self, value):
        self.value = value


class RaisingBool:
    def __bool__(self):
        raise ArithmeticError("no truth value")


@dataclass
class Scene:
    """What one case calls the endpoint with, and what it checks afterwards."""

    client: Any
    kwargs: dict = field(default_factory=dict)
    raised: BaseException | None = None  # the very object that must reach the caller
    client_frames: bool = False  # the client's frames follow the endpoint's entry
    after: Callable[[], None] | None = None


@dataclass(frozen=True)
class Case:
    endpoint: Endpoint
    kind: str
    step: str  # the body step of the table whose line the entry carries
    exception: type
    message: str
    requested: bool
    prepare: Callable[[Namespace], Scene]

    @property
    def id(self) -> str:
        return f"{self.endpoint.name}-{self.kind}"


def interpreter_text(action: Callable[[], Any]) -> str:
    """The text of the exception the interpreter raises for `action`: where the
    endpoint passes on the interpreter's own failure, the texts are the same."""
    try:
        action()
    except Exception as error:
        return str(error)
    raise AssertionError("the action did not fail")


def client_for(endpoint: Endpoint, response: Any = GOOD, error: BaseException | None = None) -> RecordingClient:
    return RecordingClient(table.good_response(endpoint) if response is GOOD else response, error)


def cases_for(e: Endpoint) -> list[Case]:
    cases = []

    def case(kind, step, exception, message, requested):
        def register(prepare):
            cases.append(Case(e, kind, step, exception, message, requested, prepare))
            return prepare

        return register

    # API_VERSION and its text

    @case("api-version-missing", "path", NameError, "name 'API_VERSION' is not defined", False)
    def _(ns):
        ns.delete("API_VERSION")
        return Scene(client_for(e))

    @case("api-version-text-raises", "path", LookupError, "no text form", False)
    def _(ns):
        value = FormatRaises()
        ns.set("API_VERSION", value)
        return Scene(client_for(e), raised=value.error)

    @case("api-version-text-not-str", "path", TypeError, interpreter_text(lambda: format(FormatGivesInt(), "")), False)
    def _(ns):
        ns.set("API_VERSION", FormatGivesInt())
        return Scene(client_for(e))

    # The client

    for bare in (None, object()):
        kind = type(bare).__name__

        @case(f"client-{kind}-lacks-{e.method}", "request", AttributeError,
              interpreter_text(lambda: getattr(bare, e.method)), False)  # fmt: skip
        def _(ns, bare=bare):
            version = Joined("v1")
            ns.set("API_VERSION", version)

            def after():
                assert version.joined  # the path was complete before the method was looked for

            return Scene(bare, after=after)

    @case("client-raises", "request", ConnectionError, "service down", True)
    def _(ns):
        error = ConnectionError("service down")
        return Scene(client_for(e, error=error), raised=error, client_frames=True)

    # The model class

    if e.model:

        @case("model-missing", "result", NameError, f"name '{e.model}' is not defined", True)
        def _(ns):
            ns.delete(e.model)
            return Scene(client_for(e))

        @case("model-lacks-model-validate", "result", AttributeError,
              interpreter_text(lambda: NoModelValidate.model_validate), True)  # fmt: skip
        def _(ns):
            ns.set(e.model, NoModelValidate)
            return Scene(client_for(e))

    if e.result == "list":

        @case("model-raises-on-the-third-item", "result", ValueError, "invalid third item", True)
        def _(ns):
            error = ValueError("invalid third item")
            model = recording_model(e.model, fail_at=3, error=error)
            ns.set(e.model, model)
            response = [{"id": 1}, {"id": 2}, {"id": 3}, {"id": 4}]

            def after():
                assert model.calls == response[:3]  # and no further

            return Scene(client_for(e, response), raised=error, after=after)

        @case("response-not-iterable", "result", TypeError, interpreter_text(lambda: iter(None)), True)
        def _(ns):
            return Scene(client_for(e, None))

        @case("response-raises-midway", "result", RuntimeError, "stream broke", True)
        def _(ns):
            error = RuntimeError("stream broke")

            def stream():
                yield {"id": 1}
                raise error

            def after():
                assert ns.module.__dict__[e.model].calls == [{"id": 1}]

            return Scene(client_for(e, stream()), raised=error, after=after)

    if e.result == "model":

        @case("model-raises", "result", ValueError, "invalid item", True)
        def _(ns):
            error = ValueError("invalid item")
            model = recording_model(e.model, fail_at=1, error=error)
            ns.set(e.model, model)
            response = {"bad": 1}

            def after():
                assert len(model.calls) == 1 and model.calls[0] is response

            return Scene(client_for(e, response), raised=error, after=after)

    if e.result == "str":

        @case("result-not-str", "result", TypeError, "Expected str, got list", True)
        def _(ns):
            return Scene(client_for(e, []))

    # Untested parameters whose `value` is sent (the enumerations of sync_item_list)

    for step in e.steps:
        if not step.name.startswith("params.") or e.param(step.name[len("params.") :]).test != NO_TEST:
            continue
        name = step.name[len("params.") :]

        @case(f"{name}-str-without-value", step.name, AttributeError, interpreter_text(lambda: "id".value), False)
        def _(ns, name=name):
            return Scene(client_for(e), {name: "id"})

        @case(f"{name}-object-without-value", step.name, AttributeError,
              interpreter_text(lambda: object().value), False)  # fmt: skip
        def _(ns, name=name):
            return Scene(client_for(e), {name: object()})

        @case(f"{name}-value-raises", step.name, KeyError, "'value'", False)
        def _(ns, name=name):
            value = RaisingValue()
            return Scene(client_for(e), {name: value}, raised=value.error)

    return cases


CASES = [case for endpoint in ENDPOINTS for case in cases_for(endpoint)]


def run(case: Case, namespaces) -> BaseException:
    """Runs one case and checks it; returns the exception raised."""
    e = case.endpoint
    scene = case.prepare(namespaces.of(e))
    function = table.function(e)
    with pytest.raises(case.exception) as caught:
        function(*e.valid_args(scene.client), **scene.kwargs)
    error = caught.value
    assert type(error) is case.exception
    assert str(error) == case.message
    if scene.raised is not None:
        assert error is scene.raised  # passed through unchanged
    line = e.line(case.step)
    assert endpoint_entry(error, e) == line

    # The entry stands where a Python function's frame would: after the caller's line.
    found = entries(error)
    at = found.index((e.source, line, e.full_name))
    assert found[at - 1][0] == __file__
    if scene.client_frames:  # ... and before the frames of what it called
        assert found[at + 1 :] and all(place[0].endswith("fakes.py") for place in found[at + 1 :])
    tb = error.__traceback__
    for _ in range(at):
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(table.module(e))
    assert tb.tb_frame.f_code.co_firstlineno == line

    if isinstance(scene.client, RecordingClient):
        assert len(scene.client.requests) == (1 if case.requested else 0)
    if scene.after is not None:
        scene.after()
    return error


@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_body_failure(case, models):
    run(case, models)


def test_every_endpoint_has_the_rows_of_its_steps():
    """The rows reach every body step that an ordinary failure can reach."""
    for e in ENDPOINTS:
        steps = {case.step for case in CASES if case.endpoint is e}
        assert {"path", "request"} <= steps, e.name
        assert ("result" in steps) == (e.result != "none"), e.name


# ---------------------------------------------------------------------------
# Every line of the table is one that a traceback reports


def _holding_dicts():
    """Enough live dicts to empty the interpreter's free lists of dicts and their keys,
    so that making a mapping has to allocate and can fail."""
    return [{"key": number} for number in range(200)]


class QuietClient:
    """Answers with the good response and does nothing else: what runs in the
    client while allocations fail is the interpreter's, not the endpoint's
    (3.12.1 crashes when iterating a dict's items meets a failing allocation)."""

    def __init__(self, response):
        self.response = response

    def _answer(self, path, **keywords):
        return self.response

    get = post = patch = delete = _answer


class QuietModel:
    @classmethod
    def model_validate(cls, data):
        return data


def _lines_out_of_memory(e: Endpoint, kwargs: dict) -> set:
    """The lines of the entries that MemoryError carries when each allocation of a call fails in turn."""
    failalloc = load_failalloc()
    function = table.function(e)
    args = tuple(e.valid_args(QuietClient(table.good_response(e))))
    lines = set()
    for allowed in itertools.count():
        held = _holding_dicts()
        _, error, _, failed = failalloc.call(allowed, function, args, kwargs, False)
        del held
        if error is not None:
            assert isinstance(error, (MemoryError, SystemError)), (allowed, error)
            line = endpoint_entry(error, e)
            if line is not None:
                lines.add(line)
        if not failed:
            return lines
        assert allowed < 5000, "the call still met a failing allocation"


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_every_line_of_the_table_is_one_a_traceback_reports(endpoint, models):
    """The lines a failure can carry are exactly the table's lines of the endpoint.

    Binding, each conversion and every row above give theirs; the steps that
    only running out of memory can fail (making and growing a mapping) give
    theirs when each allocation of a call fails in turn, with the optional
    keys given in every combination, so that each insert that can grow the
    mapping is made where it does.
    """
    e = endpoint
    function = table.function(e)
    reported = set()

    with pytest.raises(TypeError) as caught:
        function()
    reported.add(endpoint_entry(caught.value, e))
    required = {p.name: p.valid for p in e.params[1:] if p.required}
    for param in e.params:
        if param.test in (INT, TRUTH):
            failing = {param.name: "x" if param.test == INT else RaisingBool()}
            with pytest.raises((TypeError, ArithmeticError)) as caught:
                function(client_for(e), **{**required, **failing})
            reported.add(endpoint_entry(caught.value, e))

    for case in CASES:
        if case.endpoint is e:
            models.restore()
            models.bind_models()
            reported.add(endpoint_entry(run(case, models), e))
    models.restore()
    models.bind_models(lambda name: QuietModel)

    optional = [s.name[len("params.") :] for s in e.steps if s.name.startswith("params.")]
    values = {name: e.param(name).valid if e.param(name).test != NO_TEST else Member("v") for name in optional}
    for count in range(len(optional) + 1):
        for given in itertools.combinations(optional, count):
            reported |= _lines_out_of_memory(e, {name: values[name] for name in given})

    assert reported == e.lines, (sorted(reported - e.lines), sorted(e.lines - reported))
    never = {s.line for s in e.steps if not s.can_fail}
    assert not reported & never
