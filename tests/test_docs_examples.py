"""Every example of the documentation, the README and PACKAGE.md runs as written.

Programs run against a fresh local stand-in service each, as files of their
own with the interpreter of the tests; sessions run under doctest; command
listings are checked against the repository (see docs/development/docs.md).
"""

from __future__ import annotations

import doctest
import functools
import importlib.util
import os
import re
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path

import pytest
from doc_examples import (
    DOCUMENTED_URL,
    KINDS,
    OTHER_MODULES,
    OTHER_PROGRAMS,
    ROOT,
    Block,
    Command,
    all_blocks,
    as_documented,
    commands,
    listing_lines,
    programs,
    traceback_summary,
)
from standin_helpers import package_env

from lumaro_sdk.local_service import LocalSyncService

pytestmark = pytest.mark.skipif(not (ROOT / "docs").is_dir(), reason="the documentation's sources are not here")

BLOCKS = all_blocks()


def of_kind(kind: str) -> list[Block]:
    return [block for block in BLOCKS if block.info == kind]


def ids(blocks: list) -> list[str]:
    return [(block[0] if isinstance(block, tuple) else block).where for block in blocks]


@pytest.fixture
def compiled() -> None:
    try:
        from lumaro_sdk.sync._client.resources import connectors, items  # noqa: F401
    except ImportError as exc:
        pytest.skip(f"the compiled endpoint modules are not built ({exc})")


@pytest.fixture
def fresh_service() -> Iterator[LocalSyncService]:
    """A stand-in service with the seed data, for one example, on a free port."""
    with LocalSyncService() as service:
        yield service


def test_every_block_has_a_kind() -> None:
    unknown = [
        f"{block.where}: {block.info!r}"
        for block in BLOCKS
        if block.info not in KINDS and not block.info.startswith("{")
    ]
    assert unknown == [], "a fenced block needs one of the kinds " + ", ".join(sorted(KINDS))
    # Output and tracebacks belong to the program right before them.
    shown = {after.where for _, after in programs() if after is not None}
    orphans = [block.where for block in BLOCKS if block.info in ("text output", "pytb") and block.where not in shown]
    assert orphans == [], "output without the program that prints it"
    assert len(of_kind("python")) >= 8 and of_kind("pycon") and of_kind("sh")


def run_program(
    code: str, service: LocalSyncService, directory: Path, name: str = "example.py"
) -> subprocess.CompletedProcess[str]:
    program = directory / name
    program.write_text(code.replace(DOCUMENTED_URL, service.base_url), encoding="utf-8")
    return subprocess.run(
        [sys.executable, program.name],
        cwd=directory,
        env=package_env(),
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize(("block", "shown"), programs(), ids=ids(programs()))
def test_programs_run_as_written(
    compiled: None, fresh_service: LocalSyncService, tmp_path: Path, block: Block, shown: Block | None
) -> None:
    if shown is not None and shown.info == "pytb":
        expected_entries, expected_last = traceback_summary(shown.text)
        # The program is saved under the name its traceback shows.
        result = run_program(block.text, fresh_service, tmp_path, expected_entries[0][0])
        assert result.returncode == 1, result.stderr
        entries, last = traceback_summary(as_documented(result.stderr))
        assert (entries, last) == (expected_entries, expected_last), result.stderr
        return
    result = run_program(block.text, fresh_service, tmp_path)
    assert result.returncode == 0, f"{block.where} failed:\n{result.stderr}"
    if shown is not None:
        assert as_documented(result.stdout) == shown.text, f"{block.where} printed:\n{result.stdout}"


class _DocumentedURLChecker(doctest.OutputChecker):
    """Compares output with a stand-in service's URL written as the documented one."""

    def check_output(self, want: str, got: str, optionflags: int) -> bool:
        return super().check_output(want, as_documented(got), optionflags)


@pytest.mark.parametrize("block", of_kind("pycon"), ids=ids(of_kind("pycon")))
def test_sessions_run_as_written(compiled: None, fresh_service: LocalSyncService, block: Block) -> None:
    test = doctest.DocTestParser().get_doctest(block.text, {}, block.where, str(block.path), block.line)
    for example in test.examples:
        example.source = example.source.replace(DOCUMENTED_URL, fresh_service.base_url)
    runner = doctest.DocTestRunner(checker=_DocumentedURLChecker(), optionflags=doctest.ELLIPSIS)
    report: list[str] = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


@pytest.mark.parametrize("block", of_kind("console"), ids=ids(of_kind("console")))
def test_console_commands_print_what_is_shown(compiled: None, tmp_path: Path, block: Block) -> None:
    # `python` is the interpreter of the tests, with the package it imports.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "python").write_text(f'#!/bin/sh\nexec "{sys.executable}" "$@"\n')
    (bin_dir / "python").chmod(0o755)
    env = {
        **package_env(),
        "PATH": f"{bin_dir}{os.pathsep}{os.environ['PATH']}",
        "MYPY_CACHE_DIR": str(tmp_path / "mypy"),
        # What a tool prints, not the interpreter's notices about what the tool imports:
        # mypy 1.0, the floor, imports what today's mypy_extensions deprecates.
        "PYTHONWARNINGS": "ignore::DeprecationWarning",
    }
    checker = doctest.OutputChecker()
    for command, want in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block.text, re.MULTILINE):
        tool = re.match(r"python -m ([\w.]+)", command)
        if tool and importlib.util.find_spec(tool[1].split(".")[0]) is None:
            pytest.skip(f"{tool[1]} is not installed")
        result = subprocess.run(command, shell=True, cwd=ROOT, env=env, capture_output=True, text=True, timeout=300)
        got = as_documented(result.stdout + result.stderr)
        assert checker.check_output(want, got, doctest.ELLIPSIS), f"{block.where}: $ {command}\n{got}"


