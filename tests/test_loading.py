"""Loading the items module: import, re-import, failed executions, the one-interpreter rule,
the create and exec slots, the shared function type, and its traceback entry as printed.

What introspection shows of every endpoint function is in tests/test_function_attributes.py."""

from __future__ import annotations

import json
import textwrap
import traceback
from pathlib import Path

import pytest
from endpoint_table import BY_NAME, ENDPOINTS, ITEMS, SOURCE
from fakes import RecordingClient, run_fresh

TESTS = str(Path(__file__).resolve().parent)
INIT = f"init {ITEMS}"

# Prepended to every fresh program: the tests' helpers and a report of what happened.
PRELUDE = f"""
import json, sys
sys.path.insert(0, {TESTS!r})
FULL = {ITEMS!r}


def report(**facts):
    print(json.dumps(facts))


def trace(error):
    found = []
    tb = error.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        names = [name for name in tb.tb_frame.f_globals if not name.startswith("__")]
        found.append([code.co_filename, tb.tb_lineno, code.co_name, code.co_firstlineno, names])
        tb = tb.tb_next
    return found
"""


def fresh(code: str, **options) -> dict:
    """Runs `code` in a fresh interpreter and gives what it reported."""
    result = run_fresh(PRELUDE + textwrap.dedent(code), **options)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def init_entry(trace: list) -> list:
    """The one traceback entry of the failed initialisation: [line, first line, bound names]."""
    found = [entry for entry in trace if entry[0] == SOURCE[ITEMS]]
    assert len(found) == 1, trace
    _file, line, name, first_line, names = found[0]
    assert name == INIT
    return [line, first_line, names]


TYPING = ["Any", "Dict", "List", "Optional"]


# ---------------------------------------------------------------------------
# Importing again


def test_import_again_gives_the_same_module_without_running_the_body():
    facts = fresh(
        """
        import importlib
        from lumaro_sdk.sync._client.resources import items as first
        function, test = first.sync_item_get, first.__test__
        first.API_VERSION = "rebound"
        del first.Any
        del sys.modules[FULL]
        import lumaro_sdk.sync._client.resources.items
        second = sys.modules[FULL]
        reloaded = importlib.reload(second)
        report(
            same=second is first, reloaded=reloaded is first,
            api_version=first.API_VERSION, any_bound="Any" in vars(first),
            function=first.sync_item_get is function, test=first.__test__ is test,
        )
        """
    )
    assert facts == {
        "same": True, "reloaded": True, "api_version": "rebound", "any_bound": False, "function": True, "test": True,
    }  # fmt: skip


# ---------------------------------------------------------------------------
# A failing module body


@pytest.mark.parametrize(
    "block, message",
    [
        (
            """
            class Block:
                def find_spec(self, name, path=None, target=None):
                    if name == "lumaro_sdk._client.client":
                        raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            sys.meta_path.insert(0, Block())
            """,
            "No module named 'lumaro_sdk._client.client'",
        ),
        (
            'sys.modules["lumaro_sdk._client.client"] = None',
            "import of lumaro_sdk._client.client halted; None in sys.modules",
        ),
    ],
    ids=["finder", "none-in-sys-modules"],
)
def test_failing_import_reaches_the_importer_with_the_init_entry(block, message):
    facts = fresh(
        textwrap.dedent(block)
        + textwrap.dedent(
            """
            import traceback
            try:
                import lumaro_sdk.sync._client.resources.items
            except ModuleNotFoundError as error:
                report(type=type(error).__name__, message=str(error), trace=trace(error),
                       text=traceback.format_exc(), registered=FULL in sys.modules)
            """
        )
    )
    assert facts["type"] == "ModuleNotFoundError"
    assert facts["message"] == message
    assert init_entry(facts["trace"]) == [5, 5, TYPING]
    assert facts["trace"][0][2] == "<module>"  # the importer's entry comes first
    assert f'  File "{SOURCE[ITEMS]}", line 5, in {INIT}\n' in facts["text"]
    assert facts["registered"] is False


MISSING_NAMES = [
    # module, name taken away, line, names bound before
    ("typing", "Dict", 3, ["Any"]),
    ("lumaro_sdk._client.client", "LumaroHTTPClient", 5, TYPING),
    ("lumaro_sdk.sync._client.schemas", "SyncItemReadSummary", 7, TYPING + ["LumaroHTTPClient", "SyncItemRead"]),
    ("lumaro_sdk.sync._client.schemas.enums", "SyncItemSortKey", 8,
     TYPING + ["LumaroHTTPClient", "SyncItemRead", "SyncItemReadSummary", "OrderDirection"]),
]  # fmt: skip


