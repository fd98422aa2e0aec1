"""Reference-leak checks: every endpoint, on its success path and on each failure path.

One helper and one table.  After a warm-up, a case is called many times; the
interpreter's count of allocated memory blocks and the reference counts of
every object the call touches (client, arguments, keyword names, response,
model class, API_VERSION) must be where they were.  Under a debug
interpreter (sys.gettotalrefcount) the total number of references must not
grow either, which shows a leaked reference to any object at all.  Every
case runs a second time with a profile function set (written in C, so that
it allocates nothing itself), which each call is told to in a frame of its
own.
"""

from __future__ import annotations

import gc
import math
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

import endpoint_table as table
import pytest
from endpoint_table import ENDPOINTS, INT, NO_TEST, OPT_BOOL, OPT_STR, STR, TRUTH

table.schema_stubs_if_needed()

WARMUP = 30
REPEATS = 300
# A leak of one block or one reference per call grows the count by REPEATS;
# the interpreter's own caches and free lists move it by a few at most.
SLACK = REPEATS // 10


class Failure(Exception):
    """Raised by the clients, models and values of the cases."""


FAIL = object()  # the response item on which model_validate raises
CLIENT = object()  # stands for the client object in keyword values


class LeakModel:
    """A model class that keeps nothing: returns a fixed object or raises."""

    made = object()

    @classmethod
    def model_validate(cls, data):
        if data is FAIL:
            raise Failure("invalid item")
        return cls.made


class StaticClient:
    """Answers every request with the same response (or raises); records nothing."""

    def __init__(self, response: Any = None, error: type | None = None):
        self.response = response
        self.error = error

    def _answer(self, *args, **kwargs):
        if self.error is not None:
            raise self.error("request failed")
        return self.response

    get = post = patch = delete = _answer


class KeywordText(str):
    """A str subclass keyword name; compares through __eq__."""


class RaisingEqText(str):
    def __eq__(self, other):
        raise Failure("no comparison")

    __hash__ = str.__hash__


class RaisingBool:
    def __bool__(self):
        raise Failure("no truth value")


class RaisingFormat:
    def __format__(self, spec):
        raise Failure("no text")


class Member:
    """Stands for an enumeration member: only `value` is read."""

    def __init__(self, value):
        self.value = value


def raising_midway():
    yield {"n": 0}
    raise Failure("stream broken")


@dataclass
class Case:
    endpoint: table.Endpoint
    label: str
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    kwnames: tuple | None = None  # a raw vectorcall with these keyword names
    response: Any = None
    error: type | None = None
    client: Any = None
    namespace: dict = field(default_factory=dict)  # names to bind (or delete: None)
    fails: bool | None = True  # None: either outcome is allowed
    client_at: str = "position"  # "position", "keyword" (the CLIENT value) or "absent"

    @property
    def id(self) -> str:
        return f"{self.endpoint.name}-{self.label}"


def _fresh(value):
    """A value equal to `value` but an object of its own, so its count is its own."""
    if type(value) is int:
        return int(str(value + 1000))
    if type(value) is str:
        return (value + "-value")[:-1]
    return value


def _full_values(endpoint: table.Endpoint) -> dict:
    values = {}
    for param in endpoint.params[1:]:
        if param.name in ("order_by", "order_direction"):
            values[param.name] = Member("updated_at" if param.name == "order_by" else "asc")
        else:
            values[param.name] = _fresh(param.valid)
    return values


