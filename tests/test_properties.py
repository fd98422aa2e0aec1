"""Property tests of call binding, the argument tests and the endpoint bodies.

A small, plain model of the rules, written here from the documented
behaviour, predicts for random calls the exception (type and text), the line
of the endpoint's own traceback entry (or that there is none), whether a
request was made, and on success the request and the result.  Hypothesis
draws the calls: positional counts, keyword sets (valid, unknown, repeated,
not str, str subclasses equal to a name but hashed apart from it, str
subclasses whose __eq__ or __hash__ raise) and argument values of many
types.

The default run keeps to LUMARO_PROPERTY_EXAMPLES (150) examples per
endpoint; a long run: LUMARO_PROPERTY_EXAMPLES=20000 pytest test_properties.py
"""

from __future__ import annotations

import builtins
import math
import os
from dataclasses import dataclass
from decimal import Decimal
from fractions import Fraction
from typing import Any

import endpoint_table as table
import pytest
from endpoint_table import ENDPOINTS, INT, OPT_BOOL, OPT_STR, STR, TRUTH
from fakes import Model, RecordingClient, recording_model
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from native_helpers import load_failalloc

# With LUMARO_TEST_PROFILER=1, with a profile function set (conftest.py).
pytestmark = pytest.mark.profiled_when_asked

table.schema_stubs_if_needed()

EXAMPLES = int(os.environ.get("LUMARO_PROPERTY_EXAMPLES", "150"))
PROPERTY_SETTINGS = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)

NOTE = (
    "This check is stricter than Python's type-hinting rules, which admit subclasses of "
    "built-in types; it rejects them. Switching off the strict annotation typing build "
    "setting makes it accept such subclasses."
)
UNNAMED = "Argument 'name' must not be empty, '.' or '..': such a name would leave the connector's path"


class Failure(Exception):
    """Raised by the hostile values below."""


CLIENT = object()  # stands for the client in drawn calls


# ---------------------------------------------------------------------------
# Hostile values


class IntSub(int):
    pass


class IntSubOwnIndex(int):
    def __index__(self):
        raise Failure("IntSubOwnIndex.__index__")


class IntSubOwnInt(int):
    def __int__(self):
        return 99


class RaisingIndex:
    def __index__(self):
        raise Failure("RaisingIndex.__index__")


class RaisingInt:
    def __int__(self):
        raise Failure("RaisingInt.__int__")


class RaisingFloat:
    def __float__(self):
        raise Failure("RaisingFloat.__float__")


class OnlyFloat:
    def __float__(self):
        return 2.5


class GoodIndex:
    def __index__(self):
        return 12


class RaisingBool:
    def __bool__(self):
        raise Failure("RaisingBool.__bool__")


class FalseObject:
    def __bool__(self):
        return False


class RaisingFormat:
    def __format__(self, spec):
        raise Failure("RaisingFormat.__format__")


class Formatted:
    def __format__(self, spec):
        return "fmt"


class StrSub(str):
    pass


class BoolLike(int):
    """An int subclass that prints like a bool; still not a bool."""

    def __repr__(self):
        return "True"


class Member:
    def __init__(self, value):
        self.value = value


class NoValue:
    pass


class RaisingValue:
    @property
    def value(self):
        raise Failure("RaisingValue.value")


VALUES = st.one_of(
    st.integers(min_value=-(2**70), max_value=2**70),
    st.sampled_from([0, -1, 10**4299, 10**4300, -(10**5000)]),
    st.booleans(),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from(
        [
            Decimal("7.9"),
            Decimal("-3"),
            Decimal("NaN"),
            Decimal("sNaN"),
            Decimal("Infinity"),
            Fraction(7, 2),
            complex(1, 2),
        ]
    ),
    st.builds(IntSub, st.integers(-5, 5)),
    st.builds(IntSubOwnIndex, st.integers(-5, 5)),
    st.builds(IntSubOwnInt, st.integers(-5, 5)),
    st.builds(BoolLike, st.integers(0, 1)),
    st.text(max_size=6),
    st.sampled_from(["7", ".", "..", "a/b?c", "\udcff", "ü€𝄞", ""]),
    st.builds(StrSub, st.text(max_size=3)),
    st.sampled_from([None, b"7", [], [1], {}, (), object()]),
    st.sampled_from(
        [
            RaisingIndex(),
            RaisingInt(),
            RaisingFloat(),
            OnlyFloat(),
            GoodIndex(),
            RaisingBool(),
            FalseObject(),
            RaisingFormat(),
            Formatted(),
        ]
    ),
    st.sampled_from([Member("updated_at"), Member(3), NoValue(), RaisingValue()]),
)

