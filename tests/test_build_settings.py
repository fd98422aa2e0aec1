"""The two build settings, each in a build of its own: the recorded compile-time version
(the version warning) and the strictness of the exact type tests."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from endpoint_table import ENDPOINTS, ITEMS
from fakes import run_fresh

ROOT = Path(__file__).resolve().parent.parent
TESTS = str(Path(__file__).resolve().parent)

VARIANTS = {
    "built-for-3.10": ["-DLUMARO_TEST_BUILT_FOR_VERSION=3.10"],
    "lenient-typing": ["-DLUMARO_STRICT_ANNOTATION_TYPING=OFF"],
}

WARNING = (
    f"compile time Python version 3.10 of module '{ITEMS}' does not match runtime version "
    f"{sys.version_info.major}.{sys.version_info.minor}"
)


@pytest.fixture(scope="session")
def variants(tmp_path_factory):
    """Builds the items module once per variant; gives the folder holding each build."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not installed: the build-setting variants cannot be built")
    if not (ROOT / "CMakeLists.txt").is_file():
        pytest.skip(f"no CMakeLists.txt in {ROOT}: the tests do not run from a source tree")
    base = tmp_path_factory.mktemp("variants")
    built = {}
    for name, options in VARIANTS.items():
        build = base / f"build-{name}"
        steps = [
            [cmake, "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
             f"-DPython_EXECUTABLE={sys.executable}", *options],
            [cmake, "--build", str(build), "--target", "items", "-j", str(os.cpu_count() or 2)],
        ]  # fmt: skip
        for step in steps:
            result = subprocess.run(step, capture_output=True, text=True, timeout=280)
            assert result.returncode == 0, f"{' '.join(step)}\n{result.stdout}\n{result.stderr}"
        folder = base / name
        folder.mkdir()
        (module,) = build.glob("items*.so")
        shutil.copy2(module, folder / module.name)
        built[name] = str(folder)
    return built


def fresh(code: str, folder: str, **options) -> dict:
    """Runs `code` with the variant in `folder` in front of the installed module; gives its report."""
    prelude = f"import json, sys\nsys.path.insert(0, {TESTS!r})\nFULL = {ITEMS!r}\nreport = lambda **facts: print(json.dumps(facts))\n"
    result = run_fresh(prelude + textwrap.dedent(code), path=[folder], **options)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def warnings_as_errors() -> dict:
    return dict(os.environ, PYTHONWARNINGS="error::RuntimeWarning")


# ---------------------------------------------------------------------------
# The version warning


def test_other_compile_time_version_warns_once_and_works(variants):
    folder = variants["built-for-3.10"]
    facts = fresh(
        """
        import warnings
        from fakes import RecordingClient
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            from lumaro_sdk.sync._client.resources import items
            del sys.modules[FULL]
            import lumaro_sdk.sync._client.resources.items
        client = RecordingClient()
        items.sync_item_reset(client, 5)
        report(
            file=items.__file__, path=client.request.path,
            warnings=[[w.category.__name__, str(w.message)] for w in caught],
        )
        """,
        folder,
    )
    assert facts["file"].startswith(folder)
    assert facts["warnings"] == [["RuntimeWarning", WARNING]]
    assert facts["path"] == "/api/v1/sync/items/5/reset"


def test_warning_turned_into_an_error_fails_the_import_and_a_later_import_runs_the_body(variants):
    folder = variants["built-for-3.10"]
    facts = fresh(
        """
        import warnings
        try:
            import lumaro_sdk.sync._client.resources.items
        except RuntimeWarning as error:
            tb, entries = error.__traceback__, []
            while tb is not None:
                entries.append(tb.tb_frame.f_code.co_name)
                tb = tb.tb_next
            failed = [type(error).__name__, str(error), entries, FULL in sys.modules]
        warnings.simplefilter("ignore", RuntimeWarning)
        from lumaro_sdk.sync._client.resources import items
        report(failed=failed, file=items.__file__, api_version=items.API_VERSION,
               functions=sorted(n for n in vars(items) if n.startswith("sync_item_")))
        """,
        folder,
        env=warnings_as_errors(),
    )
    kind, message, entries, registered = facts["failed"]
    assert (kind, message) == ("RuntimeWarning", WARNING)
    assert not any(name.startswith("init ") for name in entries)  # no entry before the constants are made
    assert registered is False
    assert facts["file"].startswith(folder)
    assert facts["api_version"] == "v1"
    assert facts["functions"] == sorted(e.name for e in ENDPOINTS if e.module == ITEMS)


def test_regular_build_does_not_warn():
    result = run_fresh(
        "import lumaro_sdk.sync._client.resources.items as items\nprint(items.API_VERSION)",
        env=warnings_as_errors(),
    )
    assert (result.returncode, result.stdout.strip()) == (0, "v1"), result.stderr


# ---------------------------------------------------------------------------
# Lenient annotation typing


def test_lenient_build_accepts_subclasses_in_the_exact_type_tests(variants):
    folder = variants["lenient-typing"]
    facts = fresh(
        """
        from fakes import RecordingClient

        class Text(str):
            pass

        from lumaro_sdk.sync._client.resources import items
        client = RecordingClient("report")
        items.sync_item_report_error(client, 7, Text("disk full"))
        items.sync_item_get_error_report(client, 7, Text("look"))
        client.response = []
        items.sync_item_list(client, 1, query=Text("q"), scope_identifier=Text("s"))
        refused = []
        for call in (
            lambda: items.sync_item_list(client, 1, is_synchronized=1),
            lambda: items.sync_item_report_error(client, 7, None),
            lambda: items.sync_item_get(client, Text("7")),
        ):
            try:
                call()
            except TypeError as error:
                refused.append(str(error))
        client.response = Text("report")
        try:
            items.sync_item_get_error_report(client, 7, "m")
        except TypeError as error:
            refused.append(str(error))
        report(
            file=items.__file__, refused=refused,
            sent=[[type(v).__name__ for v in r.kwargs[k].values()] for r in client.requests for k in r.kwargs],
        )
        """,
        folder,
    )
    assert facts["file"].startswith(folder)
    assert facts["sent"] == [["Text"], ["Text"], ["int", "int", "int", "Text", "Text"], ["str"]]
    assert facts["refused"] == [
        "Argument 'is_synchronized' has incorrect type (expected bool, got int)",
        "Argument 'message' has incorrect type (expected str, got NoneType)",
        "Argument 'item_id' has incorrect type (expected int, got Text)",
        "Expected str, got Text",  # the result type test is no exact type test: it stays strict
    ]
