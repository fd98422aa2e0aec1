"""Interrupts and running out of memory, for every endpoint.

KeyboardInterrupt and MemoryError raised by a client or a model class reach
the caller as the very objects raised, with the endpoint's traceback entry.
The test extension tests/failalloc makes the interpreter's allocations (raw,
mem and object domains) fail after N of them: for every N from 0 until the
call no longer reaches a failing allocation, the endpoint raises a clean
exception (MemoryError), never crashes, and leaks nothing.  The same holds
for the first import of each module: its create and exec slots raise
MemoryError wherever an allocation fails, also where the interpreter's own
functions fail without setting one, and a later import works.
"""

from __future__ import annotations

import gc
import json
import sys
from pathlib import Path

import endpoint_table as table
import pytest
from endpoint_table import CONNECTORS, ENDPOINTS, ITEMS
from fakes import run_fresh
from native_helpers import load_failalloc

# With LUMARO_TEST_PROFILER=1, with a profile function set (conftest.py).
pytestmark = pytest.mark.profiled_when_asked

table.schema_stubs_if_needed()

IDS = [endpoint.name for endpoint in ENDPOINTS]


class Client:
    """Answers with a fixed response, or raises a fixed exception object."""

    def __init__(self, response=None, error=None):
        self.response = response
        self.error = error
        self.requests = 0

    def _answer(self, path, **keywords):
        self.requests += 1
        if self.error is not None:
            raise self.error
        return self.response

    get = post = patch = delete = _answer


class Made:
    pass


MADE = Made()


class Model:
    error = None

    @classmethod
    def model_validate(cls, data):
        if cls.error is not None:
            raise cls.error
        return MADE


@pytest.fixture
def models(namespaces):
    """Model, bound under every model name of both modules."""
    namespaces.bind_models(lambda name: Model)
    yield Model
    Model.error = None


def full_args(endpoint, client):
    """The client by position, then every argument that has a valid value, by keyword."""
    return (client,), {p.name: p.valid for p in endpoint.params[1:] if p.valid is not None}


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=IDS)
def test_client_interrupt_passes_through_unchanged(endpoint, error_type, models):
    raised = error_type("from the client")
    client = Client(error=raised)
    with pytest.raises(error_type) as caught:
        args, kwargs = full_args(endpoint, client)
        table.function(endpoint)(*args, **kwargs)
    assert caught.value is raised
    assert str(caught.value) == "from the client"
    assert table.own_entries(caught.value, endpoint) == [endpoint.request_line]
    assert client.requests == 1


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, MemoryError])
@pytest.mark.parametrize("endpoint", [e for e in ENDPOINTS if e.model], ids=lambda e: e.name)
def test_model_interrupt_passes_through_unchanged(endpoint, error_type, models):
    raised = error_type("from the model")
    models.error = raised
    with pytest.raises(error_type) as caught:
        args, kwargs = full_args(endpoint, Client(table.good_response(endpoint)))
        table.function(endpoint)(*args, **kwargs)
    assert caught.value is raised
    assert table.own_entries(caught.value, endpoint) == [endpoint.result_line]


def _expected_result(endpoint):
    return {"none": None, "model": MADE, "list": [MADE, MADE, MADE], "str": "report"}[endpoint.result]


def _run_until_no_failure(failalloc, function, args, kwargs, persistent, limit=5000):
    """Calls with failing allocations after N = 0, 1, ... allocations; returns the steps."""
    outcomes = []
    for allowed in range(limit):
        result, error, _, failed = failalloc.call(allowed, function, args, kwargs, persistent)
        outcomes.append((result, None if error is None else type(error), failed))
        if error is not None:
            # Only what running out of memory gives: MemoryError, or the
            # interpreter's error for a failure it met while raising it.
            assert isinstance(error, (MemoryError, SystemError)), (allowed, error)
            assert failed, (allowed, error)
        del error, result
        if not failed:
            return outcomes
    raise AssertionError(f"the call still met a failing allocation after {limit}")


@pytest.mark.parametrize("persistent", [True, False], ids=["from-N-on", "only-the-Nth"])
@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=IDS)
def test_running_out_of_memory_at_every_step(endpoint, persistent, models):
    failalloc = load_failalloc()
    function = table.function(endpoint)
    client = Client(table.good_response(endpoint))
    args, kwargs = full_args(endpoint, client)
    # An argument that needs converting, so that the conversion allocates too.
    if len(endpoint.params) > 1 and endpoint.params[1].test == table.INT:
        kwargs[endpoint.params[1].name] = 7.5
    watched = [function, client, client.response, Model, MADE, table.module(endpoint).API_VERSION]
    watched = [obj for obj in watched if obj is not None]

    _run_until_no_failure(failalloc, function, args, kwargs, persistent)  # warm-up: caches filled
    gc.collect()
    counts = [sys.getrefcount(obj) for obj in watched]
    blocks = sys.getallocatedblocks()
    outcomes = _run_until_no_failure(failalloc, function, args, kwargs, persistent)
    steps = len(outcomes)
    result, error_type, failed = outcomes[-1]
    assert error_type is None and not failed
    assert result == _expected_result(endpoint)
    del outcomes, result
    gc.collect()
    assert sys.getallocatedblocks() - blocks < 20
    assert [sys.getrefcount(obj) for obj in watched] == counts
    assert steps > 1, "the call made no allocation at all"
    # Once the call got through, the same call works as before.
    assert function(*args, **kwargs) == _expected_result(endpoint)


