#!/usr/bin/env python3
"""Fuzzing harness for the endpoint functions.

Every input names an endpoint and makes, from the input's bytes, its
positional arguments, keyword names and values, the module's API_VERSION,
and a client and model class with hostile behaviour: responses that are
not iterable, iterables that raise midway, lists that change while they are
walked, model classes that rebind or delete themselves or API_VERSION,
clients that call the endpoint again, model classes and arguments that call
an endpoint again through C callables alone (functools.partial, an endpoint
function as a value's __index__), keyword names repeated or colliding (a str
subclass equal to a name, hashed apart from it).  Any crash or sanitizer report is a
bug; so is a broken invariant (checked below), which raises AssertionError.

    python fuzz/fuzz_endpoints.py [libFuzzer options] [CORPUS DIRS]   # atheris
    python fuzz/fuzz_endpoints.py --replay FILES/DIRS [--random SECONDS]   # no atheris
    python fuzz/fuzz_endpoints.py --random SECONDS                         # no atheris
    python fuzz/fuzz_endpoints.py --name FILES/DIRS                        # before keeping inputs

An input's first line names the endpoints it picks, by name, separated by
spaces: the one it calls, then one for each hostile class it makes (the
endpoint that class's __index__ is, or whose module's API_VERSION it
changes); the bytes after that line make everything else.  So a kept input
calls the endpoint it was kept for, whatever endpoints are added or moved.
An input without that line (one the fuzzer made up) picks by position in the
table, from its first byte and each class's first; --name rewrites such
inputs with the names they picked, which is what an input of fuzz/corpus/
must hold (tests/test_fuzz_regressions.py).

scripts/fuzz runs it guided by atheris and then under the sanitizer build
(CI: the fuzz row of .ci/run).
"""

from __future__ import annotations

import functools
import math
import struct
import sys
import types
import warnings
from decimal import Decimal
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

import endpoint_table as table  # noqa: E402

table.schema_stubs_if_needed()

from native_helpers import load_failalloc  # noqa: E402

warnings.simplefilter("ignore")
ENDPOINTS = table.ENDPOINTS
FUNCTIONS = {endpoint.name: table.function(endpoint) for endpoint in ENDPOINTS}
MODULES = {endpoint.module: table.module(endpoint) for endpoint in ENDPOINTS}
ORIGINAL = {name: dict(module.__dict__) for name, module in MODULES.items()}
failalloc = load_failalloc()


def named_endpoints(raw: bytes) -> tuple[list, bytes] | None:
    """The endpoints an input's first line names and the bytes after it; None for an
    input without such a line."""
    line, newline, rest = raw.partition(b"\n")
    names = line.split(b" ")
    if not newline or not all(name.decode("ascii", "replace") in table.BY_NAME for name in names):
        return None
    return [table.BY_NAME[name.decode()] for name in names], rest


class Data:
    """Reads choices from the input's bytes; past the end every choice is 0.  The
    endpoints come from the input's first line (named_endpoints) while it has one left."""

    def __init__(self, data: bytes):
        named = named_endpoints(data)
        self.names, self.data = named if named is not None else ([], data)
        self.position = 0
        self.picked: list = []  # the endpoints picked, in order
        self.by_position = 0  # how many of them were picked by position

    def endpoint(self, choice: int | None = None):
        """The next endpoint the input names; else, by position, the one `choice` (or the
        next byte) picks."""
        if self.names:
            picked = self.names.pop(0)
        else:
            self.by_position += 1
            picked = ENDPOINTS[(self.byte() if choice is None else choice) % len(ENDPOINTS)]
        self.picked.append(picked)
        return picked

    def byte(self) -> int:
        if self.position >= len(self.data):
            return 0
        value = self.data[self.position]
        self.position += 1
        return value

    def pick(self, count: int) -> int:
        if count <= 256:
            return self.byte() % count
        return (self.byte() << 8 | self.byte()) % count

    def flag(self) -> bool:
        return self.byte() & 1 == 1

    def bytes(self, limit: int) -> bytes:
        size = self.pick(limit + 1)
        chunk = self.data[self.position : self.position + size]
        self.position += len(chunk)
        return chunk

    def text(self, limit: int = 12) -> str:
        raw = self.bytes(limit * 2)
        if self.flag():
            return raw.decode("utf-16-le", "surrogatepass") if len(raw) % 2 == 0 else raw.decode("latin-1")
        return raw.decode("utf-8", "replace")

    def integer(self) -> int:
        raw = self.bytes(9)
        return int.from_bytes(raw, "little", signed=True) if raw else 0

    def real(self) -> float:
        raw = self.bytes(8).ljust(8, b"\0")
        return struct.unpack("<d", raw)[0]