API_VERSIONS = st.sampled_from(
    [
        "v1",
        "v2",
        "",
        "v€",
        2,
        -7,
        2.5,
        math.inf,
        True,
        IntSub(3),
        Decimal("1.5"),
        RaisingFormat(),
        Formatted(),
        StrSub("v3"),
        "<unbound>",
    ]
)


# ---------------------------------------------------------------------------
# Keyword names


class EqText(str):
    """A str subclass; compares like str."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return str.__eq__(self, other)


class RaisingEqText(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Failure("RaisingEqText.__eq__")


class FoldedText(str):
    """Equal to any name of the same letters, whatever their case; hashed as its own text."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()


class RaisingHashText(str):
    """Its hash works while the dict of keywords is built, and raises afterwards."""

    armed = False

    def __hash__(self):
        if RaisingHashText.armed:
            raise Failure("RaisingHashText.__hash__")
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def keyword_names(endpoint):
    names = [p.name for p in endpoint.params]
    return st.one_of(
        st.sampled_from(names),  # interned: found by identity
        st.sampled_from(names).map(lambda n: "".join(list(n))),  # equal text, another object
        st.sampled_from(names + ["unknown", "Client", "version"]).map(EqText),
        st.sampled_from(names).map(lambda n: FoldedText(n.upper())),  # collides with the name
        st.sampled_from(names + ["unknown"]).map(RaisingEqText),
        st.sampled_from(names + ["unknown"]).map(RaisingHashText),
        st.sampled_from(["unknown", "", "sync_item", "ñame"]),
        st.sampled_from([5, b"client", None]),  # not str: raw vectorcall only
    )


# ---------------------------------------------------------------------------
# The model


def tp_name(value) -> str:
    return load_failalloc().type_name(type(value))


def number_check(value) -> bool:
    kind = type(value)
    return any(hasattr(kind, slot) for slot in ("__index__", "__int__", "__float__")) or isinstance(value, complex)


class Raised(Exception):
    """The model's verdict: this exception, with the endpoint's entry at `line`."""

    def __init__(self, error: BaseException, line: int | None, requested: bool = False):
        super().__init__(error, line)
        self.error = error
        self.line = line
        self.requested = requested


def count_error(endpoint, given: int) -> TypeError:
    total, required = len(endpoint.params), endpoint.required_count
    if required == total:
        words, expected = "exactly", total
    elif given < required:
        words, expected = "at least", required
    else:
        words, expected = "at most", total
    return TypeError(
        f"{endpoint.name}() takes {words} {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"
    )


def find(endpoint, key, first: int, last: int) -> int | None:
    names = [p.name for p in endpoint.params]
    for index in range(first, last):
        if type(key) is str:
            if key == names[index]:
                return index
        else:
            try:
                if key == names[index]:
                    return index
            except Failure as error:
                raise Raised(error, endpoint.def_line)
    return None


def bind(endpoint, args: list, keywords: list, generic: bool) -> list:
    params = endpoint.params
    total, required = len(params), endpoint.required_count
    given = len(args)
    if not keywords:
        if given < required or given > total:
            raise Raised(count_error(endpoint, given), endpoint.def_line)
        return list(args) + [p.default for p in params[given:]]
    if generic and any(not isinstance(key, str) for key, _ in keywords):
        raise Raised(TypeError("keywords must be strings"), None)
    if given > total:
        raise Raised(count_error(endpoint, given), endpoint.def_line)
    values: list[Any] = list(args) + [table.REQUIRED] * (total - given)
    for key, value in keywords:
        if not isinstance(key, str):
            raise Raised(TypeError(f"{endpoint.name}() keywords must be strings"), endpoint.def_line)
        index = find(endpoint, key, given, total)
        if index is None:
            if find(endpoint, key, 0, given) is not None:
                raise Raised(
                    TypeError(f"{endpoint.name}() got multiple values for keyword argument '{key}'"), endpoint.def_line
                )
            raise Raised(TypeError(f"{endpoint.name}() got an unexpected keyword argument '{key}'"), endpoint.def_line)
        if values[index] is not table.REQUIRED:  # an earlier keyword bound it
            raise Raised(TypeError(f"{endpoint.name}() got multiple values for argument '{key!s}'"), endpoint.def_line)
        values[index] = value
    for index in range(required, total):
        if values[index] is table.REQUIRED:
            values[index] = params[index].default
    for index in range(given, required):
        if values[index] is table.REQUIRED:
            raise Raised(count_error(endpoint, index), endpoint.def_line)
    return values


