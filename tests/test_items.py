"""The items module: its namespace, function objects, requests and results.

What its endpoints do when a step of their body fails is in
tests/test_body_failures.py, with the connectors' endpoints.
"""

from __future__ import annotations

import builtins
import json
import sys
import typing

import pytest
from endpoint_table import BY_NAME, ITEMS, SOURCE
from fakes import Model, RecordingClient, run_fresh

import lumaro_sdk._client.client as client_module
import lumaro_sdk.sync._client.schemas as schemas
import lumaro_sdk.sync._client.schemas.enums as enums
from lumaro_sdk.sync._client.schemas.enums import OrderDirection, SyncItemSortKey

FRAME_NAMES = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"]
BODY_NAMES = [
    "Any", "Dict", "List", "Optional",
    "LumaroHTTPClient",
    "SyncItemRead", "SyncItemReadSummary",
    "OrderDirection", "SyncItemSortKey",
    "API_VERSION",
    "sync_item_list", "sync_item_get", "sync_item_reset", "sync_item_prioritize",
    "sync_item_report_error", "sync_item_get_error_report",
    "__test__",
]  # fmt: skip
FUNCTIONS = BODY_NAMES[10:16]


# ---------------------------------------------------------------------------
# The namespace


def test_namespace_holds_the_seventeen_names_in_order():
    # in a fresh interpreter: tests here rebind names, which changes the order of a dict
    fresh = run_fresh(
        """
        import json
        from lumaro_sdk.sync._client.resources import items
        print(json.dumps(list(vars(items))))
        """
    )
    assert fresh.returncode == 0, fresh.stderr
    assert json.loads(fresh.stdout) == FRAME_NAMES + BODY_NAMES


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


DOCS = {
    "sync_item_list": (
        "sync_item_list(client: LumaroHTTPClient, int source_id: int, str query: Optional[str] = None, "
        "bool is_synchronized: Optional[bool] = None, bool has_priority: Optional[bool] = None, "
        "str scope_identifier: Optional[str] = None, order_by: Optional[SyncItemSortKey] = None, "
        "order_direction: Optional[OrderDirection] = None, int offset: int = 0, int limit: int = 100) "
        "-> List[SyncItemReadSummary]",
        "List sync items for a source.",
    ),
    "sync_item_get": (
        "sync_item_get(client: LumaroHTTPClient, int item_id: int) -> SyncItemRead",
        "Get a sync item by ID.",
    ),
    "sync_item_reset": (
        "sync_item_reset(client: LumaroHTTPClient, int sync_item_id: int) -> None",
        "Reset a sync item by ID.",
    ),
    "sync_item_prioritize": (
        "sync_item_prioritize(client: LumaroHTTPClient, int sync_item_id: int) -> None",
        "Prioritize a sync item.",
    ),
    "sync_item_report_error": (
        "sync_item_report_error(client: LumaroHTTPClient, int sync_item_id: int, str message: str) -> None",
        "Report an error for a sync item.",
    ),
    "sync_item_get_error_report": (
        "sync_item_get_error_report(client: LumaroHTTPClient, int sync_item_id: int, str message: str) -> str",
        "Get an error report for a sync item for manual sending.",
    ),
}

ANNOTATIONS = {
    "sync_item_list": [
        ("client", "LumaroHTTPClient"), ("source_id", "int"), ("query", "Optional[str]"),
        ("is_synchronized", "Optional[bool]"), ("has_priority", "Optional[bool]"),
        ("scope_identifier", "Optional[str]"), ("order_by", "Optional[SyncItemSortKey]"),
        ("order_direction", "Optional[OrderDirection]"), ("offset", "int"), ("limit", "int"),
        ("return", "List[SyncItemReadSummary]"),
    ],
    "sync_item_get": [("client", "LumaroHTTPClient"), ("item_id", "int"), ("return", "SyncItemRead")],
    "sync_item_reset": [("client", "LumaroHTTPClient"), ("sync_item_id", "int"), ("return", "None")],
    "sync_item_prioritize": [("client", "LumaroHTTPClient"), ("sync_item_id", "int"), ("return", "None")],
    "sync_item_report_error": [
        ("client", "LumaroHTTPClient"), ("sync_item_id", "int"), ("message", "str"), ("return", "None"),
    ],
    "sync_item_get_error_report": [
        ("client", "LumaroHTTPClient"), ("sync_item_id", "int"), ("message", "str"), ("return", "str"),
    ],
}  # fmt: skip