class Failure(Exception):
    pass


# Set while an input calls an endpoint again from inside a call through C
# callables alone (no Python frame in between); its own traceback entries
# then add up, one for each call.
REENTERED = [False]


class Folded(str):
    """Equal to any name of the same letters, whatever their case; hashed as its own text."""

    __hash__ = str.__hash__

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()


class Interrupt(BaseException):
    pass


# ---------------------------------------------------------------------------
# Hostile values, keyword names, clients and model classes


def hostile_class(data: Data, base: type = object):
    """A class with some of the special methods the frame may call, each of which may raise."""
    namespace = {}
    choice = data.byte()
    outcomes = [
        lambda *a: 5,
        lambda *a: -(10**30),
        lambda *a: 10**5000,
        lambda *a: 2.5,
        lambda *a: "x",
        lambda *a: None,
        lambda *a: True,
        lambda *a: "fmt/€",
        lambda *a: "",
    ]

    def raising(*a):
        raise Failure("hostile")

    def interrupting(*a):
        raise Interrupt("hostile")

    other = data.endpoint(choice)

    def rebinding(*a):
        module = MODULES[other.module]
        module.__dict__.pop("API_VERSION", None) if choice & 1 else setattr(module, "API_VERSION", 3)
        return 1

    behaviours = outcomes + [raising, raising, interrupting, rebinding]
    if data.pick(8) == 0:
        # An endpoint function itself, called as a method of the value (its
        # conversion calls back into the frame through C alone).
        namespace["__index__"] = FUNCTIONS[other.name]
        REENTERED[0] = True
    for name in (
        "__index__",
        "__int__",
        "__float__",
        "__bool__",
        "__format__",
        "__len__",
        "__iter__",
        "__eq__",
        "__hash__",
    ):
        if data.flag():
            behaviour = behaviours[data.pick(len(behaviours))]
            if name == "__hash__":
                namespace[name] = lambda self, _b=behaviour: hash(str(_b()))
            else:
                namespace[name] = lambda self, *a, _b=behaviour: _b()
    if data.flag():
        namespace["value"] = property(lambda self, _b=behaviours[data.pick(len(behaviours))]: _b())
    if base is str and "__hash__" not in namespace:
        namespace["__hash__"] = str.__hash__
    return type("Hostile", (base,), namespace)


def value(data: Data, depth: int = 0):
    kind = data.pick(24)
    if kind == 0:
        return data.integer()
    if kind == 1:
        return 10 ** data.pick(6000) * (-1 if data.flag() else 1)
    if kind == 2:
        return data.flag()
    if kind == 3:
        return data.real()
    if kind == 4:
        return [math.nan, math.inf, -math.inf, -0.0, 3.9][data.pick(5)]
    if kind == 5:
        return data.text()
    if kind == 6:
        return data.bytes(8)
    if kind == 7:
        return None
    if kind == 8:
        try:
            return Decimal(data.text(6))
        except Exception:
            return Decimal("NaN")
    if kind == 9:
        return complex(data.real(), data.real())
    if kind in (10, 11):
        base = [object, int, str, float, list, dict][data.pick(6)]
        cls = hostile_class(data, base)
        try:
            if base is int:
                return cls(data.integer())
            if base is str:
                return cls(data.text())
            if base is float:
                return cls(data.real())
            return cls()
        except BaseException:
            return object()
    if kind == 12 and depth < 2:
        return [value(data, depth + 1) for _ in range(data.pick(4))]
    if kind == 13:
        return object()
    if kind == 14:
        return ["v1", "", ".", "..", "a/b?c#d", "\udcff", "\x00", "ü€𝄞"][data.pick(8)]
    if kind == 15:
        return type("Member", (), {"value": value(data, depth + 1) if depth < 2 else 1})()
    # The parameter's own valid value, often: the later checks then run too.
    return "<valid>"