def incorrect_type(name: str, expected: type, value, note: bool) -> TypeError:
    text = f"Argument '{name[:200]}' has incorrect type (expected {expected.__name__}, got {tp_name(value)[:200]})"
    return TypeError(text + (". " + NOTE if note else ""))


def apply_tests(endpoint, values: list) -> list:
    values = list(values)
    for index, param in enumerate(endpoint.params):
        value = values[index]
        if param.test == INT and type(value) is not int:
            if not number_check(value):
                raise Raised(incorrect_type(param.name, int, value, False), param.line)
            try:
                values[index] = int(value)
            except Exception as error:
                raise Raised(error, param.line)
        elif param.test == TRUTH:
            if value is None:
                values[index] = False
            elif value is not True and value is not False:
                try:
                    values[index] = bool(value)
                except Exception as error:
                    raise Raised(error, param.line)
    for index, param in enumerate(endpoint.params):
        if param.test not in (STR, OPT_STR, OPT_BOOL):
            continue
        value = values[index]
        if value is None and param.test != STR:
            continue
        expected = bool if param.test == OPT_BOOL else str
        if type(value) is not expected:
            raise Raised(incorrect_type(param.name, expected, value, isinstance(value, expected)), None)
    return values


def text_of(value) -> str:
    if type(value) is str:
        return value
    if type(value) in (int, float):
        return repr(value)
    return format(value, "")


@dataclass
class Outcome:
    result: Any
    path: str
    body: Any
    requested: bool = True  # by the recording client


def run_body(endpoint, values: dict, api_version, response, client_error) -> Outcome:
    body = None
    if endpoint.name == "sync_item_list":
        for name in ("order_by", "order_direction"):
            if values[name] is not None:
                try:
                    values[name].value
                except Exception as error:
                    raise Raised(error, endpoint.line(f"params.{name}"))
    try:
        if api_version == "<unbound>":
            raise NameError("name 'API_VERSION' is not defined")
        api = text_of(api_version)
        for param in endpoint.params:
            if param.test == INT and param.name in ("item_id", "sync_item_id"):
                repr(values[param.name])
            if param.name == "name":
                if values["name"] in ("", ".", ".."):
                    raise ValueError(UNNAMED)
                values["name"].encode("utf-8")
        path = endpoint.path(api, values)
    except Exception as error:
        raise Raised(error, endpoint.path_line)
    if endpoint.body:
        body = endpoint.body(values)
    requested = True  # by the recording client
    if not isinstance(values["client"], RecordingClient):
        # Any other object with the method answers for itself: a dict's get
        # gives None.
        requested = False
        try:
            method = getattr(values["client"], endpoint.method)
            response = method(path, **({endpoint.keyword: body} if endpoint.keyword else {}))
        except Exception as error:
            raise Raised(error, endpoint.request_line)
    elif client_error is not None:
        raise Raised(client_error("request failed"), endpoint.request_line, requested=True)
    if endpoint.result == "none":
        result = None
    elif endpoint.result == "model":
        result = Model(endpoint.model, response)
    elif endpoint.result == "list":
        try:
            result = [Model(endpoint.model, item) for item in response]
        except Exception as error:
            raise Raised(error, endpoint.result_line, requested=requested)
    else:
        if type(response) is not str and response is not None:
            raise Raised(
                TypeError(f"Expected str, got {tp_name(response)[:200]}"), endpoint.result_line, requested=requested
            )
        result = response
    return Outcome(result, path, body, requested)


def predict(endpoint, args, keywords, generic, api_version, response, client_error):
    try:
        values = apply_tests(endpoint, bind(endpoint, args, keywords, generic))
        named = {p.name: v for p, v in zip(endpoint.params, values, strict=True)}
        return run_body(endpoint, named, api_version, response, client_error)
    except Raised as verdict:
        return verdict


