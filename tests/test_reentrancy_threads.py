"""Re-entrant calls, namespace changes in the middle of a call, and threads.

A client that calls the same endpoint again from inside its method; model
classes that rebind or delete themselves, API_VERSION or the response in
the middle of a listing; 16 threads calling every endpoint with their own
clients while another thread keeps rebinding API_VERSION and the model
classes: every request carries a value bound when its path was joined, and
every model comes from a class bound when its item was validated.
"""

from __future__ import annotations

import json
import sys
import textwrap
import threading
import time

import endpoint_table as table
import pytest
from endpoint_table import ENDPOINTS
from fakes import Model, RecordingClient, entry, recording_model, run_fresh

# With LUMARO_TEST_PROFILER=1, with a profile function set (conftest.py).
pytestmark = pytest.mark.profiled_when_asked

table.schema_stubs_if_needed()

LISTINGS = [e for e in ENDPOINTS if e.result == "list"]
MODELLED = [e for e in ENDPOINTS if e.model]


def valid_kwargs(endpoint):
    return {p.name: p.valid for p in endpoint.params[1:] if p.valid is not None}


def version_of(path: str) -> str:
    assert path.startswith("/api/")
    return path[len("/api/") :].split("/", 1)[0]


# ---------------------------------------------------------------------------
# Re-entrancy


class ReentrantClient(RecordingClient):
    """Its method calls the endpoint again (once), with a client of its own."""

    def __init__(self, function, kwargs, response):
        super().__init__(response=response)
        self.function, self.kwargs = function, kwargs
        self.inner = RecordingClient(response=response)
        self.inner_result = None

    def _request(self, method, args, kwargs):
        answer = super()._request(method, args, kwargs)
        if len(self.requests) == 1:
            self.inner_result = self.function(self.inner, **self.kwargs)
        return answer


@pytest.mark.parametrize("endpoint", ENDPOINTS, ids=lambda e: e.name)
def test_client_calling_the_same_endpoint_again(endpoint, models):
    function = table.function(endpoint)
    kwargs = valid_kwargs(endpoint)
    response = table.good_response(endpoint)
    client = ReentrantClient(function, kwargs, response)

    outer = function(client, **kwargs)

    assert outer == client.inner_result
    assert client.request.args == client.inner.request.args
    assert client.request.kwargs == client.inner.request.kwargs
    assert client.request.path.startswith("/api/v1/")


def test_reentrant_failure_keeps_each_entry_with_its_call(items):
    """The inner call fails; the outer call passes its error on with one entry of its own."""

    class Client(RecordingClient):
        def _request(self, method, args, kwargs):
            super()._request(method, args, kwargs)
            items.sync_item_get(RecordingClient(), "not an id")

    with pytest.raises(TypeError) as caught:
        items.sync_item_get(Client(), 1)
    endpoint = table.BY_NAME["sync_item_get"]
    # the outer client call, then the inner conversion
    assert table.own_entries(caught.value, endpoint) == [endpoint.request_line, endpoint.param("item_id").line]


# ---------------------------------------------------------------------------
# Recursion through callables that count nothing themselves
#
# Each loop calls an endpoint again through C callables only (functools.partial,
# len, str, the endpoint functions themselves as methods): none of them counts a
# level of recursion, so only the endpoint's own check keeps the C stack from
# overflowing.  A Python function in the endpoint's place raises
# RecursionError; so must the endpoint, every time, in every thread, at the same
# depth each time: the interpreter's count of the recursion is left as it was.

RECURSION_LOOPS = {
    # model_validate calls the endpoint again; the client's method is len
    "model": """
        client = types.SimpleNamespace(get=len)
        items.SyncItemRead = types.SimpleNamespace(model_validate=functools.partial(items.sync_item_get, client))
        call = functools.partial(items.sync_item_get, client, 1)
    """,
    # the conversion of source_id: its __index__ is an endpoint, as a method,
    # whose client call goes back to the listing with the same argument
    "conversion": """
        class Identifier:
            __index__ = connectors.connector_list
        value = Identifier()
        value.get = functools.partial(items.sync_item_list, types.SimpleNamespace(), value)
        call = functools.partial(items.sync_item_list, None, value)
    """,
    # between the two modules: each one's model class is the other's endpoint
    "both-modules": """
        to_items, to_connectors = types.SimpleNamespace(get=str), types.SimpleNamespace(get=len)
        items.SyncItemRead = types.SimpleNamespace(
            model_validate=functools.partial(connectors.connector_get, to_connectors))
        connectors.ConnectorRead = types.SimpleNamespace(
            model_validate=functools.partial(items.sync_item_get, to_items))
        call = functools.partial(items.sync_item_get, to_items, 1)
    """,
}


