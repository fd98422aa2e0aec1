"""The parts of the frame that differ between CPython versions, tested on each.

The lookup cache's namespace watching, the version warning (through the
test-only build setting LUMARO_TEST_BUILT_FOR_VERSION) and second
interpreters.  What the versions show differently is in versions.py.
"""

from __future__ import annotations

import builtins
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import versions
from endpoint_table import CONNECTORS, ITEMS
from fakes import RecordingClient, recording_model, run_fresh

ROOT = Path(__file__).resolve().parent.parent
TESTS = str(Path(__file__).resolve().parent)


def fresh(code: str, **options) -> dict:
    """Runs `code` in a fresh interpreter; gives what it passed to report()."""
    prelude = textwrap.dedent(
        f"""
        import json, sys
        sys.path.insert(0, {TESTS!r})
        def report(**facts):
            print(json.dumps(facts))
        """
    )
    result = run_fresh(prelude + textwrap.dedent(code), **options)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# The module-global lookup cache notices every change of the namespace


@pytest.fixture
def unraisable(monkeypatch):
    """What was reported as unraisable (a dict watcher that raised, for one)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    return seen


def _clear_and_refill(namespace: dict, api_version: str) -> None:
    saved = dict(namespace)
    namespace.clear()
    saved["API_VERSION"] = api_version
    namespace.update(saved)


# (id, change of the module namespace, API_VERSION that a call then sees)
CHANGES = [
    ("setattr", lambda module: setattr(module, "API_VERSION", "v9"), "v9"),
    ("item", lambda module: vars(module).__setitem__("API_VERSION", "v9"), "v9"),
    ("update", lambda module: vars(module).update(API_VERSION="v9"), "v9"),
    ("pop-and-setdefault", lambda module: (vars(module).pop("API_VERSION"), vars(module).setdefault("API_VERSION", "v9")), "v9"),
    ("clear-and-refill", lambda module: _clear_and_refill(vars(module), "v9"), "v9"),
    ("same-text-other-object", lambda module: setattr(module, "API_VERSION", "".join(["v", "1"])), "v1"),
    ("other-name", lambda module: setattr(module, "unrelated", object()), "v1"),
    ("deleted-to-builtins", lambda module: (delattr(module, "API_VERSION"), setattr(builtins, "API_VERSION", "b2")), "b2"),
]  # fmt: skip


@pytest.mark.parametrize(("change", "seen"), [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_cached_lookup_follows_every_change_of_the_namespace(items, items_ns, unraisable, change, seen):
    namespace = vars(items)
    saved = dict(namespace)
    client = RecordingClient()
    try:
        for _ in range(2):  # the second call reads the cached objects
            assert items.sync_item_get(client, 7).model == "SyncItemRead"
        change(items)
        assert items.sync_item_get(client, 7).model == "SyncItemRead"
        assert client.requests[-1].path == f"/api/{seen}/sync/items/7"
        namespace["SyncItemRead"] = recording_model("Rebound")
        assert items.sync_item_get(client, 7).model == "Rebound"
    finally:
        vars(builtins).pop("API_VERSION", None)
        namespace.clear()
        namespace.update(saved)
    assert items.sync_item_get(client, 7).model == "SyncItemRead"
    assert client.requests[-1].path == "/api/v1/sync/items/7"
    assert unraisable == []


def test_a_deleted_name_is_noticed_after_a_cached_lookup(items, items_ns, unraisable):
    client = RecordingClient()
    items.sync_item_get(client, 1)
    items_ns.delete("SyncItemRead")
    with pytest.raises(NameError, match="^name 'SyncItemRead' is not defined$"):
        items.sync_item_get(client, 1)
    assert [r.path for r in client.requests] == ["/api/v1/sync/items/1"] * 2
    assert unraisable == []


def test_after_a_failed_execution_the_lookups_read_the_new_namespace():
    facts = fresh(
        f"""
        from fakes import RecordingClient, recording_model
        blocked = "lumaro_sdk.sync._client.schemas"
        import importlib; importlib.import_module(blocked)
        saved, sys.modules[blocked] = sys.modules[blocked], None
        try:
            import {ITEMS}
        except ImportError as error:
            tb = error.__traceback__
            while tb.tb_next is not None:
                tb = tb.tb_next
            old = tb.tb_frame.f_globals  # the namespace of the failed execution
        sys.modules[blocked] = saved
        from lumaro_sdk.sync._client.resources import items
        client = RecordingClient()
        items.SyncItemRead = recording_model("SyncItemRead")
        paths = []
        for change in ["none", "old namespace", "new namespace"]:
            if change == "old namespace":
                old["API_VERSION"] = "old"
                old["SyncItemRead"] = recording_model("Old")
            elif change == "new namespace":
                items.API_VERSION = "v2"
            model = items.sync_item_get(client, 5).model
            paths.append([change, client.requests[-1].path, model])
        report(replaced=old is not vars(items), paths=paths)
        """
    )
    assert facts == {
        "replaced": True,
        "paths": [
            ["none", "/api/v1/sync/items/5", "SyncItemRead"],
            ["old namespace", "/api/v1/sync/items/5", "SyncItemRead"],
            ["new namespace", "/api/v2/sync/items/5", "SyncItemRead"],
        ],
    }


@pytest.mark.skipif(not versions.NAMESPACE_WATCHED_BY_DICT_WATCHER, reason="the version tag needs no watcher")
def test_without_a_dict_watcher_left_the_modules_import_and_look_up_afresh():
    facts = fresh(
        """
        import versions
        from fakes import RecordingClient, recording_model
        taken = versions.use_up_dict_watchers()
        from lumaro_sdk.sync._client.resources import items, connectors
        client = RecordingClient()
        items.SyncItemRead = recording_model("SyncItemRead")
        paths = []
        for api_version in ["v1", "v3", "v4"]:
            items.API_VERSION = api_version
            items.sync_item_get(client, 2)
            items.sync_item_get(client, 2)
            paths += [r.path for r in client.requests[-2:]]
        connectors.API_VERSION = "v5"
        connectors.connector_uninstall(client, "files")
        report(taken=taken > 0, paths=paths, last=client.requests[-1].path)
        """
    )
    assert facts == {
        "taken": True,
        "paths": [f"/api/{v}/sync/items/2" for v in ["v1", "v1", "v3", "v3", "v4", "v4"]],
        "last": "/api/v5/sync/connectors/files",
    }


# ---------------------------------------------------------------------------
# The version warning names the version a module was built for


@pytest.fixture(scope="session")
def built_for_310(tmp_path_factory):
    """The two modules built for this interpreter, but claiming to be built for 3.10."""
    cmake = shutil.which("cmake")
    if cmake is None or not (ROOT / "CMakeLists.txt").exists():
        pytest.fail("building the modules needs cmake and the source tree")
    # A directory of this run's own: runs side by side must not build into one.
    build = tmp_path_factory.mktemp("built-for-3.10")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for command in (
        [cmake, "-S", str(ROOT), "-B", str(build), *generator, "-DCMAKE_BUILD_TYPE=Debug",
         f"-DPython_EXECUTABLE={sys.executable}", "-DLUMARO_TEST_BUILT_FOR_VERSION=3.10"],
        [cmake, "--build", str(build), "--parallel", str(os.cpu_count() or 2)],
    ):  # fmt: skip
        result = subprocess.run(command, capture_output=True, text=True, env=env)
        assert result.returncode == 0, result.stdout + result.stderr
    return str(build)


def warning_text(full_name: str) -> str:
    major, minor = sys.version_info[:2]
    return f"compile time Python version 3.10 of module '{full_name}' does not match runtime version {major}.{minor}"


def test_a_module_built_for_another_version_warns_once_and_works(built_for_310):
    facts = fresh(
        f"""
        import warnings
        from fakes import RecordingClient
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from lumaro_sdk.sync._client.resources import items, connectors
            del sys.modules[{ITEMS!r}]
            from lumaro_sdk.sync._client.resources import items as again
        client = RecordingClient()
        items.sync_item_reset(client, 4)
        report(
            warnings=[[w.category.__name__, str(w.message)] for w in caught],
            built_here=items.__file__.startswith({built_for_310!r}),
            same=again is items, path=client.request.path,
        )
        """,
        path=[built_for_310],
    )
    assert facts == {
        "warnings": [["RuntimeWarning", warning_text(ITEMS)], ["RuntimeWarning", warning_text(CONNECTORS)]],
        "built_here": True,
        "same": True,
        "path": "/api/v1/sync/items/4/reset",
    }


def test_the_warning_as_an_error_fails_the_import_and_a_later_import_runs_the_body(built_for_310):
    facts = fresh(
        f"""
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            try:
                import {ITEMS}
            except RuntimeWarning as error:
                failed = [str(error), {ITEMS!r} in sys.modules]
        from lumaro_sdk.sync._client.resources import items
        report(failed=failed, api_version=items.API_VERSION, body_ran=callable(items.sync_item_get))
        """,
        path=[built_for_310],
    )
    assert facts == {"failed": [warning_text(ITEMS), False], "api_version": "v1", "body_ran": True}


def test_a_module_built_for_this_version_does_not_warn():
    facts = fresh(
        """
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from lumaro_sdk.sync._client.resources import items, connectors
        report(warnings=[str(w.message) for w in caught])
        """
    )
    assert facts == {"warnings": []}


# ---------------------------------------------------------------------------
# Second interpreters (one that shares the main interpreter's lock: test_loading.py)


@pytest.mark.skipif(not versions.OWN_LOCK_INTERPRETERS, reason="no interpreters with a lock of their own")
def test_an_interpreter_with_a_lock_of_its_own_is_refused_by_the_import_system():
    facts = fresh(
        f"""
        import versions
        from fakes import RecordingClient
        outcome = versions.import_in_second_interpreter({ITEMS!r}, own_lock=True)
        from lumaro_sdk.sync._client.resources import items
        client = RecordingClient()
        items.sync_item_prioritize(client, 8)
        report(outcome=outcome, path=client.request.path)
        """
    )
    assert facts == {
        "outcome": f"ImportError: {versions.own_lock_refusal(ITEMS)}",
        "path": "/api/v1/sync/items/8/prioritize",
    }
