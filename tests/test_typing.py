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
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

TYPING_DIR = Path(__file__).parent / "typing"
MODULES = ("items", "connectors")
PACKAGE = "lumaro_sdk.sync._client.resources"


def package_root() -> Path:
    """The directory holding the lumaro_sdk package that these tests import (installed or src/)."""
    import lumaro_sdk

    return Path(lumaro_sdk.__file__).resolve().parent.parent


def mypy(*args: str, cwd: Path, root: Path | None = None) -> subprocess.Popen[str]:
    """Run a mypy tool with the package under ``root`` (default: the one these tests import).

    Each run gets a cache of its own: runs side by side must not share mypy's
    cache database, which they would lock for each other.
    """
    root = str(root or package_root())
    cache = cwd / f"cache-{args[0]}-{abs(hash((args, root)))}"
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(filter(None, [root, os.environ.get("PYTHONPATH")])),
        "MYPY_CACHE_DIR": str(cache),
    }
    return subprocess.Popen(
        [sys.executable, "-m", *args], cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )


@pytest.fixture(scope="module")
def checks(tmp_path_factory):
    """Run stubtest and mypy side by side; give each one's exit code and output.

    "stubtest-wrong" runs stubtest on a copy of the package whose items stub
    has a wrong parameter name and a wrong default, to show that stubtest
    really reads the endpoint functions' signatures.
    """
    work = tmp_path_factory.mktemp("typing")
    copy = work / "copy"
    shutil.copytree(package_root() / "lumaro_sdk", copy / "lumaro_sdk", ignore=shutil.ignore_patterns("__pycache__"))
    stub = copy / "lumaro_sdk/sync/_client/resources/items.pyi"
    text = stub.read_text()
    assert "limit: int = 100," in text and "client: LumaroHTTPClient, item_id: int)" in text
    stub.write_text(text.replace("limit: int = 100,", "limit: int = 50,").replace(", item_id: int)", ", item: int)"))
    running = {
        "stubtest": mypy("mypy.stubtest", *(f"{PACKAGE}.{name}" for name in MODULES), cwd=work),
        "stubtest-wrong": mypy("mypy.stubtest", f"{PACKAGE}.items", cwd=work, root=copy),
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


def test_stubtest_sees_the_signatures_of_the_endpoint_functions(checks):
    returncode, output = checks["stubtest-wrong"]
    assert returncode == 1, output
    assert 'sync_item_get is inconsistent, stub parameter "item" differs from runtime parameter "item_id"' in output
    assert (
        'runtime parameter "limit" has a default value of 100, which is different from stub parameter default 50'
        in (output)
    )
    assert "Found 2 errors" in output, output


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
