"""The type stubs of both endpoint modules, as type checkers and IDEs see them.

stubtest compares each stub with the imported module: names, parameter kinds
and names, and defaults. The endpoint functions are not Python functions, but
stubtest still checks them in full: their type binds as a method (so stubtest
takes them for method descriptors, which it accepts as functions), and they
carry ``__code__``, ``__defaults__`` and ``__annotations__``, from which
``inspect.signature`` reads their real signatures. So stubtest runs without an
allowlist. What it does not look at is types: the stubs' annotations are
compared here with the annotation strings the functions carry. mypy and
basedpyright then check two small user programs: one that must pass, one
whose marked lines must each be rejected with the marked error.

The checkers run side by side, each in a directory of its own: stubtest
keeps its cache in its working directory (it does not read MYPY_CACHE_DIR),
and two runs sharing one cache database lock each other out.
"""

from __future__ import annotations

import ast
import importlib.util
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

TYPING_DIR = Path(__file__).parent / "typing"
PROGRAMS = [str(TYPING_DIR / "ok.py"), str(TYPING_DIR / "bad.py")]
MODULES = ("items", "connectors")
PACKAGE = "lumaro_sdk.sync._client.resources"
HAVE_BASEDPYRIGHT = importlib.util.find_spec("basedpyright") is not None

# Where the stubs say more than the functions' own annotations, and why:
# sync_item_get_error_report is annotated "str", but it returns None when the
# service answers with no body (its result test lets None through).
STUB_ONLY = {("items", "sync_item_get_error_report", "return"): ("str | None", "str")}


def package_root() -> Path:
    """The directory holding the lumaro_sdk package that these tests import (installed or src/)."""
    import lumaro_sdk

    return Path(lumaro_sdk.__file__).resolve().parent.parent


def start(work: Path, name: str, argv: list[str], root: Path | None = None) -> subprocess.Popen[str]:
    """Start ``python -m ARGV`` in a directory of its own, with the package under ``root`` importable.

    ``root`` defaults to the package these tests import. Output goes to
    ``NAME.out`` and ``NAME.err`` there.
    """
    cwd = work / name
    cwd.mkdir()
    root = str(root or package_root())
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])),
        "MYPY_CACHE_DIR": str(cwd / ".mypy_cache"),
    }
    command = [sys.executable, "-m", *argv]
    if argv[0] == "basedpyright":
        settings = {
            "typeCheckingMode": "strict",
            "pythonVersion": "{}.{}".format(*sys.version_info),
            "extraPaths": [root],
        }
        (cwd / "pyrightconfig.json").write_text(json.dumps(settings))
        # Its own command where there is one: releases before 1.11 cannot be run with -m.
        script = Path(sys.executable).with_name("basedpyright")
        command = [*([str(script)] if script.exists() else command[:3]), *argv[1:], "--pythonpath", sys.executable]
    with open(cwd / "out", "w") as out, open(cwd / "err", "w") as err:
        return subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=err, text=True)


def wrong_in(stub: str, function: str, right: str, wrong: str) -> str:
    """The stub with `right` made `wrong` in the def statement of `function` only."""
    start = stub.index(f"\ndef {function}(")
    end = stub.index(":\n", start)  # the def statement ends before its docstring
    assert stub.count(right, start, end) == 1, (function, right)
    return stub[:start] + stub[start:end].replace(right, wrong) + stub[end:]


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """Run stubtest, mypy and basedpyright side by side; give each one's exit code, output and errors.

    "stubtest-wrong" runs stubtest on a copy of the package whose items stub
    has a wrong parameter name and a wrong default, to show that stubtest
    really reads the endpoint functions' signatures.
    """
    if os.environ.get("LUMARO_TEST_EMULATED") == "1":
        pytest.skip("the type checkers' verdicts do not depend on the machine; emulated, they take minutes")
    work = tmp_path_factory.mktemp("typing")
    copy = work / "copy"
    shutil.copytree(package_root() / "lumaro_sdk", copy / "lumaro_sdk", ignore=shutil.ignore_patterns("__pycache__"))
    stub = copy / "lumaro_sdk/sync/_client/resources/items.pyi"
    stub.write_text(
        wrong_in(wrong_in(stub.read_text(), "sync_item_list", "limit: int = 100,", "limit: int = 50,"),
                 "sync_item_get", "item_id: int", "item: int")
    )  # fmt: skip
    running = {
        "stubtest": start(work, "stubtest", ["mypy.stubtest", *(f"{PACKAGE}.{name}" for name in MODULES)]),
        "stubtest-wrong": start(work, "stubtest-wrong", ["mypy.stubtest", f"{PACKAGE}.items"], root=copy),
        "mypy": start(work, "mypy", ["mypy", "--strict", "--no-error-summary", *PROGRAMS]),
    }
    if HAVE_BASEDPYRIGHT:
        running["basedpyright"] = start(work, "basedpyright", ["basedpyright", "--outputjson", *PROGRAMS])
    results = {}
    for name, process in running.items():
        process.wait(timeout=240)
        results[name] = (process.returncode, (work / name / "out").read_text(), (work / name / "err").read_text())
    return results


