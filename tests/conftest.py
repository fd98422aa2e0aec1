import pytest
from fakes import Namespace, RecordingClient, recording_model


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
def items_ns(items):
    """The items namespace with recording model classes bound in it."""
    namespace = Namespace(items)
    namespace.set("SyncItemRead", recording_model("SyncItemRead"))
    namespace.set("SyncItemReadSummary", recording_model("SyncItemReadSummary"))
    yield namespace
    namespace.restore()


@pytest.fixture
def connectors_ns(connectors):
    """The connectors namespace with a recording model class bound in it."""
    namespace = Namespace(connectors)
    namespace.set("ConnectorRead", recording_model("ConnectorRead"))
    yield namespace
    namespace.restore()
