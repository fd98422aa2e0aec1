"""The type stubs of both endpoint modules, as type checkers and IDEs see them.

stubtest compares each stub with the imported module: names, parameter kinds
and names, and defaults. The endpoint functions are not Python functions, but
stubtest still checks them in full: their type binds as a method (so stubtest
takes them for method descriptors, which it accepts as functions), and they
carry ``__code__``, ``__defaults__`` and ``__annotations__``, from which
``inspect.signature`` reads their real signatures. So stubtest runs without an
allowlist. What it does not look at is types: the stubs' annotations are
compared here with the annotation strings the functions carry. mypy then
checks two small user programs: one that must pass, one whose marked lines
must each be rejected with the marked error code.
"""

from __future__ import annotations

import ast
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

TYPING_DIR = Path(__file__).parent / "typing"
MODULES = ("items", "connectors")
PACKAGE = "lumaro_sdk.sync._client.resources"


def mypy(*args: str, cwd: Path) -> subprocess.Popen[str]:
    """Run a mypy tool on the package that these tests import (installed or under src/)."""
    import lumaro_sdk

    root = str(Path(lumaro_sdk.__file__).resolve().parent.parent)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")]))}
    return subprocess.Popen(
        [sys.executable, "-m", *args], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """Run stubtest and mypy side by side; give each one's exit code and output."""
    work = tmp_path_factory.mktemp("typing")
    running = {
        "stubtest": mypy("mypy.stubtest", *(f"{PACKAGE}.{name}" for name in MODULES), cwd=work),
        "mypy": mypy(
            "mypy", "--strict", "--no-error-summary", "--cache-dir", str(work / "cache"),
            str(TYPING_DIR / "ok.py"), str(TYPING_DIR / "bad.py"), cwd=work,
        ),
    }  # fmt: skip
    results = {}
    for name, process in running.items():
        output, _ = process.communicate(timeout=240)
        results[name] = (process.returncode, output)
    return results


def test_stubtest_finds_the_stubs_consistent(checks):
    returncode, output = checks["stubtest"]
    assert returncode == 0, output
    assert "no issues found in 2 modules" in output


def test_mypy_accepts_the_correct_program(checks):
    _, output = checks["mypy"]
    reported = [line for line in output.splitlines() if "ok.py" in line]
    assert reported == [], output


def test_mypy_rejects_each_marked_line_of_the_wrong_program(checks):
    returncode, output = checks["mypy"]
    source = (TYPING_DIR / "bad.py").read_text().splitlines()
    expected = {
        (number, match.group(1))
        for number, line in enumerate(source, 1)
        if (match := re.search(r"# E: ([a-z-]+)$", line))
    }
    found = {
        (int(match.group(1)), match.group(2))
        for match in re.finditer(r"bad\.py:(\d+): error: .*\[([a-z-]+)\]$", output, re.MULTILINE)
    }
    source_id_as_str = next(number for number, line in enumerate(source, 1) if 'sync_item_list(client, "7")' in line)
    assert returncode == 1
    assert (source_id_as_str, "arg-type") in found, output
    assert found == expected, output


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
            assert _annotation(stubbed[key]) == _annotation(text), (function_name, key, stubbed[key], text)