@pytest.mark.parametrize("loop", list(RECURSION_LOOPS), ids=list(RECURSION_LOOPS))
def test_recursion_through_c_callables_raises_recursion_error(loop):
    code = f"""
import functools, json, threading, types
from lumaro_sdk.sync._client.resources import connectors, items

{textwrap.dedent(RECURSION_LOOPS[loop])}

def run(outcomes):
    depths = set()  # how deep the loop went
    for _ in range(20):
        try:
            call()
            outcomes.append("returned")
        except RecursionError as error:
            outcomes.append("RecursionError")
            depth, entry = 0, error.__traceback__
            while entry is not None:
                depth, entry = depth + 1, entry.tb_next
            depths.add(depth)
        except BaseException as error:
            outcomes.append(repr(error))
    # the outermost call is counted or not as other threads' calls are in flight
    outcomes.append(max(depths) - min(depths) <= 1)

main = []
run(main)
# each thread's own count starts afresh
in_threads = [[] for _ in range(4)]
threads = [threading.Thread(target=run, args=(outcomes,)) for outcomes in in_threads]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(json.dumps({{"main": main, "threads": in_threads}}))
"""
    result = run_fresh(code)
    assert result.returncode == 0, result.stderr[-3000:]
    facts = json.loads(result.stdout)
    expected = ["RecursionError"] * 20 + [True]
    assert facts == {"main": expected, "threads": [expected] * 4}


# ---------------------------------------------------------------------------
# Changes in the middle of a listing


class Switching:
    """model_validate that runs `action(item number)` before validating."""

    @staticmethod
    def model(name, action):
        class SwitchingModel:
            calls = 0

            @classmethod
            def model_validate(cls, data):
                cls.calls += 1
                action(cls.calls)
                return Model(name, data)

        return SwitchingModel


@pytest.mark.parametrize("endpoint", LISTINGS, ids=lambda e: e.name)
def test_model_class_rebound_mid_listing_is_used_from_the_next_item(endpoint, namespaces):
    namespace = namespaces.of(endpoint)
    other = recording_model("Other")
    first = Switching.model("First", lambda n: n == 2 and namespace.set(endpoint.model, other))
    namespace.set(endpoint.model, first)
    items = [{"n": n} for n in range(4)]
    result = table.function(endpoint)(RecordingClient(response=items), **valid_kwargs(endpoint))
    assert [m.model for m in result] == ["First", "First", "Other", "Other"]
    assert other.calls == items[2:]


@pytest.mark.parametrize("endpoint", LISTINGS, ids=lambda e: e.name)
def test_model_class_deleted_mid_listing(endpoint, namespaces):
    namespace = namespaces.of(endpoint)
    model = Switching.model("M", lambda n: n == 2 and namespace.delete(endpoint.model))
    namespace.set(endpoint.model, model)
    client = RecordingClient(response=[{"n": n} for n in range(4)])
    with pytest.raises(NameError) as caught:
        table.function(endpoint)(client, **valid_kwargs(endpoint))
    assert str(caught.value) == f"name '{endpoint.model}' is not defined"
    assert entry(caught.value)[1] == endpoint.result_line
    assert model.calls == 2 and len(client.requests) == 1


@pytest.mark.parametrize("endpoint", LISTINGS, ids=lambda e: e.name)
@pytest.mark.parametrize("change", ["rebind", "delete"])
def test_api_version_changed_mid_listing_affects_the_next_call(endpoint, change, namespaces):
    namespace = namespaces.of(endpoint)

    def act(n):
        if n == 1:
            if change == "rebind":
                namespace.set("API_VERSION", "v7")
            else:
                namespace.delete("API_VERSION")

    namespace.set(endpoint.model, Switching.model("M", act))
    function = table.function(endpoint)
    client = RecordingClient(response=[{"n": 0}, {"n": 1}])
    assert len(function(client, **valid_kwargs(endpoint))) == 2
    assert version_of(client.request.path) == "v1"
    later = RecordingClient(response=[])
    if change == "rebind":
        function(later, **valid_kwargs(endpoint))
        assert version_of(later.request.path) == "v7"
    else:
        with pytest.raises(NameError):
            function(later, **valid_kwargs(endpoint))
        assert later.requests == []