def keyword_name(data: Data, endpoint, earlier: list):
    names = [p.name for p in endpoint.params]
    kind = data.pick(8)
    if kind <= 2:
        return names[data.pick(len(names))]
    if kind == 3:
        return "".join(list(names[data.pick(len(names))]))
    if kind == 4:
        cls = hostile_class(data, str)
        try:
            return cls(names[data.pick(len(names))] if data.flag() else data.text())
        except BaseException:
            return "unknown"
    if kind == 5:
        return data.text()
    if kind == 6:
        return [5, None, b"client", 2.5, ("a",)][data.pick(5)]
    other = data.pick(3)
    if other == 1:  # collides with the name: equal to it, hashed apart
        return Folded(names[data.pick(len(names))].upper())
    if other == 2 and earlier:  # an earlier keyword's name again
        return earlier[data.pick(len(earlier))]
    return "unknown"


def response(data: Data, depth: int = 0):
    kind = data.pick(12)
    items = [{"n": index} for index in range(data.pick(6))]
    if kind == 0:
        return items
    if kind == 1:
        return tuple(items)
    if kind == 2:
        return None
    if kind == 3:
        stop = data.pick(4)

        def midway():
            for index, item in enumerate(items):
                if index == stop:
                    raise Failure("stream broken")
                yield item

        return midway()
    if kind == 4:
        return iter(items)
    if kind == 5:
        return value(data, depth)
    if kind == 6:
        # A list that grows or shrinks each time it is read.
        class Changing(list):
            pass

        return Changing(items)
    if kind == 7:
        return "text"
    if kind == 8:
        return {"n": 1}
    if kind == 9:

        class Stop(StopIteration):
            pass

        class Stopping:
            def __iter__(self):
                return self

            def __next__(self):
                raise Stop()

        return Stopping()
    if kind == 10:

        class BadIter:
            def __iter__(self):
                return 5

        return BadIter()
    return items


def make_model(data: Data, state: dict):
    """A model class whose model_validate may change the response, the namespace, or raise."""
    behaviours = data.bytes(6) or b"\0"
    if behaviours[0] % 16 == 15:
        # model_validate is the endpoint itself, by functools.partial, with a
        # client whose methods are len: a loop of C callables alone, which
        # ends in RecursionError (or at the first argument that fails a test).
        REENTERED[0] = True
        looping = types.SimpleNamespace(get=len, post=len, patch=len, delete=len)
        return types.SimpleNamespace(model_validate=functools.partial(state["function"], looping))

    class FuzzModel:
        calls = 0

        @classmethod
        def model_validate(cls, item, *extra, **keywords):
            assert not extra and not keywords, "model_validate takes one argument"
            cls.calls += 1
            if cls.calls > 50:
                raise Failure("too many items")
            action = behaviours[cls.calls % len(behaviours)] % 12
            module = state["module"]
            target = state.get("response")
            if action == 1:
                raise Failure("invalid")
            if action == 2 and isinstance(target, list):
                target.append({"n": "appended"})
            if action == 3 and isinstance(target, list):
                target.clear()
            if action == 4 and isinstance(target, list) and target:
                del target[0]
            if action == 5:
                module.__dict__.pop(state["model"], None)
            if action == 6:
                setattr(module, state["model"], object())
            if action == 7:
                module.__dict__.pop("API_VERSION", None)
            if action == 8:
                module.API_VERSION = "v9"
            if action == 9:
                setattr(module, state["model"], make_model(Data(behaviours[1:]), state))
            if action == 10:
                for index in range(20):  # resizes the namespace
                    module.__dict__[f"_fuzz_{index}"] = index
            return ("model", item)

    return FuzzModel


class FuzzClient:
    def __init__(self, data: Data, state: dict):
        self.requests = []
        self.state = state
        self.action = data.pick(8)
        self.error = [Failure, KeyboardInterrupt, MemoryError, Interrupt, StopIteration][data.pick(5)]
        self.response = response(data)
        state["response"] = self.response

    def _request(self, *args, **kwargs):
        self.requests.append((args, kwargs))
        module = self.state["module"]
        if self.action == 1:
            raise self.error("request failed")
        if self.action == 2:
            module.API_VERSION = "changed"
        if self.action == 3 and self.state["depth"] < 2:
            # The same endpoint again, from inside the client.
            self.state["depth"] += 1
            try:
                inner = FuzzClient(Data(b"\0"), dict(self.state))
                self.state["function"](inner, *self.state["args"][1:])
            except BaseException:
                pass
            finally:
                self.state["depth"] -= 1
        if self.action == 4:
            for key in list(kwargs.values()):
                if isinstance(key, dict):
                    key.clear()  # the endpoint does not use the dict again
        return self.response

    get = post = patch = delete = _request