def marked_lines() -> dict[int, tuple[str, str]]:
    """The lines of bad.py that must be rejected: line number -> (mypy's error code, basedpyright's rule)."""
    source = (TYPING_DIR / "bad.py").read_text().splitlines()
    marks = {
        number: (match.group(1), match.group(2))
        for number, line in enumerate(source, 1)
        if (match := re.search(r"# E: ([a-z-]+) (report[A-Za-z]+)$", line))
    }
    assert len(marks) == sum("# E:" in line for line in source), "a mark does not name both errors"
    return marks


def test_stubtest_finds_the_stubs_consistent(checks):
    returncode, output, errors = checks["stubtest"]
    assert returncode == 0, output + errors
    assert "no issues found in 2 modules" in output


def test_stubtest_sees_the_signatures_of_the_endpoint_functions(checks):
    returncode, output, errors = checks["stubtest-wrong"]
    assert returncode == 1, output + errors
    # mypy releases before 1.18 say "argument" where later ones say "parameter".
    named = r'sync_item_get is inconsistent, stub (argument|parameter) "item" differs from runtime \1 "item_id"'
    default = (
        r'runtime (argument|parameter) "limit" has a default value of 100, '
        r"which is different from stub \1 default 50"
    )
    assert re.search(named, output), output
    assert re.search(default, output), output
    assert "Found 2 errors" in output, output


def test_mypy_accepts_the_correct_program(checks):
    _, output, errors = checks["mypy"]
    reported = [line for line in output.splitlines() if "ok.py" in line]
    assert reported == [], output + errors


def test_mypy_rejects_each_marked_line_of_the_wrong_program(checks):
    returncode, output, errors = checks["mypy"]
    found = {
        (int(match.group(1)), match.group(2))
        for match in re.finditer(r"bad\.py:(\d+): error: .*\[([a-z-]+)\]$", output, re.MULTILINE)
    }
    source = (TYPING_DIR / "bad.py").read_text().splitlines()
    source_id_as_str = next(number for number, line in enumerate(source, 1) if 'sync_item_list(client, "7")' in line)
    assert returncode == 1, output + errors
    assert (source_id_as_str, "arg-type") in found, output
    assert found == {(number, code) for number, (code, _) in marked_lines().items()}, output


def basedpyright_findings(checks) -> dict[str, set[tuple[int, str, str]]]:
    """basedpyright's diagnostics by file name: (line, severity, rule)."""
    if not HAVE_BASEDPYRIGHT:
        pytest.skip("basedpyright is not installed (it comes with the test extra)")
    _, output, errors = checks["basedpyright"]
    try:
        report = json.loads(output)
    except ValueError:
        pytest.fail(f"basedpyright gave no report: {output}{errors}")
    found: dict[str, set[tuple[int, str, str]]] = {"ok.py": set(), "bad.py": set()}
    for diagnostic in report["generalDiagnostics"]:
        found[Path(diagnostic["file"]).name].add(
            (diagnostic["range"]["start"]["line"] + 1, diagnostic["severity"], diagnostic.get("rule", ""))
        )
    assert report["summary"]["filesAnalyzed"] == 2, report["summary"]
    return found


def test_basedpyright_accepts_the_correct_program(checks):
    assert basedpyright_findings(checks)["ok.py"] == set()


def test_basedpyright_rejects_each_marked_line_of_the_wrong_program(checks):
    found = basedpyright_findings(checks)["bad.py"]
    assert found == {(number, "error", rule) for number, (_, rule) in marked_lines().items()}


class _Modernise(ast.NodeTransformer):
    """Rewrites Optional[X] as X | None and List[X] as list[X]."""

    def visit_Subscript(self, node: ast.Subscript) -> ast.AST:
        self.generic_visit(node)
        if isinstance(node.value, ast.Name) and node.value.id == "Optional":
            return ast.BinOp(node.slice, ast.BitOr(), ast.Constant(None))
        if isinstance(node.value, ast.Name) and node.value.id == "List":
            return ast.Subscript(ast.Name("list", ast.Load()), node.slice, ast.Load())
        return node


def _annotation(text: str) -> str:
    return ast.dump(_Modernise().visit(ast.parse(text, mode="eval").body))


@pytest.mark.parametrize("name", MODULES)
def test_stub_annotations_match_the_functions(name, items, connectors):
    module = {"items": items, "connectors": connectors}[name]
    stub = ast.parse((Path(module.__file__).parent / f"{name}.pyi").read_text())
    functions = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
    assert functions, "the stub defines no functions"
    for function_name, node in functions.items():
        runtime = getattr(module, function_name).__annotations__
        stubbed = {argument.arg: ast.unparse(argument.annotation) for argument in node.args.args}
        stubbed["return"] = ast.unparse(node.returns)
        assert list(stubbed) == list(runtime), function_name
        for key, text in runtime.items():
            documented = STUB_ONLY.get((name, function_name, key))
            if documented is not None:
                assert (stubbed[key], text) == documented, (function_name, key)
            else:
                assert _annotation(stubbed[key]) == _annotation(text), (function_name, key, stubbed[key], text)
