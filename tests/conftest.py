import pytest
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
