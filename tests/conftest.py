import os

import endpoint_table as table
import pytest
import twin
from endpoint_table import CONNECTORS, ITEMS
from fakes import Namespaces, RecordingClient


@pytest.fixture
def items():
    from lumaro_sdk.sync._client.resources import items as module

    return module


@pytest.fixture
def connectors():
    from lumaro_sdk.sync._client.resources import connectors as module

    return module


@pytest.fixture
def client():
    return RecordingClient()


@pytest.fixture(params=twin.IMPLEMENTATIONS)
def subject(request):
    """The endpoint functions, then their plain-Python twins (tests/twin.py), for the tests
    of the tools: what a test binds in their namespaces is restored after it."""
    table.schema_stubs_if_needed()
    made = twin.subject(request.param)
    yield made
    made.restore()


@pytest.fixture
def namespaces():
    """The namespaces of both modules: whatever a test rebinds or deletes there is restored after it."""
    spaces = Namespaces()
    yield spaces
    spaces.restore()


@pytest.fixture
def models(namespaces):
    """Recording model classes bound under every model name of both modules."""
    namespaces.bind_models()
    return namespaces


@pytest.fixture
def items_ns(models):
    """The items namespace, with recording model classes bound in it."""
    return models.of(ITEMS)


@pytest.fixture
def connectors_ns(models):
    """The connectors namespace, with a recording model class bound in it."""
    return models.of(CONNECTORS)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "profiled_when_asked: runs with a profile function set when LUMARO_TEST_PROFILER=1"
    )


@pytest.fixture(autouse=True)
def profiler_when_asked(request):
    """With LUMARO_TEST_PROFILER=1 in the environment, the tests marked profiled_when_asked
    (the hostile-input ones) run with a profile function set, written in C, so that every
    endpoint call takes the route of a profiled call."""
    if os.environ.get("LUMARO_TEST_PROFILER") != "1" or request.node.get_closest_marker("profiled_when_asked") is None:
        yield
        return
    from native_helpers import load_failalloc

    profiler = load_failalloc()
    profiler.count_calls(profiler)  # counts nothing in particular
    try:
        yield
    finally:
        profiler.count_calls(None)