# ---------------------------------------------------------------------------
# Command listings


@functools.cache
def help_text(module: str) -> str:
    result = subprocess.run(
        [sys.executable, "-m", module, "--help"], env=package_env(), capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


def run_commands() -> set[str]:
    """The commands of ./run: the labels of its case statement."""
    return set(re.findall(r"^  ([a-z]+)\)$", (ROOT / "run").read_text(), re.MULTILINE))


def _placeholder(word: str) -> bool:
    return word.isupper() or word.startswith("$")


def problems(command: Command) -> list[str]:
    """What a listed command names that is not there."""
    found = []
    if _placeholder(command.program):
        return []
    if command.program == "python" and command.module is not None:
        top = command.module.split(".")[0]
        if command.module.startswith("lumaro_sdk."):
            found += [
                f"{command.module} has no option {o}" for o in command.options if o not in help_text(command.module)
            ]
        elif top not in OTHER_MODULES and importlib.util.find_spec(top) is None:
            found.append(f"no module {command.module}")
        return found
    if command.program == "./run":
        sub = command.arguments[0] if command.arguments else ""
        if sub not in run_commands():
            return [f"./run has no command {sub!r}"]
        known = {"bench": (ROOT / "bench/run.py").read_text(), "tour": help_text("lumaro_sdk.tour")}.get(sub)
        if known is not None:
            found += [f"./run {sub} has no option {o}" for o in command.options if o not in known]
        return found
    if command.script is not None:
        if not command.script.is_file():
            return [f"no file {command.script.relative_to(ROOT)}"]
        if command.program == "script" and not os.access(command.script, os.X_OK):
            found.append(f"{command.script.relative_to(ROOT)} is not executable")
        text = command.script.read_text()
        found += [f"{command.script.relative_to(ROOT)} has no option {o}" for o in command.options if o not in text]
        if command.script.name == "chroot" and command.arguments:
            sub = command.arguments[0]
            if not re.search(rf"^  {re.escape(sub)}\)$", text, re.MULTILINE):
                found.append(f"scripts/chroot has no command {sub!r}")
        return found
    if command.program not in OTHER_PROGRAMS | {"bash"}:
        found.append(f"{command.program} is neither in the repository nor a known program")
    return found


# A source archive has no scripts/ and bench/, which the maintainers' listings name.
in_repository = pytest.mark.skipif(not (ROOT / "scripts").is_dir(), reason="not a checkout of the repository")


@in_repository
@pytest.mark.parametrize("block", of_kind("sh"), ids=ids(of_kind("sh")))
def test_listed_commands_name_what_is_there(block: Block) -> None:
    found = [f"{line}: {problem}" for line in listing_lines(block) for c in commands(line) for problem in problems(c)]
    assert found == []


@pytest.mark.parametrize(
    ("line", "problem"),
    [
        ("./run tset", "./run has no command 'tset'"),
        ("./run bench --quik", "./run bench has no option --quik"),
        ("python -m lumaro_sdk.tour --base-uri URL", "lumaro_sdk.tour has no option --base-uri"),
        ("scripts/ci/60-version.sh 3.15", "no file scripts/ci/60-version.sh"),
        ("scripts/chroot make sid-amd64", "scripts/chroot has no command 'make'"),
        ("scripts/chroot run sid-amd64 -- env PYTHON=python3.14 ./run test", "./run has no command 'test'"),
        ("scripts/with-python 3.14 ./run test", "./run has no command 'test'"),
        ("python -m no_such_module", "no module no_such_module"),
        ("scirpts docs", "scirpts is neither in the repository nor a known program"),
    ],
)
@in_repository
def test_the_listing_check_finds_what_is_not_there(line: str, problem: str) -> None:
    assert [p for c in commands(line) for p in problems(c)] == [problem]