@pytest.mark.parametrize("module, name, line, bound", MISSING_NAMES, ids=[case[1] for case in MISSING_NAMES])
def test_missing_name_fails_with_cannot_import_name(module, name, line, bound):
    facts = fresh(
        f"""
        import importlib
        delattr(importlib.import_module({module!r}), {name!r})
        try:
            import lumaro_sdk.sync._client.resources.items
        except ImportError as error:
            report(type=type(error).__name__, message=str(error), trace=trace(error))
        """
    )
    assert facts["type"] == "ImportError"
    assert facts["message"] == f"cannot import name {name}"
    assert init_entry(facts["trace"]) == [line, line, bound]


@pytest.mark.parametrize(
    "change, error",
    [
        # any other error than AttributeError ends the statement, as it does a Python module's
        (
            "def missing(name):\n    raise (ZeroDivisionError if name == 'LumaroHTTPClient' else AttributeError)(name)\n"
            "client.__getattr__ = missing",
            "ZeroDivisionError",
        ),
        ("client.__name__ = 5", "ImportError"),  # no package to find a submodule of
    ],
    ids=["raising-module-getattr", "name-not-a-str"],
)
def test_error_reading_an_imported_name(change, error):
    facts = fresh(
        """
        import lumaro_sdk._client.client as client
        del client.LumaroHTTPClient
"""
        + textwrap.indent(change, " " * 8)
        + """
        outcomes = []
        for statement in ("from lumaro_sdk._client.client import LumaroHTTPClient", "import " + FULL):
            try:
                exec(statement, {})
            except Exception as error:
                outcomes.append([type(error).__name__, trace(error)])
        report(python=outcomes[0][0], endpoint=outcomes[1][0], trace=outcomes[1][1])
        """
    )
    assert [facts["python"], facts["endpoint"]] == [error, error]
    assert init_entry(facts["trace"]) == [5, 5, TYPING]


def test_loaded_submodule_serves_for_a_missing_name():
    facts = fresh(
        """
        import types
        import lumaro_sdk.sync._client.schemas as schemas
        del schemas.SyncItemReadSummary
        marker = types.ModuleType(schemas.__name__ + ".SyncItemReadSummary")
        sys.modules[marker.__name__] = marker
        from lumaro_sdk.sync._client.resources import items
        report(bound=items.SyncItemReadSummary is marker)
        """
    )
    assert facts == {"bound": True}


def test_from_list_imports_a_submodule_for_a_missing_name(tmp_path):
    (tmp_path / "SyncItemReadSummary.py").write_text("KIND = 'a submodule'\n")
    facts = fresh(
        f"""
        import lumaro_sdk.sync._client.schemas as schemas
        del schemas.SyncItemReadSummary
        schemas.__path__.append({str(tmp_path)!r})
        from lumaro_sdk.sync._client.resources import items
        report(kind=items.SyncItemReadSummary.KIND,
               same=items.SyncItemReadSummary is sys.modules[schemas.__name__ + ".SyncItemReadSummary"])
        """
    )
    assert facts == {"kind": "a submodule", "same": True}


@pytest.mark.parametrize("has_name", [True, False], ids=["has-the-name", "lacks-the-name"])
def test_loaded_module_with_every_name_is_used_without_the_import_machinery(has_name):
    facts = fresh(
        f"""
        import types
        reads = []

        class Watched(types.ModuleType):
            def __getattribute__(self, name):
                reads.append(name)
                return super().__getattribute__(name)

        stub = Watched("lumaro_sdk._client.client")
        marker = object()
        if {has_name!r}:
            stub.LumaroHTTPClient = marker
        sys.modules["lumaro_sdk._client.client"] = stub
        try:
            from lumaro_sdk.sync._client.resources import items
        except ImportError as error:
            report(reads=reads, message=str(error), line=[e[1] for e in trace(error) if e[2] == "init " + FULL])
        else:
            report(reads=reads, bound=items.LumaroHTTPClient is marker)
        """
    )
    if has_name:
        assert facts == {"reads": ["LumaroHTTPClient", "LumaroHTTPClient"], "bound": True}
    else:
        assert "__spec__" in facts["reads"]  # the import machinery looked at it
        assert facts["message"] == "cannot import name LumaroHTTPClient"
        assert facts["line"] == [5]