CODES = {
    # argument count, variable names
    "sync_item_list": (
        10,
        (
            "client",
            "source_id",
            "query",
            "is_synchronized",
            "has_priority",
            "scope_identifier",
            "order_by",
            "order_direction",
            "offset",
            "limit",
            "params",
            "response_data",
            "item",
        ),
    ),
    "sync_item_get": (2, ("client", "item_id", "response_data")),
    "sync_item_reset": (2, ("client", "sync_item_id")),
    "sync_item_prioritize": (2, ("client", "sync_item_id")),
    "sync_item_report_error": (3, ("client", "sync_item_id", "message")),
    "sync_item_get_error_report": (3, ("client", "sync_item_id", "message", "response_data")),
}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_attributes(items, name):
    function = getattr(items, name)
    assert function.__name__ == name and function.__qualname__ == name
    assert function.__module__ == ITEMS
    assert function.__globals__ is vars(items)
    assert function.__kwdefaults__ is None
    signature, summary = DOCS[name]
    assert function.__doc__ == f"{signature}\n\n{summary}"


@pytest.mark.parametrize("name", FUNCTIONS)
def test_annotations_are_strings_in_parameter_order(items, name):
    annotations = getattr(items, name).__annotations__
    assert type(annotations) is dict
    assert list(annotations.items()) == ANNOTATIONS[name]
    assert all(type(value) is str for value in annotations.values())


def test_defaults(items):
    assert items.sync_item_list.__defaults__ == (None, None, None, None, None, None, 0, 100)
    assert [type(value) for value in items.sync_item_list.__defaults__[6:]] == [int, int]
    for name in FUNCTIONS[1:]:
        assert getattr(items, name).__defaults__ is None, name


@pytest.mark.parametrize("name", FUNCTIONS)
def test_code_objects(items, name):
    code = getattr(items, name).__code__
    argcount, varnames = CODES[name]
    assert (code.co_argcount, code.co_posonlyargcount, code.co_kwonlyargcount) == (argcount, 0, 0)
    assert code.co_varnames == varnames and code.co_nlocals == len(varnames)
    assert code.co_flags == 3
    assert code.co_filename == SOURCE[ITEMS]
    assert code.co_name == name and code.co_qualname == name
    assert code.co_firstlineno == BY_NAME[name].def_line


# ---------------------------------------------------------------------------
# Requests


class Keeping(RecordingClient):
    """Also keeps the very dicts it was handed."""

    def __init__(self, response=None):
        super().__init__(response)
        self.handed = []

    def _request(self, method, args, kwargs):
        self.handed.extend(kwargs.values())
        return super()._request(method, args, kwargs)


@pytest.fixture
def client(items_ns):
    """A keeping client, with recording model classes bound in the items namespace."""
    return Keeping([])


class Valued:
    def __init__(self, value):
        self.value = value


MARKER = Valued(object())

ALL_OPTIONAL = {
    "query": "wiki", "is_synchronized": True, "has_priority": False, "scope_identifier": "ENG",
    "order_by": SyncItemSortKey.UPDATED_AT, "order_direction": OrderDirection.DESC, "offset": 20, "limit": 10,
}  # fmt: skip