# ---------------------------------------------------------------------------
# One input


def restore() -> None:
    for name, module in MODULES.items():
        namespace = module.__dict__
        for key in [key for key in namespace if key not in ORIGINAL[name]]:
            del namespace[key]
        for key, original in ORIGINAL[name].items():
            if namespace.get(key, restore) is not original:
                namespace[key] = original


def one_input(raw: bytes) -> Data:
    """Runs one input; gives what it read (the endpoints it picked among them)."""
    data = Data(raw)
    endpoint = data.endpoint()
    function = FUNCTIONS[endpoint.name]
    module = MODULES[endpoint.module]
    state = {"module": module, "model": endpoint.model, "depth": 0, "function": function}
    try:
        if data.flag():
            module.API_VERSION = value(data)
        if endpoint.model:
            setattr(module, endpoint.model, make_model(data, state))
        client = FuzzClient(data, state)
        total = len(endpoint.params)
        count = data.pick(total + 2)

        def fill(param_index: int):
            made = value(data)
            if type(made) is str and made == "<valid>":
                if param_index == 0:
                    return client
                if param_index < total:
                    valid = endpoint.params[param_index].valid
                    return valid if valid is not None else None
                return 1
            return made

        args = [client if position == 0 and data.byte() < 200 else fill(position) for position in range(count)]
        keywords = []
        for _ in range(data.pick(4)):
            key = keyword_name(data, endpoint, [key for key, _ in keywords])
            keywords.append((key, fill(data.pick(total + 1))))
        state["args"] = args or [client]
        generic = data.flag()
        try:
            if generic:
                kwargs = {}
                for key, item in keywords:
                    kwargs[key] = item
                keywords = list(kwargs.items())  # what the call gets
                result = function(*args, **kwargs)
            else:
                names = tuple(key for key, _ in keywords) or None
                result = failalloc.vectorcall(function, tuple(args) + tuple(item for _, item in keywords), names)
        except AssertionError:
            raise
        except BaseException as error:
            check_failure(endpoint, client, error, state)
            return data
        ours = bool(args) and args[0] is client
        if not args:
            ours = any(type(key) is str and key == "client" and item is client for key, item in keywords)
        check_success(endpoint, client, result, ours)
        check_bound_once(endpoint, len(args), [key for key, _ in keywords])
    finally:
        REENTERED[0] = False
        restore()
    return data


def check_bound_once(endpoint, positional: int, keys: list) -> None:
    """A call that succeeded gave no parameter two values."""
    names = [p.name for p in endpoint.params]
    bound = list(range(positional))
    for key in keys:
        # the parameter a keyword names, where that is known without calling
        # hostile code: an exact str by its text, a Folded one by its letters
        if type(key) is str and key in names:
            bound.append(names.index(key))
        elif type(key) is Folded:
            bound.extend(i for i, name in enumerate(names) if name.lower() == key.lower())
    assert len(bound) == len(set(bound)), f"{endpoint.name} bound a parameter twice: {positional} {keys!r}"


def check_success(endpoint, client, result, ours: bool) -> None:
    # Any object with the method serves as the client (a dict has `get`).
    expected = 1 if ours else 0
    assert len(client.requests) <= 1, f"{endpoint.name} made {len(client.requests)} requests"
    if ours or client.requests:
        assert len(client.requests) == expected or not ours, (
            f"{endpoint.name} returned after {len(client.requests)} requests"
        )
    if client.requests:
        check_request(client)
    if endpoint.result == "none":
        assert result is None, result
    if endpoint.result == "list":
        assert type(result) is list, result
    if endpoint.result == "str":
        assert result is None or type(result) is str, result


OUTCOMES: set = set()