def cases_for(endpoint: table.Endpoint) -> list[Case]:
    params = endpoint.params
    required = [p for p in params[1:] if p.required]
    full = _full_values(endpoint)
    positional = tuple(full[p.name] for p in required)
    good = table.good_response(endpoint)
    c = []

    def case(label, args=None, kwargs=None, **more):
        c.append(Case(endpoint, label, positional if args is None else args, kwargs or {}, **more))

    # Success paths.
    case("success", response=good, fails=False)
    by_keyword = {p.name: full[p.name] for p in required}
    case("all-by-keyword", (), {"client": CLIENT, **by_keyword}, response=good, fails=False, client_at="keyword")
    if len(params) > len(required) + 1:
        case("all-given", tuple(full.values()), response=good, fails=False)
    case(
        "keyword-subclass-name",
        (),
        {KeywordText("client"): CLIENT, **by_keyword},
        response=good,
        fails=False,
        client_at="keyword",
    )
    for param in params[1:]:
        if param.test == INT:
            case(
                f"{param.name}-converted",
                (),
                {"client": CLIENT, **by_keyword, param.name: 3.9},
                response=good,
                fails=False,
                client_at="keyword",
            )
        if param.test == TRUTH:
            case(f"{param.name}-truth", kwargs={param.name: [1]}, response=good, fails=False)

    # Binding.
    if positional:
        case("too-few", positional[:-1])
    else:
        case("too-few", client_at="absent")
    case("too-many", tuple(full.values()) + (1,))
    case("unexpected-keyword", kwargs={"no_such_parameter": 1})
    case("multiple-values", kwargs={"client": CLIENT})
    if required:
        case("missing-after-keyword", (), {required[-1].name: full[required[-1].name]}, client_at="absent")
    case("keyword-eq-raises", kwargs={RaisingEqText("other"): 1})
    case("keyword-not-str", positional + (1,), kwnames=(5,))
    if required:
        last = required[-1]
        case(
            "keyword-repeated",
            positional[:-1] + (full[last.name], full[last.name]),
            kwnames=(last.name, last.name),
            response=good,
            fails=None,
        )
    else:
        case(
            "keyword-repeated",
            (CLIENT, CLIENT),
            kwnames=("client", "client"),
            response=good,
            fails=None,
            client_at="absent",
        )

    # Argument tests.
    for param in params[1:]:
        values = {
            INT: [("not-a-number", "7"), ("nan", math.nan), ("huge", 10**5000)],
            STR: [("int", 5), ("none", None), ("subclass", KeywordText("x"))],
            OPT_STR: [("int", 5), ("subclass", KeywordText("x"))],
            OPT_BOOL: [("int", 1)],
            TRUTH: [("raising", RaisingBool())],
        }.get(param.test, [])
        for label, value in values:
            # A huge int is no failure where it travels as a query value.
            fails = not (label == "huge" and endpoint.name == "sync_item_list")
            case(
                f"{param.name}-{label}",
                (),
                {"client": CLIENT, **by_keyword, param.name: value},
                response=good,
                fails=fails,
                client_at="keyword",
            )
    if endpoint.name == "sync_item_list":
        case("order_by-without-value", kwargs={"order_by": "updated_at"})
        case("order_direction-member", kwargs={"order_direction": Member("desc")}, response=good, fails=False)
    if endpoint.name in ("connector_get", "connector_uninstall"):
        case("name-surrogate", ("\udcff",))
        case("name-escaped", ("a/b?c ü",), response=good, fails=False)

    # The client.
    case("client-raises", error=Failure)
    case("client-interrupted", error=KeyboardInterrupt)
    case("client-out-of-memory", error=MemoryError)
    case("client-lacks-method", client=object())

    # The body after the request.
    if endpoint.result == "list":
        case("model-raises-on-third", response=[{"n": 0}, {"n": 1}, FAIL, {"n": 3}])
        case("response-not-iterable", response=None)
        case("response-raises-midway", response="generator")
        case("response-tuple", response=tuple(good), fails=False)
        case("response-generator", response="good-generator", fails=False)
        case("response-empty-model-unbound", response=[], namespace={endpoint.model: None}, fails=False)
    if endpoint.result in ("list", "model"):
        case("model-class-deleted", response=good, namespace={endpoint.model: None})
        case("model-without-validate", response=good, namespace={endpoint.model: object()})
    if endpoint.result == "model":
        case("model-raises", response=FAIL)
    if endpoint.result == "str":
        case("result-not-str", response={"report": 1})
        case("result-str-subclass", response=KeywordText("report"))
        case("result-none", response=None, fails=False)

    # API_VERSION.
    case("api-version-deleted", namespace={"API_VERSION": None})
    case("api-version-int", namespace={"API_VERSION": 2}, response=good, fails=False)
    case("api-version-format-raises", namespace={"API_VERSION": RaisingFormat()})
    return c


CASES = [case for endpoint in ENDPOINTS for case in cases_for(endpoint)]


def _response(case: Case):
    if case.response == "generator":
        return raising_midway
    if case.response == "good-generator":
        return lambda: iter([{"n": 0}, {"n": 1}])
    return None