def test_after_a_failed_execution_a_later_import_runs_afresh():
    facts = fresh(
        """
        from fakes import RecordingClient
        failed = []

        class BlockOnce:
            def find_spec(self, name, path=None, target=None):
                if name == "lumaro_sdk._client.client" and not failed:
                    failed.append(sys.modules[FULL])
                    raise ModuleNotFoundError("not yet", name=name)

        sys.meta_path.insert(0, BlockOnce())
        try:
            import lumaro_sdk.sync._client.resources.items
        except ModuleNotFoundError:
            pass
        from lumaro_sdk.sync._client.resources import items
        client = RecordingClient("report")
        items.sync_item_get_error_report(client, 7, "m")
        report(
            fresh=items is not failed[0], left=[n for n in vars(failed[0]) if not n.startswith("__")],
            api_version=items.API_VERSION, path=client.request.path,
            functions=sorted(n for n in vars(items) if n.startswith("sync_item_")),
        )
        """
    )
    assert facts == {
        "fresh": True,
        "left": TYPING,
        "api_version": "v1",
        "path": "/api/v1/sync/items/7/error-report",
        "functions": sorted(endpoint.name for endpoint in ENDPOINTS if endpoint.module == ITEMS),
    }


# ---------------------------------------------------------------------------
# One interpreter per process


def test_second_interpreter_is_refused():
    facts = fresh(
        """
        import versions
        from fakes import RecordingClient
        from lumaro_sdk.sync._client.resources import items
        message = versions.import_in_second_interpreter(FULL)
        client = RecordingClient()
        items.sync_item_reset(client, 3)
        report(message=message, path=client.request.path)
        """
    )
    assert facts == {
        "message": "ImportError: Interpreter change detected - "
        "this module can only be loaded into one interpreter per process.",
        "path": "/api/v1/sync/items/3/reset",
    }


# ---------------------------------------------------------------------------
# The create and exec slots


@pytest.mark.parametrize("taken", [False, True], ids=["name-free", "name-taken"])
def test_exec_with_another_module_object_is_refused(taken):
    facts = fresh(
        f"""
        import importlib.util
        found = importlib.util.find_spec(FULL)
        loader = found.loader
        first = loader.create_module(found)
        second = loader.create_module(found)
        sentinel = object()
        if {taken!r}:
            sys.modules[FULL] = sentinel
        loader.exec_module(first)
        registered = sys.modules.get(FULL)
        try:
            loader.exec_module(second)
        except RuntimeError as error:
            message, entries = str(error), trace(error)
        report(
            distinct=first is not second, registered=registered is first, left_alone=registered is sentinel,
            message=message, entries=[e[2] for e in entries if e[0] != "<string>" and "importlib" not in e[0]],
            body_ran=[n for n in ("API_VERSION", "sync_item_get") if n in vars(second)],
            first_kept=loader.create_module(found) is first, api_version=first.API_VERSION,
        )
        """
    )
    assert facts == {
        "distinct": True,
        "registered": not taken,
        "left_alone": taken,
        "message": "Module 'items' has already been imported. Re-initialisation is not supported.",
        "entries": [],
        "body_ran": [],
        "first_kept": True,
        "api_version": "v1",
    }


def test_create_slot_copies_what_the_finder_found():
    facts = fresh(
        """
        import _imp, importlib.util, types
        origin = importlib.util.find_spec(FULL).origin
        loader = object()

        def made(**found):
            module = _imp.create_dynamic(types.SimpleNamespace(name=FULL, origin=origin, **found))
            return {
                "loader": "given" if module.__loader__ is loader else repr(module.__loader__),
                "file": module.__file__ == origin,
                "package": module.__package__,
                "path": vars(module).get("__path__", "absent"),
                "doc": module.__doc__,
                "name": module.__name__,
            }

        class RaisingFinding:
            name, origin = FULL, origin

            @property
            def parent(self):
                raise LookupError("no parent today")

        created = dict(
            full=made(loader=loader, parent="lumaro_sdk.sync", submodule_search_locations=["here"]),
            bare=made(),
            none_path=made(submodule_search_locations=None),
        )
        try:
            _imp.create_dynamic(RaisingFinding())
        except LookupError as error:
            raised = str(error)
        from lumaro_sdk.sync._client.resources import items
        report(**created, raised=raised, imported=items.API_VERSION)
        """
    )
    assert facts["full"] == {
        "loader": "given", "file": True, "package": "lumaro_sdk.sync", "path": ["here"],
        "doc": "Sync items resource endpoints.", "name": ITEMS,
    }  # fmt: skip
    assert facts["bare"] == {
        "loader": "None", "file": True, "package": None, "path": "absent",
        "doc": "Sync items resource endpoints.", "name": ITEMS,
    }  # fmt: skip
    assert facts["none_path"]["path"] == "absent"
    assert facts["raised"] == "no parent today"
    assert facts["imported"] == "v1"