# ---------------------------------------------------------------------------
# The first import
#
# In a fresh interpreter with the modules' dependencies imported, one slot of
# the module's first import runs with failing allocations, for every N from 0
# until it no longer meets one, each N in a child process of its own (the
# first import happens once per process).  The exec slot of the module that
# executes first also makes the function type, with PyType_FromSpec, which
# fails to allocate the type's name without setting an exception (3.11 to
# 3.13).

FIRST_IMPORT = """
import importlib, importlib.util, json, os, sys
sys.path.insert(0, {tests!r})
from fakes import RecordingClient
from native_helpers import load_failalloc
import typing, lumaro_sdk._client.client, lumaro_sdk.sync._client.schemas, lumaro_sdk.sync._client.schemas.enums

failalloc = load_failalloc()
for name in {before!r}:
    importlib.import_module(name)
spec = importlib.util.find_spec({target!r})
# the create slot's first call also loads the module's shared object
module = spec.loader.create_module(spec) if {slot!r} == "exec" else None


def under_failing_allocations(allowed):
    if module is None:
        call = (spec.loader.create_module, (spec,))
    else:
        call = (spec.loader.exec_module, (module,))
    _, error, _, failed = failalloc.call(allowed, *call, None, {persistent!r})
    seen = {{"failed": failed, "error": None if error is None else type(error).__name__}}
    if error is not None:
        del error
        sys.modules.pop({target!r}, None)
        again = importlib.import_module({target!r})
        client = RecordingClient()
        if hasattr(again, "sync_item_reset"):
            again.sync_item_reset(client, 5)
        else:
            again.connector_uninstall(client, "x")
        seen["then"] = client.request.path
    return seen


steps = []
for allowed in range(5000):
    read, write = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(read)
        os.write(write, json.dumps(under_failing_allocations(allowed)).encode())
        os._exit(0)
    os.close(write)
    answer = b""
    while chunk := os.read(read, 65536):
        answer += chunk
    os.close(read)
    _, status = os.waitpid(child, 0)
    steps.append(json.loads(answer) if status == 0 else {{"status": status}})
    if not steps[-1].get("failed", True):
        break
print(json.dumps(steps))
"""

FIRST_IMPORTS = [
    # modules imported before, the module, the slot under failing allocations
    ((), ITEMS, "create"),
    ((), ITEMS, "exec"),
    ((), CONNECTORS, "exec"),
    ((ITEMS,), CONNECTORS, "exec"),
    ((CONNECTORS,), ITEMS, "exec"),
]


@pytest.mark.parametrize("persistent", [True, False], ids=["from-N-on", "only-the-Nth"])
@pytest.mark.parametrize(
    "before, target, slot",
    FIRST_IMPORTS,
    ids=[f"{t.rsplit('.', 1)[1]}-{s}{'-second' * len(b)}" for b, t, s in FIRST_IMPORTS],
)
def test_running_out_of_memory_at_every_step_of_the_first_import(before, target, slot, persistent):
    if sys.version_info[:3] == (3, 13, 0) and slot == "exec" and not before and not persistent:
        # Its dictionaries can be left broken by an insert whose table cannot
        # grow, inside PyType_FromSpec: a later insert there crashes.
        pytest.skip("CPython 3.13.0 crashes in PyType_FromSpec when one allocation fails")
    program = FIRST_IMPORT.format(
        tests=str(Path(__file__).resolve().parent), before=list(before), target=target, slot=slot, persistent=persistent
    )
    result = run_fresh(program)
    assert result.returncode == 0, result.stderr[-3000:]
    steps = json.loads(result.stdout)
    assert len(steps) > 10 and steps[-1] == {"failed": False, "error": None}
    path = "/api/v1/sync/items/5/reset" if target == ITEMS else "/api/v1/sync/connectors/x"
    for allowed, seen in enumerate(steps[:-1]):
        assert seen in ({"failed": True, "error": None}, {"failed": True, "error": "MemoryError", "then": path}), (
            allowed
        )
