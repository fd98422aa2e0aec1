"""The connectors module as it is after execution: namespace, function objects, loading."""

from __future__ import annotations

import json
import sys
import typing
import warnings

import pytest
from endpoint_table import CONNECTORS, ENDPOINTS, SOURCE, body_names
from fakes import RecordingClient, run_fresh

import lumaro_sdk._client.client as client_module
import lumaro_sdk.sync._client.schemas as schemas

# What module creation and execution set before the body runs.
FRAME_NAMES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__builtins__"}


def test_a_fresh_module_binds_the_names_of_its_body_in_order():
    result = run_fresh(
        f"""
        import json, sys
        from lumaro_sdk.sync._client.resources import connectors
        frame = {sorted(FRAME_NAMES)!r}
        print(json.dumps([name for name in vars(connectors) if name not in frame]))
        print(json.dumps(sorted(name for name in sys.modules if name.endswith("resources.items"))))
        """
    )
    assert result.returncode == 0, result.stderr
    names, items_loaded = map(json.loads, result.stdout.splitlines())
    assert names == body_names(CONNECTORS)
    assert items_loaded == []  # connectors does not import items


def test_namespace_values(connectors):
    assert connectors.__name__ == CONNECTORS
    assert connectors.__doc__ == "Connectors resource endpoints."
    assert connectors.LumaroHTTPClient is client_module.LumaroHTTPClient
    assert connectors.List is typing.List
    assert connectors.Optional is typing.Optional
    assert connectors.ConnectorRead is schemas.ConnectorRead
    assert type(connectors.API_VERSION) is str and connectors.API_VERSION == "v1"
    assert type(connectors.__test__) is dict and connectors.__test__ == {}
    for name in ("OrderDirection", "SyncItemSortKey", "Any", "Dict", "SyncItemRead", "SyncItemReadSummary"):
        assert not hasattr(connectors, name), name


def test_the_def_statement_makes_the_editable_defaults_and_calls_keep_their_own(connectors):
    """(False,) belongs to the function object alone; the other default tuples
    are constants of the module execution and stay held by it."""
    client = RecordingClient()

    def references_left_after_replacing(function):
        original = function.__defaults__
        held_here = (False,) * len(original) + (None,)  # a tuple that only this frame holds
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            function.__defaults__ = (True,) * len(original)
            try:
                # what getrefcount counts for a local (the interpreter's own
                # references differ between versions) is subtracted
                return sys.getrefcount(original) - sys.getrefcount(held_here)
            finally:
                function.__defaults__ = original

    assert references_left_after_replacing(connectors.connector_install_from_local) == 0
    assert references_left_after_replacing(connectors.connector_install_from_pypi) >= 1
    assert references_left_after_replacing(connectors.connector_update_from_pypi) >= 1

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        connectors.connector_install_from_local.__defaults__ = (True,)
        try:
            connectors.connector_install_from_local(client, "/srv/connector")
        finally:
            connectors.connector_install_from_local.__defaults__ = (False,)
    assert client.request.kwargs == {"params": {"package_path": "/srv/connector"}}


@pytest.mark.parametrize("order", [("items", "connectors"), ("connectors", "items")])
def test_both_import_orders_share_one_function_type(order):
    rows = [(endpoint.module, endpoint.name) for endpoint in ENDPOINTS]
    result = run_fresh(
        f"""
        import importlib
        modules = {{name: importlib.import_module("lumaro_sdk.sync._client.resources." + name) for name in {order!r}}}
        items, connectors = modules["items"], modules["connectors"]
        kind = type(items.sync_item_get)
        assert type(items.sync_item_get) is type(connectors.connector_get)
        functions = [getattr(modules[name.rsplit(".", 1)[1]], function) for name, function in {rows!r}]
        assert all(type(function) is kind for function in functions)
        print("shared", kind.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("shared ")


def test_a_failing_client_import_stops_the_body_at_line_3_before_typing():
    """typing is replaced by a module that records what is read from it; the
    client module is made unimportable.  The body fails at its first
    statement and never reaches typing.  Once the client module is back, a
    new import runs the body afresh and reads List and Optional."""
    result = run_fresh(
        """
        import json, sys, types, typing
        import lumaro_sdk._client.client, lumaro_sdk.sync._client.schemas
        client_module = sys.modules["lumaro_sdk._client.client"]

        reads = []
        class Watched(types.ModuleType):
            def __getattr__(self, name):
                reads.append(name)
                return getattr(typing, name)

        sys.modules["typing"] = Watched("typing")
        sys.modules["lumaro_sdk._client.client"] = None
        try:
            import lumaro_sdk.sync._client.resources.connectors
        except ImportError as exc:
            tb, entries = exc.__traceback__, []
            while tb is not None:
                code = tb.tb_frame.f_code
                entries.append([code.co_filename, tb.tb_lineno, code.co_name])
                tb = tb.tb_next
            failure = {"type": type(exc).__name__, "message": str(exc), "entries": entries}
        else:
            raise SystemExit("the import did not fail")
        failure["reads"] = list(reads)
        failure["registered"] = "lumaro_sdk.sync._client.resources.connectors" in sys.modules

        sys.modules["lumaro_sdk._client.client"] = client_module
        from lumaro_sdk.sync._client.resources import connectors
        sys.modules["typing"] = typing
        failure["reads_after"] = sorted(set(reads))
        failure["bound"] = [connectors.List is typing.List, connectors.Optional is typing.Optional,
                            connectors.LumaroHTTPClient is client_module.LumaroHTTPClient]
        print(json.dumps(failure))
        """
    )
    assert result.returncode == 0, result.stderr
    failure = json.loads(result.stdout)
    assert failure["type"] == "ModuleNotFoundError"
    assert "lumaro_sdk._client.client" in failure["message"]
    assert failure["entries"][-1] == [SOURCE[CONNECTORS], 3, "init " + CONNECTORS]
    assert failure["reads"] == []  # typing was not touched
    assert failure["registered"] is False
    assert failure["reads_after"] == ["List", "Optional"]
    assert failure["bound"] == [True, True, True]


@pytest.mark.parametrize(
    "replaced, missing_name, line",
    [("typing", "Optional", 5), ("lumaro_sdk.sync._client.schemas", "ConnectorRead", 7)],
)
def test_a_from_import_missing_a_name_fails_at_its_line(replaced, missing_name, line):
    result = run_fresh(
        f"""
        import json, sys, types
        import lumaro_sdk._client.client, lumaro_sdk.sync._client.schemas
        stand_in = types.ModuleType({replaced!r})
        for name, value in vars(sys.modules[{replaced!r}]).items():
            if name != {missing_name!r} and not name.startswith("__"):
                setattr(stand_in, name, value)
        sys.modules[{replaced!r}] = stand_in
        try:
            from lumaro_sdk.sync._client.resources import connectors
        except ImportError as exc:
            tb = exc.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            code = tb.tb_frame.f_code
            print(json.dumps([type(exc).__name__, str(exc), code.co_filename, tb.tb_lineno, code.co_name]))
        """
    )
    assert result.returncode == 0, result.stderr
    kind, message, filename, found_line, code_name = json.loads(result.stdout)
    assert kind == "ImportError"
    assert message == f"cannot import name {missing_name}"
    assert (filename, found_line, code_name) == (SOURCE[CONNECTORS], line, "init " + CONNECTORS)