# ---------------------------------------------------------------------------
# The function type, shared by both modules


# A class whose instances take as many bytes as the endpoint functions do.
SAME_SIZE = "type('Same', (), {'__slots__': tuple(f's{i}' for i in range((kind.__basicsize__ - 16) // 8))})"


@pytest.mark.parametrize(
    "replacement, error",
    [("5", TypeError), ("type('Other', (), {})", TypeError), (SAME_SIZE, ImportError)],
    ids=["not-a-type", "other-size", "same-size"],
)
def test_registered_function_type_is_checked(replacement, error):
    facts = fresh(
        f"""
        from lumaro_sdk.sync._client.resources import connectors
        kind = type(connectors.connector_list)
        registry, attribute = next(
            (module, name) for key, module in list(sys.modules.items()) if key != "__main__"
            for name, value in list(vars(module).items()) if value is kind
        )
        replacement = {replacement}
        assert replacement is not kind
        setattr(registry, attribute, replacement)
        try:
            import lumaro_sdk.sync._client.resources.items
        except Exception as error:
            failed = [type(error).__name__, str(error), [e[1] for e in trace(error) if e[2] == "init " + FULL],
                      FULL in sys.modules]
        setattr(registry, attribute, kind)
        from lumaro_sdk.sync._client.resources import items
        report(failed=failed, shared=type(items.sync_item_get) is kind)
        """
    )
    kind, message, lines, registered = facts["failed"]
    assert kind == error.__name__
    assert message and lines == [1] and registered is False
    assert facts["shared"] is True


def test_a_type_planted_before_the_first_import_is_refused(items):
    """Found where the frame registers its type, before any module made it: not the frame's."""
    kind = type(items.sync_item_get)
    facts = fresh(
        f"""
        import types
        registry = types.ModuleType({kind.__module__!r})
        planted = type("Planted", (), {{"__slots__": tuple(f"s{{i}}" for i in range({(kind.__basicsize__ - 16) // 8}))}})
        assert planted.__basicsize__ == {kind.__basicsize__}
        setattr(registry, {kind.__qualname__!r}, planted)
        sys.modules[registry.__name__] = registry
        try:
            from lumaro_sdk.sync._client.resources import items
        except ImportError as error:
            report(message=str(error), registered=FULL in sys.modules)
        """
    )
    assert facts == {
        "message": f"{kind.__module__}.{kind.__qualname__} is not the endpoint function type the frame made",
        "registered": False,
    }


def test_the_type_is_shared_after_its_registry_was_removed():
    """The frame knows its type without the registry; it registers it again."""
    facts = fresh(
        """
        import pickle
        from lumaro_sdk.sync._client.resources import connectors
        kind = type(connectors.connector_list)
        del sys.modules[kind.__module__]
        from lumaro_sdk.sync._client.resources import items
        report(
            shared=type(items.sync_item_get) is kind,
            registered=getattr(sys.modules[kind.__module__], kind.__qualname__) is kind,
            pickled=pickle.loads(pickle.dumps(kind)) is kind,
        )
        """
    )
    assert facts == {"shared": True, "registered": True, "pickled": True}


def test_function_type(items, connectors):
    kind = type(items.sync_item_get)
    assert type(connectors.connector_list) is kind
    with pytest.raises(TypeError):
        kind()
    function = items.sync_item_get
    assert function == function and function != items.sync_item_reset
    assert hash(function) == object.__hash__(function)


# ---------------------------------------------------------------------------
# A printed traceback


def test_formatted_traceback_names_the_endpoint(items):
    try:
        items.sync_item_get(RecordingClient())
    except TypeError:
        text = traceback.format_exc()
    assert (
        f'  File "{SOURCE[ITEMS]}", line {BY_NAME["sync_item_get"].def_line}, in {ITEMS}.sync_item_get\n'
        "    def sync_item_get(client: LumaroHTTPClient, item_id: int) -> SyncItemRead:\n"
        "TypeError: sync_item_get() takes exactly 2 positional arguments (1 given)\n"
    ) in text
