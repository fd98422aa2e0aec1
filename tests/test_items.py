"""The items module: its namespace, what is particular to its requests, its results.

Its function objects are in tests/test_function_attributes.py, its requests
in tests/test_requests.py and what its endpoints do when a step of their
body fails in tests/test_body_failures.py, each a table over all the
endpoints.
"""

from __future__ import annotations

import builtins
import json
import sys
import typing

import pytest
from endpoint_table import ITEMS, body_names
from fakes import Model, RecordingClient, run_fresh

import lumaro_sdk._client.client as client_module
import lumaro_sdk.sync._client.schemas as schemas
import lumaro_sdk.sync._client.schemas.enums as enums
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

FRAME_NAMES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"]


# ---------------------------------------------------------------------------
# The namespace


def test_namespace_holds_the_names_of_the_body_in_order():
    # in a fresh interpreter: tests here rebind names, which changes the order of a dict
    fresh = run_fresh(
        """
        import json
        from lumaro_sdk.sync._client.resources import items
        print(json.dumps(list(vars(items))))
        """
    )
    assert fresh.returncode == 0, fresh.stderr
    assert json.loads(fresh.stdout) == FRAME_NAMES + body_names(ITEMS)


def test_imported_names_are_the_objects_of_their_modules(items):
    expected = {
        "Any": typing.Any, "Dict": typing.Dict, "List": typing.List, "Optional": typing.Optional,
        "LumaroHTTPClient": client_module.LumaroHTTPClient,
        "SyncItemRead": schemas.SyncItemRead, "SyncItemReadSummary": schemas.SyncItemReadSummary,
        "OrderDirection": enums.OrderDirection, "SyncItemSortKey": enums.SyncItemSortKey,
    }  # fmt: skip
    for name, value in expected.items():
        assert vars(items)[name] is value, name


def test_module_constants(items):
    assert items.__doc__ == "Sync items resource endpoints."
    assert items.__name__ == ITEMS
    assert items.__package__ == "lumaro_sdk.sync._client.resources"
    assert type(items.API_VERSION) is str and items.API_VERSION == "v1"
    assert type(items.__test__) is dict and items.__test__ == {}
    assert items.__builtins__ is builtins
    assert "__all__" not in vars(items) and "__annotations__" not in vars(items)


# ---------------------------------------------------------------------------
# Requests: the listing's query mapping


@pytest.fixture
def client(items_ns):
    """A recording client, with recording model classes bound in the items namespace."""
    return RecordingClient([])


def test_listing_mapping_is_the_calls_own_whatever_the_client_did_to_the_last(items):
    """A listing that leaves offset and limit at their defaults gets a copy of
    a mapping kept for that; what a client does to the mapping it was handed
    changes nothing for the next call, and each mapping is of the size that
    one made by inserting its keys in order has."""

    class Scribbler(RecordingClient):
        sizes: list

        def get(self, *args, params=None, **kwargs):
            result = super().get(*args, params=params, **kwargs)
            made_anew = {}
            for key, value in params.items():
                made_anew[key] = value
            self.sizes.append((sys.getsizeof(params), sys.getsizeof(made_anew)))
            params["offset"] = "changed"
            params["extra"] = object()
            del params["source_id"]
            return result

    client = Scribbler([])
    client.sizes = []
    for source_id in (1, 2, 1, 3):
        items.sync_item_list(client, source_id)
    items.sync_item_list(client, 4, "q", True, False, "s")
    sent = [list(request.kwargs["params"].items()) for request in client.requests]
    assert sent[:4] == [[("source_id", source_id), ("offset", 0), ("limit", 100)] for source_id in (1, 2, 1, 3)]
    assert sent[4] == [("source_id", 4), ("offset", 0), ("limit", 100), ("is_synchronized", True),
                       ("has_priority", False), ("scope_identifier", "s"), ("query", "q")]  # fmt: skip
    assert all(handed == made_anew for handed, made_anew in client.sizes), client.sizes


def test_enumeration_values_are_read_only_when_given(items, client):
    reads = []

    class Spy:
        @property
        def value(self):
            reads.append("read")
            return "spied"

    items.sync_item_list(client, 1, order_by=None, order_direction=Spy())
    assert reads == ["read"]
    assert client.request.kwargs["params"]["order_direction"] == "spied"


# ---------------------------------------------------------------------------
# Results


def test_listing_returns_one_summary_per_item(items, client):
    client.response = [{"id": 1}, {"id": 2}]
    assert items.sync_item_list(client, 1) == [
        Model("SyncItemReadSummary", {"id": 1}),
        Model("SyncItemReadSummary", {"id": 2}),
    ]


def test_get_validates_the_whole_response(items, client):
    response = {"id": 42}
    client.response = response
    assert items.sync_item_get(client, 42) == Model("SyncItemRead", response)
    assert items.SyncItemRead.calls[0] is response


@pytest.mark.parametrize("name", ["sync_item_reset", "sync_item_prioritize", "sync_item_report_error"])
@pytest.mark.parametrize("answer", [None, "text", {"ok": True}, [1], 5], ids=repr)
def test_actions_return_none_whatever_the_client_returned(items, client, name, answer):
    client.response = answer
    args = [7, "m"] if name == "sync_item_report_error" else [7]
    assert getattr(items, name)(client, *args) is None
    assert len(client.requests) == 1


def test_error_report_is_returned_as_it_came(items, client):
    report = "".join(["Report ", "text"])
    client.response = report
    assert items.sync_item_get_error_report(client, 7, "m") is report


# ---------------------------------------------------------------------------
# Module-level names read at call time


def test_names_no_call_reads_can_be_rebound_or_deleted(items, client, items_ns):
    for name in ("Any", "Dict", "List", "Optional", "LumaroHTTPClient", "OrderDirection", "SyncItemSortKey"):
        items_ns.set(name, None)
    items_ns.delete("__test__")
    client.response = [{"id": 1}]
    items.sync_item_list(client, 1, order_by=SyncItemSortKey.ID, order_direction=OrderDirection.ASC)
    items.sync_item_get(client, 1)
    for name in ("Any", "Dict", "List", "Optional", "LumaroHTTPClient", "OrderDirection", "SyncItemSortKey"):
        items_ns.delete(name)
    client.response = "report"
    items.sync_item_get_error_report(client, 1, "m")
    assert [request.path for request in client.requests] == [
        "/api/v1/sync/items",
        "/api/v1/sync/items/1",
        "/api/v1/sync/items/1/error-report",
    ]
    assert client.requests[0].kwargs["params"]["order_by"] == "id"