def prepare(case: Case, namespace) -> tuple[Callable[[], Any], list]:
    """The call of a case, and the objects whose reference counts it must keep."""
    failalloc = None
    if case.kwnames is not None:
        from native_helpers import load_failalloc

        failalloc = load_failalloc()
    func = table.function(case.endpoint)
    module = table.module(case.endpoint)
    for name, value in case.namespace.items():
        if value is None:
            namespace.delete(name)
        else:
            namespace.set(name, value)
    make_response = _response(case)
    if case.client is None:
        client = StaticClient(None if make_response else case.response, case.error)
    else:
        client = case.client
    args = tuple(client if value is CLIENT else value for value in case.args)
    if case.client_at == "position":
        args = (client,) + args
    kwargs = {key: client if value is CLIENT else value for key, value in case.kwargs.items()}
    kwnames = case.kwnames

    def call():
        if make_response is not None:
            client.response = make_response()
        try:
            if failalloc is not None:
                failalloc.vectorcall(func, args, kwnames)
            else:
                func(*args, **kwargs)
        except BaseException:
            if case.fails is False:
                raise
            return
        if case.fails is True:
            raise AssertionError(f"{case.id} did not fail")

    watched = [func, client, LeakModel, LeakModel.made, module.__dict__.get("API_VERSION")]
    watched += list(args) + list(kwargs) + list(kwargs.values()) + list(kwnames or ())
    if not make_response:
        watched.append(case.response)
    watched += list(case.namespace.values())
    # Objects that the interpreter shares everywhere move with unrelated work;
    # a leak of them shows in the total reference count of a debug build.
    return call, [obj for obj in watched if not _shared(obj)]


def _shared(obj) -> bool:
    if obj is None or obj is True or obj is False:
        return True
    if type(obj) is int:
        return -5 <= obj <= 256
    if type(obj) is str:
        return len(obj) <= 1
    return False


def assert_no_leak(call: Callable[[], Any], watched: list) -> None:
    for _ in range(WARMUP):
        call()
    # What exists now is left out of the collections below, which keeps them short.
    # The young generations hold what the warm-up left; a full collection of the
    # whole process at every case would cost more than the case.
    gc.collect(1)
    gc.freeze()
    try:
        _measure(call, watched)
    finally:
        gc.unfreeze()


def _measure(call: Callable[[], Any], watched: list) -> None:
    total = getattr(sys, "gettotalrefcount", None)
    counts = [sys.getrefcount(obj) for obj in watched]
    total_before = total() if total else 0
    blocks_before = sys.getallocatedblocks()
    for _ in range(REPEATS):
        call()
    gc.collect()
    blocks_after = sys.getallocatedblocks()
    total_after = total() if total else 0
    after = [sys.getrefcount(obj) for obj in watched]
    changed = [(repr(obj)[:60], a - b) for obj, b, a in zip(watched, counts, after, strict=True) if a != b]
    assert not changed, f"reference counts changed: {changed}"
    assert blocks_after - blocks_before < SLACK, f"{blocks_after - blocks_before} blocks more"
    assert total_after - total_before < SLACK, f"{total_after - total_before} references more"


@pytest.mark.parametrize("profiled", [False, True], ids=["", "profiled"])
@pytest.mark.parametrize("case", CASES, ids=[case.id for case in CASES])
def test_no_leak(case, profiled, namespaces):
    namespaces.bind_models(lambda name: LeakModel)
    call, watched = prepare(case, namespaces.of(case.endpoint))
    if not profiled:
        assert_no_leak(call, watched)
        return
    from native_helpers import load_failalloc

    profiler = load_failalloc()
    before = profiler.calls_counted()
    profiler.count_calls(table.function(case.endpoint).__code__)
    try:
        assert_no_leak(call, watched)
    finally:
        profiler.count_calls(None)
    if case.fails is False:  # a call that succeeds is told each time, on the public routes never
        assert profiler.calls_counted() - before == (0 if table.PUBLIC_ROUTES else WARMUP + REPEATS)


def test_every_endpoint_has_its_failure_paths():
    """The table reaches every endpoint's binding, argument, client and body failures."""
    for endpoint in ENDPOINTS:
        labels = {case.label for case in CASES if case.endpoint is endpoint}
        assert {
            "success",
            "too-few",
            "too-many",
            "unexpected-keyword",
            "multiple-values",
            "client-raises",
            "api-version-deleted",
        } <= labels
        for param in endpoint.params[1:]:
            if param.test != NO_TEST:
                assert any(label.startswith(param.name + "-") for label in labels), param.name