@pytest.mark.parametrize("endpoint", LISTINGS, ids=lambda e: e.name)
def test_response_list_changed_while_walked(endpoint, namespaces):
    """The walk reads the list's current length before every item."""
    response = [{"n": 0}, {"n": 1}]

    def grow_then_clear(n):
        if n == 1:
            response.append({"n": 2})
        if n == 3:
            response.append({"n": 3})
            response.clear()

    namespaces.of(endpoint).set(endpoint.model, Switching.model("M", grow_then_clear))
    result = table.function(endpoint)(RecordingClient(response=response), **valid_kwargs(endpoint))
    assert [m.data for m in result] == [{"n": 0}, {"n": 1}, {"n": 2}]


def test_namespace_replaced_entries_never_served_from_the_cache(items, namespaces):
    """Many rebinds and a resized namespace between calls: each call sees the current objects."""
    namespace = namespaces.of(table.ITEMS)
    function = items.sync_item_get
    for round_number in range(200):
        model = recording_model(f"M{round_number}")
        namespace.set("SyncItemRead", model)
        namespace.set("API_VERSION", f"v{round_number}")
        if round_number % 7 == 0:
            for index in range(40):  # grows the namespace's table
                namespace.set(f"_filler_{round_number}_{index}", index)
        client = RecordingClient(response={"n": round_number})
        assert function(client, 1) == Model(f"M{round_number}", {"n": round_number})
        assert version_of(client.request.path) == f"v{round_number}"
    namespace.delete("SyncItemRead")
    with pytest.raises(NameError):
        function(RecordingClient(response={}), 1)


# ---------------------------------------------------------------------------
# Threads

THREADS = 16
SECONDS = 1.5


class Versions:
    """Counts rebinds: `started` before a rebind, `done` after it."""

    def __init__(self):
        self.started = 0
        self.done = 0


def test_threads_with_api_version_and_models_rebound(namespaces):
    spaces = {e.module: namespaces.of(e) for e in ENDPOINTS}
    versions = Versions()
    stop = threading.Event()
    errors: list = []

    def tagged_model(tag):
        class Tagged:
            @classmethod
            def model_validate(cls, data):
                return ("model", tag)

        return Tagged

    def bind(number):
        for namespace in spaces.values():
            namespace.set("API_VERSION", f"v{number}")
        tag = tagged_model(number)
        for endpoint in MODELLED:
            spaces[endpoint.module].set(endpoint.model, tag)

    bind(0)

    def rebinder():
        while not stop.is_set():
            versions.started += 1
            bind(versions.started)
            versions.done = versions.started
            time.sleep(0)

    class Client(RecordingClient):
        def _request(self, method, args, kwargs):
            self.latest = versions.started  # nothing joined later than this
            return super()._request(method, args, kwargs)

    def worker(number):
        try:
            calls = 0
            deadline = time.monotonic() + SECONDS
            while time.monotonic() < deadline:
                for endpoint in ENDPOINTS:
                    client = Client(response=table.good_response(endpoint))
                    earliest = versions.done
                    result = table.function(endpoint)(client, **valid_kwargs(endpoint))
                    after = versions.started
                    used = int(version_of(client.request.path)[1:])
                    assert earliest <= used <= client.latest, (endpoint.name, earliest, used)
                    tags = []
                    if endpoint.result == "model":
                        tags = [result[1]]
                    elif endpoint.result == "list":
                        tags = [model[1] for model in result]
                        assert len(result) == 3
                    for tag in tags:
                        assert earliest <= tag <= after, (endpoint.name, earliest, tag, after)
                    calls += 1
            counts[number] = calls
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    counts = [0] * THREADS
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        rebinding = threading.Thread(target=rebinder)
        workers = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
        rebinding.start()
        for thread in workers:
            thread.start()
        for thread in workers:
            thread.join(timeout=60)
        stop.set()
        rebinding.join(timeout=60)
    finally:
        sys.setswitchinterval(interval)
    assert not errors, errors[:3]
    assert not any(thread.is_alive() for thread in workers)
    assert all(count > 0 for count in counts)
    assert versions.done > 10, "API_VERSION was hardly rebound"