REQUESTS = [
    # function, positional after the client, keywords, method, path, keyword arguments of the request
    ("sync_item_list", [7], {}, "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 0), ("limit", 100)]}),
    ("sync_item_list", [7], ALL_OPTIONAL, "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 20), ("limit", 10), ("is_synchronized", True), ("has_priority", False),
                 ("scope_identifier", "ENG"), ("order_by", "updated_at"), ("order_direction", "desc"),
                 ("query", "wiki")]}),
    ("sync_item_list", [7, "wiki", True, False, "ENG", SyncItemSortKey.UPDATED_AT, OrderDirection.DESC, 20, 10], {},
     "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 20), ("limit", 10), ("is_synchronized", True), ("has_priority", False),
                 ("scope_identifier", "ENG"), ("order_by", "updated_at"), ("order_direction", "desc"),
                 ("query", "wiki")]}),
    ("sync_item_list", [7], {"is_synchronized": False, "has_priority": False, "query": "", "scope_identifier": ""},
     "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 0), ("limit", 100), ("is_synchronized", False), ("has_priority", False),
                 ("scope_identifier", ""), ("query", "")]}),
    ("sync_item_list", [7], {"order_direction": OrderDirection.ASC}, "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 0), ("limit", 100), ("order_direction", "asc")]}),
    ("sync_item_list", [7], {"order_by": MARKER}, "get", "/api/v1/sync/items",
     {"params": [("source_id", 7), ("offset", 0), ("limit", 100), ("order_by", MARKER.value)]}),
    ("sync_item_list", [-1], {"offset": -5, "limit": 0}, "get", "/api/v1/sync/items",
     {"params": [("source_id", -1), ("offset", -5), ("limit", 0)]}),
    ("sync_item_list", [10**20], {"limit": 10**6}, "get", "/api/v1/sync/items",
     {"params": [("source_id", 10**20), ("offset", 0), ("limit", 10**6)]}),
    ("sync_item_list", [3.9], {"offset": True}, "get", "/api/v1/sync/items",
     {"params": [("source_id", 3), ("offset", 1), ("limit", 100)]}),
    ("sync_item_get", [42], {}, "get", "/api/v1/sync/items/42", {}),
    ("sync_item_get", [42.0], {}, "get", "/api/v1/sync/items/42", {}),
    ("sync_item_get", [], {"item_id": 42}, "get", "/api/v1/sync/items/42", {}),
    ("sync_item_reset", [7], {}, "patch", "/api/v1/sync/items/7/reset", {}),
    ("sync_item_reset", [7.9], {}, "patch", "/api/v1/sync/items/7/reset", {}),
    ("sync_item_prioritize", [7], {}, "patch", "/api/v1/sync/items/7/prioritize", {}),
    ("sync_item_prioritize", [], {"sync_item_id": 7}, "patch", "/api/v1/sync/items/7/prioritize", {}),
    ("sync_item_report_error", [7, "disk full"], {}, "post", "/api/v1/sync/items/7/report-error",
     {"json": [("message", "disk full")]}),
    ("sync_item_report_error", [7, ""], {}, "post", "/api/v1/sync/items/7/report-error", {"json": [("message", "")]}),
    ("sync_item_report_error", [], {"message": "m", "sync_item_id": 7}, "post", "/api/v1/sync/items/7/report-error",
     {"json": [("message", "m")]}),
    ("sync_item_get_error_report", [7, "please look"], {}, "get", "/api/v1/sync/items/7/error-report",
     {"params": [("message", "please look")]}),
    ("sync_item_get_error_report", [-7, "m"], {}, "get", "/api/v1/sync/items/-7/error-report",
     {"params": [("message", "m")]}),
]  # fmt: skip


@pytest.mark.parametrize("name, args, kwargs, method, path, request_kwargs", REQUESTS)
def test_request_shape(items, client, name, args, kwargs, method, path, request_kwargs):
    if name == "sync_item_get_error_report":
        client.response = "report"
    getattr(items, name)(client, *args, **kwargs)
    request = client.request
    assert (request.method, request.args) == (method, (path,))
    assert list(request.kwargs) == list(request_kwargs)
    for keyword, entries in request_kwargs.items():
        handed = request.kwargs[keyword]
        assert list(handed.items()) == entries
        assert [type(value) for value in handed.values()] == [type(value) for _, value in entries]


def test_each_call_hands_over_new_dicts(items, client):
    items.sync_item_list(client, 1)
    items.sync_item_list(client, 1)
    client.response = "report"
    items.sync_item_report_error(client, 1, "m")
    items.sync_item_report_error(client, 1, "m")
    items.sync_item_get_error_report(client, 1, "m")
    items.sync_item_get_error_report(client, 1, "m")
    assert len({id(handed) for handed in client.handed}) == 6
    assert all(type(handed) is dict for handed in client.handed)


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


def test_api_version_rebinding_changes_the_next_request(items, client, items_ns):
    items_ns.set("API_VERSION", "v2")
    items.sync_item_get(client, 42)
    items.sync_item_list(client, 1)
    assert [request.path for request in client.requests] == ["/api/v2/sync/items/42", "/api/v2/sync/items"]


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