def note_outcome(endpoint, error: BaseException) -> None:
    """Branches on what came out, so that a new kind of outcome counts as new coverage."""
    lines = table.own_entries(error, endpoint)
    line = lines[-1] if lines else 0
    kind = type(error)
    if kind is TypeError:
        if line == endpoint.def_line:
            text = str(error)
            if "positional" in text:
                OUTCOMES.add(1)
            elif "multiple" in text:
                OUTCOMES.add(2)
            elif "unexpected" in text:
                OUTCOMES.add(3)
            else:
                OUTCOMES.add(4)
        elif line == 0:
            OUTCOMES.add(5)
        elif line == endpoint.result_line:
            OUTCOMES.add(6)
        else:
            OUTCOMES.add(7)
    elif kind is ValueError or kind is OverflowError:
        if line == endpoint.join_line:
            OUTCOMES.add(8)
        else:
            OUTCOMES.add(9)
    elif kind is NameError:
        if line == endpoint.join_line:
            OUTCOMES.add(10)
        else:
            OUTCOMES.add(11)
    elif kind is AttributeError:
        if line == endpoint.call_line:
            OUTCOMES.add(12)
        else:
            OUTCOMES.add(13)
    elif kind is Failure:
        if line == endpoint.call_line:
            OUTCOMES.add(14)
        elif line == endpoint.result_line:
            OUTCOMES.add(15)
        elif line == endpoint.def_line:
            OUTCOMES.add(16)
        else:
            OUTCOMES.add(17)
    elif isinstance(error, UnicodeError):
        OUTCOMES.add(18)
    else:
        OUTCOMES.add(19)


def check_failure(endpoint, client, error: BaseException, state) -> None:
    note_outcome(endpoint, error)
    assert len(client.requests) <= 1, f"{endpoint.name} made {len(client.requests)} requests"
    if client.requests:
        check_request(client)
    if client.action != 3 and not REENTERED[0]:
        own = table.own_entries(error, endpoint)
        assert len(own) <= 1, own


def check_request(client) -> None:
    args, kwargs = client.requests[0]
    assert len(args) == 1 and type(args[0]) is str and args[0].startswith("/api/"), args
    assert set(kwargs) <= {"params", "json"} and len(kwargs) <= 1, kwargs


# ---------------------------------------------------------------------------
# Drivers


def replay(paths) -> int:
    count = 0
    for path in paths:
        path = Path(path)
        for file in sorted(path.iterdir()) if path.is_dir() else [path]:
            if file.is_file():
                one_input(file.read_bytes())
                count += 1
    print(f"replayed {count} inputs", file=sys.stderr)
    return count


def named(raw: bytes) -> bytes:
    """The input with the endpoints it picks named on its first line: the same run."""
    data = one_input(raw)
    if not data.by_position:
        return raw
    rest = data.data if named_endpoints(raw) is not None else raw[1:]  # less the primary pick's byte
    return b" ".join(endpoint.name.encode() for endpoint in data.picked) + b"\n" + rest


def name_inputs(paths) -> int:
    count = 0
    for path in paths:
        path = Path(path)
        for file in sorted(path.iterdir()) if path.is_dir() else [path]:
            raw = file.read_bytes()
            if file.is_file() and (rewritten := named(raw)) != raw:
                file.write_bytes(rewritten)
                count += 1
    print(f"named the endpoints of {count} inputs", file=sys.stderr)
    return count


def random_run(seconds: float, seed: int = 0) -> int:
    import random
    import time

    generator = random.Random(seed)
    deadline = time.monotonic() + seconds
    count = 0
    while time.monotonic() < deadline:
        one_input(generator.randbytes(generator.randrange(1, 200)))
        count += 1
    print(f"random run: {count} inputs in {seconds:g} s", file=sys.stderr)
    return count


def fuzz_one_input(raw: bytes) -> None:
    one_input(raw)


def main(argv) -> None:
    if len(argv) > 1 and argv[1] == "--replay":
        paths = argv[2:]
        seconds = None
        if "--random" in paths:
            at = paths.index("--random")
            paths, seconds = paths[:at], float(paths[at + 1])
        replay(paths)
        if seconds:
            random_run(seconds)
        return
    if len(argv) > 1 and argv[1] == "--name":
        name_inputs(argv[2:])
        return
    if len(argv) > 1 and argv[1] == "--random":
        random_run(float(argv[2]) if len(argv) > 2 else 60.0)
        return
    import atheris

    # Coverage of this harness's own choices and checks guides the fuzzer:
    # each distinct outcome (exception type, traceback line) is a new edge.
    for item in list(globals().values()):
        if callable(item) and getattr(item, "__module__", None) == __name__:
            if isinstance(item, type):
                for member in vars(item).values():
                    if hasattr(member, "__code__"):
                        atheris.instrument_func(member)
            elif hasattr(item, "__code__"):
                atheris.instrument_func(item)
    atheris.Setup(argv, fuzz_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv)