# ---------------------------------------------------------------------------
# The property

RESPONSES = {
    "list": st.sampled_from([[{"n": 0}, {"n": 1}], ({"n": 0},), [], None, 5, "ab"]),
    "model": st.sampled_from([{"n": 0}, None, [1, 2]]),
    "str": st.sampled_from(["report", "", None, StrSub("x"), {"report": 1}, 5]),
    "none": st.sampled_from([None, {"ok": True}, [1]]),
}


@st.composite
def calls(draw, endpoint):
    total = len(endpoint.params)
    count = draw(st.integers(0, total + 1))

    def value_for(index):
        if index == 0:
            return draw(st.sampled_from([CLIENT, CLIENT, CLIENT, None]))
        param = endpoint.params[index] if index < total else None
        if param is not None and param.valid is not None and draw(st.booleans()):
            return param.valid
        return draw(VALUES)

    args = [value_for(index) for index in range(count)]
    keywords = []
    for _ in range(draw(st.integers(0, 3))):
        # now and then the name of an earlier keyword again
        repeat = keywords and draw(st.integers(0, 3)) == 0
        key = draw(st.sampled_from([k for k, _ in keywords])) if repeat else draw(keyword_names(endpoint))
        index = next(
            (i for i, p in enumerate(endpoint.params) if isinstance(key, str) and str.__eq__(p.name, key)), total
        )
        keywords.append((key, value_for(index)))
    # A generic call takes the keywords as a dict.  With distinct hashes the
    # dict keeps every name and compares none of them while it is built.
    hashes = {hash(str.__str__(k)) if isinstance(k, str) else hash(k) for k, _ in keywords}
    generic = len(hashes) == len(keywords) and draw(st.booleans())
    return args, keywords, generic


def actual_call(func, args, keywords, generic):
    if generic:
        kwargs = dict(keywords)
        RaisingHashText.armed = True
        try:
            return func(*args, **kwargs)
        finally:
            RaisingHashText.armed = False
    values = tuple(args) + tuple(value for _, value in keywords)
    names = tuple(key for key, _ in keywords) if keywords else None
    return load_failalloc().vectorcall(func, values, names)


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=[e.name for e in ENDPOINTS])
def test_calls_behave_as_the_model_predicts(endpoint, namespaces):
    func = table.function(endpoint)
    namespace = namespaces.of(endpoint)

    @PROPERTY_SETTINGS
    @given(
        call=calls(endpoint),
        api_version=API_VERSIONS,
        response=RESPONSES[endpoint.result],
        client_error=st.sampled_from([None, None, None, Failure]),
    )
    def check(call, api_version, response, client_error):
        args, keywords, generic = call
        client = RecordingClient(response=response, error=client_error("request failed") if client_error else None)
        args = [client if a is CLIENT else a for a in args]
        keywords = [(k, client if v is CLIENT else v) for k, v in keywords]
        if endpoint.model:
            namespace.set(endpoint.model, recording_model(endpoint.model))
        if api_version == "<unbound>":
            namespace.delete("API_VERSION")
            assert not hasattr(builtins, "API_VERSION")
        else:
            namespace.set("API_VERSION", api_version)
        expected = predict(endpoint, args, keywords, generic, api_version, response, client_error)
        try:
            result = actual_call(func, args, keywords, generic)
        except Exception as error:
            assert isinstance(expected, Raised), f"raised {error!r}, expected {expected}"
            assert type(error) is type(expected.error), (error, expected.error)
            assert str(error) == str(expected.error)
            own = table.own_entries(error, endpoint)
            assert own == ([expected.line] if expected.line else []), own
            assert len(client.requests) == (1 if expected.requested else 0)
            return
        assert isinstance(expected, Outcome), f"returned {result!r}, expected {expected.error!r}"
        assert result == expected.result
        if not expected.requested:
            assert client.requests == []
            return
        request = client.request
        assert request.method == endpoint.method
        assert request.args == (expected.path,)
        assert request.kwargs == ({endpoint.keyword: expected.body} if endpoint.keyword else {})
        if endpoint.keyword:
            assert list(request.kwargs[endpoint.keyword]) == list(expected.body)

    check()
