"""The items endpoints through the real HTTP client against the local stand-in service on 127.0.0.1."""

from __future__ import annotations

from collections.abc import Iterator

import pytest
from endpoint_table import BY_NAME, ITEMS, endpoint_entry
from fakes import entries

from lumaro_sdk._client.client import LumaroAPIError, LumaroHTTPClient
from lumaro_sdk.local_service import LocalSyncService
from lumaro_sdk.sync._client.resources import items
from lumaro_sdk.sync._client.schemas import SyncItemRead, SyncItemReadSummary
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey


@pytest.fixture
def service() -> Iterator[LocalSyncService]:
    with LocalSyncService() as running:
        yield running


@pytest.fixture
def client(service: LocalSyncService) -> Iterator[LumaroHTTPClient]:
    with LumaroHTTPClient(service.base_url, timeout=10) as http:
        yield http


def seeded(service: LocalSyncService, source_id: int):
    """The service's items of one source, in id order."""
    return sorted((item for item in service.state.items.values() if item.source_id == source_id), key=lambda i: i.id)


def ids(models) -> list[int]:
    assert all(type(model) is SyncItemReadSummary for model in models)
    return [model.id for model in models]


LISTINGS = [
    # keywords, which seeded items of source 1 (in id order) are expected, sort key and descending
    ({}, lambda item: True, None, False),
    ({"is_synchronized": True}, lambda item: item.is_synchronized, None, False),
    ({"is_synchronized": False}, lambda item: not item.is_synchronized, None, False),
    ({"has_priority": True}, lambda item: item.has_priority, None, False),
    ({"scope_identifier": "OPS"}, lambda item: item.scope_identifier == "OPS", None, False),
    ({"query": "guide"}, lambda item: "guide" in item.identifier.lower() or "guide" in item.title.lower(), None, False),
    ({"scope_identifier": "ENG", "is_synchronized": False, "has_priority": False},
     lambda item: item.scope_identifier == "ENG" and not item.is_synchronized and not item.has_priority, None, False),
    ({"order_by": SyncItemSortKey.IDENTIFIER}, lambda item: True, "identifier", False),
    ({"order_by": SyncItemSortKey.IDENTIFIER, "order_direction": OrderDirection.DESC}, lambda item: True, "identifier", True),
    ({"order_direction": OrderDirection.DESC}, lambda item: True, "id", True),
]  # fmt: skip


@pytest.mark.parametrize("kwargs, chosen, sort_key, descending", LISTINGS, ids=[repr(case[0]) for case in LISTINGS])
def test_listing_filters_and_sorts(service, client, kwargs, chosen, sort_key, descending):
    expected = [item for item in seeded(service, 1) if chosen(item)]
    if sort_key:
        expected.sort(key=lambda item: getattr(item, sort_key), reverse=descending)
    assert expected, "the case selects no item"
    assert ids(items.sync_item_list(client, 1, **kwargs)) == [item.id for item in expected]


@pytest.mark.parametrize("offset, limit", [(0, 3), (2, 3), (10, 5), (0, 0), (50, 10)])
def test_listing_pages(service, client, offset, limit):
    every = [item.id for item in seeded(service, 1)]
    assert ids(items.sync_item_list(client, 1, offset=offset, limit=limit)) == every[offset : offset + limit]


def test_listing_summaries_carry_the_item_data(service, client):
    (first,) = items.sync_item_list(client, 2, limit=1)
    item = seeded(service, 2)[0]
    assert (first.id, first.source_id, first.identifier, first.title) == (item.id, 2, item.identifier, item.title)


def test_get_returns_the_full_item(service, client):
    item = items.sync_item_get(client, 4)
    assert type(item) is SyncItemRead
    seed = service.state.items[4]
    assert (item.id, item.identifier, item.state, item.error_message) == (
        4,
        seed.identifier,
        "failed",
        seed.error_message,
    )


def test_reset_clears_the_item_state(client):
    assert items.sync_item_get(client, 4).state == "failed"
    assert items.sync_item_reset(client, 4) is None
    item = items.sync_item_get(client, 4)
    assert (item.state, item.error_message, item.attempts, item.is_synchronized) == ("pending", None, 0, False)


def test_prioritize_gives_the_item_priority(client):
    assert items.sync_item_get(client, 1).has_priority is False
    assert items.sync_item_prioritize(client, 1) is None
    assert items.sync_item_get(client, 1).has_priority is True
    assert 1 in ids(items.sync_item_list(client, 1, has_priority=True))


MESSAGES = ["Disk full", "Umlaute äöü & ?=/# 100% \u2713", ""]


@pytest.mark.parametrize("message", MESSAGES, ids=["plain", "special-characters", "empty"])
def test_report_error_stores_the_message(client, message):
    assert items.sync_item_report_error(client, 3, message) is None
    item = items.sync_item_get(client, 3)
    assert (item.state, item.error_message) == ("failed", message)


@pytest.mark.parametrize("message", MESSAGES[:2], ids=["plain", "special-characters"])
def test_error_report_comes_back_as_text(client, message):
    report = items.sync_item_get_error_report(client, 3, message)
    assert type(report) is str
    lines = report.splitlines()
    assert "Sync item:    3" in lines
    assert lines[lines.index("Message:") + 1] == message


NOT_FOUND = [
    # endpoint, arguments after the client, service message
    ("sync_item_get", [9999], "Sync item 9999 not found"),
    ("sync_item_reset", [9999], "Sync item 9999 not found"),
    ("sync_item_prioritize", [9999], "Sync item 9999 not found"),
    ("sync_item_report_error", [9999, "m"], "Sync item 9999 not found"),
    ("sync_item_get_error_report", [9999, "m"], "Sync item 9999 not found"),
    ("sync_item_list", [42], "Source 42 not found"),
]


@pytest.mark.parametrize("name, args, message", NOT_FOUND, ids=[case[0] for case in NOT_FOUND])
def test_http_404_reaches_the_caller_with_the_endpoint_entry(client, name, args, message):
    with pytest.raises(LumaroAPIError) as caught:
        getattr(items, name)(client, *args)
    assert caught.value.status_code == 404
    assert caught.value.message == message
    assert endpoint_entry(caught.value, name) == BY_NAME[name].request_line
    names = [code_name for _, _, code_name in entries(caught.value)]
    at = names.index(f"{ITEMS}.{name}")
    assert at == 1 and len(names) > 2  # the client's own frames follow the entry


def test_rebound_api_version_reaches_the_wire(client, items_ns):
    items_ns.set("API_VERSION", "v2")
    with pytest.raises(LumaroAPIError) as caught:
        items.sync_item_get(client, 1)
    assert (caught.value.status_code, caught.value.path) == (404, "/api/v2/sync/items/1")
