"""The examples of the documentation: the fenced blocks of docs/, README.md and PACKAGE.md.

A block's kind is its info string (see docs/development/docs.md): ``python``
is a program, followed by its ``text output`` or by the ``pytb`` it ends
with; ``pycon`` is a doctest session; ``console`` holds ``$`` commands and
their output; ``sh`` lists commands, which are checked but not run;
``text`` is text. Examples talk to the stand-in service at the local
service's default URL, which the tests point at a service of their own.
"""

from __future__ import annotations

import re
import shlex
from dataclasses import dataclass
from pathlib import Path

from lumaro_sdk.local_service import DEFAULT_PORT

ROOT = Path(__file__).resolve().parent.parent
DOCUMENTS = [ROOT / "README.md", ROOT / "PACKAGE.md", *sorted((ROOT / "docs").rglob("*.md"))]
# Where `python -m lumaro_sdk.local_service` listens: the URL the examples are written for.
DOCUMENTED_URL = f"http://127.0.0.1:{DEFAULT_PORT}"
KINDS = {"python", "text output", "pytb", "pycon", "console", "sh", "text"}

_FENCE = re.compile(r"^(?P<indent> {0,3})(?P<fence>`{3,})(?P<info>[^`]*)$")
_SERVICE_URL = re.compile(r"http://127\.0\.0\.1:\d+")


@dataclass
class Block:
    path: Path
    line: int  # of the opening fence, counted from 1
    info: str
    text: str

    @property
    def where(self) -> str:
        return f"{self.path.relative_to(ROOT)}:{self.line}"


def blocks(path: Path) -> list[Block]:
    """The fenced code blocks of one Markdown file, in order."""
    found: list[Block] = []
    lines = path.read_text(encoding="utf-8").splitlines()
    number = 0
    while number < len(lines):
        opening = _FENCE.match(lines[number])
        number += 1
        if not opening:
            continue
        start, body = number, []
        indent, fence = len(opening["indent"]), opening["fence"]
        while number < len(lines) and not lines[number].strip().startswith(fence):
            body.append(lines[number][indent:] if lines[number][:indent].isspace() else lines[number])
            number += 1
        number += 1
        found.append(Block(path, start, " ".join(opening["info"].split()), "\n".join(body) + "\n"))
    return found


def all_blocks() -> list[Block]:
    return [block for path in DOCUMENTS for block in blocks(path)]


def programs() -> list[tuple[Block, Block | None]]:
    """Each python block with the block that shows what it prints or raises, if one follows it."""
    found = []
    for path in DOCUMENTS:
        listed = blocks(path)
        for index, block in enumerate(listed):
            if block.info == "python":
                after = listed[index + 1] if index + 1 < len(listed) else None
                found.append((block, after if after and after.info in ("text output", "pytb") else None))
    return found


def as_documented(text: str) -> str:
    """``text`` with the URL of any stand-in service written as the documented one."""
    return _SERVICE_URL.sub(DOCUMENTED_URL, text)


# ---------------------------------------------------------------------------
# Tracebacks

_ENTRY = re.compile(r'^  File "(?P<file>[^"]+)", line (?P<line>\d+), in (?P<name>\S+)$', re.MULTILINE)


def traceback_summary(text: str) -> tuple[list[tuple[str, int, str]], str]:
    """The entries of a printed traceback (file, line, function) and its last line.

    A file of the package is named from ``lumaro_sdk/`` on, wherever it is
    installed; any other file by its name alone.
    """

    def shown(file: str) -> str:
        return file[file.index("lumaro_sdk/") :] if "lumaro_sdk/" in file else Path(file).name

    entries = [(shown(m["file"]), int(m["line"]), m["name"]) for m in _ENTRY.finditer(text)]
    return entries, text.rstrip().splitlines()[-1]


# ---------------------------------------------------------------------------
# Command listings

# Programs from elsewhere that the listings may name.
OTHER_PROGRAMS = {"pip", "cmake", "twine", "clang-format", "ruff", "mypy", "basedpyright", "git"}
# Modules of tools that the listings name for `python -m` but that the tests need not have.
OTHER_MODULES = {"build", "twine"}
_PYTHON = re.compile(r"^(.*/)?python(3(\.\d+)?)?$")
_ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")


@dataclass
class Command:
    """One command of a listing, its program resolved."""

    program: str  # "python", "./run", a path in the repository, or a program from OTHER_PROGRAMS
    module: str | None  # for `python -m MODULE`
    script: Path | None  # for a path in the repository, or `python FILE`
    arguments: list[str]

    @property
    def options(self) -> list[str]:
        return [word.split("=", 1)[0] for word in self.arguments if re.match(r"^--[a-z]", word)]


def commands(line: str) -> list[Command]:
    """The commands of one line of a listing: a command and the one it runs (`scripts/chroot run ... --`, `scripts/with-python NAME`)."""
    words = shlex.split(line, comments=True)
    found: list[Command] = []
    while words:
        while words and (_ASSIGNMENT.match(words[0]) or words[0] == "env"):
            words = words[1:]
        if not words:
            break
        program, rest = words[0], words[1:]
        inner: list[str] = []
        if "--" in rest and program.endswith("scripts/chroot"):
            rest, inner = rest[: rest.index("--")], rest[rest.index("--") + 1 :]
        elif program.endswith("scripts/with-python") and rest and not rest[0].startswith("-"):
            # NAME, its --bind DIR options, then the command it runs.
            end = 1
            while rest[end : end + 1] == ["--bind"]:
                end += 2
            rest, inner = rest[:end], rest[end:]
        if _PYTHON.match(program):
            if rest[:1] == ["-m"]:
                found.append(Command("python", rest[1], None, rest[2:]))
            else:
                found.append(Command("python", None, ROOT / rest[0], rest[1:]))
        elif "/" in program:
            found.append(Command(program if program == "./run" else "script", None, ROOT / program, rest))
        else:
            found.append(Command(program, None, None, rest))
        words = inner
    return found


def listing_lines(block: Block) -> list[str]:
    """The command lines of a listing (a ``$`` prompt is optional; comments and blank lines are not commands)."""
    lines = []
    for line in block.text.splitlines():
        line = line.removeprefix("$ ").strip()
        if line and not line.startswith("#"):
            lines.append(line)
    return lines
