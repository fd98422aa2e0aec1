"""The lock files of lock/: assembled from resolutions, compared, and what a failed check names.

    lock.py assemble RAW OUT UV_VERSION   RAW/SET/VERSION@MACHINE.txt (one resolution each, its
                                          interpreter's full version in VERSION@MACHINE.version,
                                          and RAW/SET/about: what the set is) into OUT/SET*.txt
    lock.py moved OLD NEW                 what moved between two lock directories, a line a package
    lock.py failures CI_OUTPUT LOGS MOVED the checks that failed in a .ci/run (its output and its
                                          logs), their failed tests, and the moved packages each names

A set whose resolution is the same for several interpreters (the pins and
hashes; the "# via" notes may differ) has one file for them.  The lock of a
set for VERSION on MACHINE is the first of SET-VERSION-MACHINE.txt,
SET-VERSION.txt and SET.txt that exists (scripts/lib.sh, lumaro_pinned_for),
so the resolution most interpreters share is SET.txt, and each other one
takes the widest name that no interpreter outside it would find first.
"""

from __future__ import annotations

import re
import sys
import textwrap
from collections import defaultdict
from pathlib import Path

# The inputs that scripts/lock writes for uv under build/lock/inputs, as the
# "# via" notes name them.
INPUTS = {
    "build-system.in": "pyproject.toml [build-system]",
    "floors.txt": "the floors of pyproject.toml",
    "build-floors.txt": "the floors of pyproject.toml",
    "held.txt": "held by scripts/lock --hold",
}
_INPUT = re.compile(r"-[rc] \S*build/lock/inputs/(?:\S*/)?(?P<name>[\w.-]+)")
_ENTRY = re.compile(r"^(?P<name>[a-z0-9][a-z0-9._-]*)==(?P<version>[^\s;\\]+)")


def pins(text: str) -> dict[str, str]:
    """The pinned releases of a lock file: name -> version."""
    return {m["name"]: m["version"] for m in map(_ENTRY.match, text.splitlines()) if m}


def resolution(text: str) -> str:
    """What two resolutions must share to share a file: every line but the comments."""
    return "\n".join(line for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#"))


def interpreter_key(name: str) -> tuple[int, tuple[int, ...]]:
    version, machine = name.split("@")
    return (0 if machine == "x86_64" else 1, tuple(int(part) for part in version.split(".")))


def file_names(set_name: str, groups: list[list[str]]) -> list[list[str]]:
    """The file names of each group of interpreters (the first group is the widest)."""
    everyone = [name for group in groups for name in group]
    names = [[f"{set_name}.txt"]]
    for group in groups[1:]:
        chosen = []
        for version in sorted({name.split("@")[0] for name in group}, key=lambda v: tuple(map(int, v.split(".")))):
            of_version = [name for name in everyone if name.split("@")[0] == version]
            if all(name in group for name in of_version):
                chosen.append(f"{set_name}-{version}.txt")
            else:
                chosen += [
                    f"{set_name}-{name.replace('@', '-')}.txt" for name in group if name.split("@")[0] == version
                ]
        names.append(chosen)
    return names


def assemble(raw: Path, out: Path, uv_version: str) -> None:
    out.mkdir(parents=True, exist_ok=True)
    for set_dir in sorted(path for path in raw.iterdir() if path.is_dir()):
        about = (set_dir / "about").read_text().strip()
        texts = {path.stem: path.read_text() for path in set_dir.glob("*@*.txt")}
        by_resolution: dict[str, list[str]] = defaultdict(list)
        for name in sorted(texts, key=interpreter_key):
            by_resolution[resolution(texts[name])].append(name)
        groups = sorted(by_resolution.values(), key=lambda group: (-len(group), interpreter_key(group[0])))
        for group, files in zip(groups, file_names(set_dir.name, groups), strict=True):
            body = _INPUT.sub(lambda m: INPUTS.get(m["name"], m[0]), texts[group[0]])
            by_machine: dict[str, list[str]] = defaultdict(list)
            for name in group:
                by_machine[name.split("@")[1]].append((set_dir / f"{name}.version").read_text().strip())
            versions = "; ".join(f"{', '.join(found)} on {machine}" for machine, found in by_machine.items())
            text = (
                f'Pinned by scripts/lock (uv {uv_version}): the set "{set_dir.name}" ({about}), resolved with'
                f' the same result for each interpreter of the line "for:" below (CPython {versions}).'
                " Not to be edited: scripts/lock moves it (docs/development/testing.md)."
            )
            header = "".join(f"# {line}\n" for line in textwrap.wrap(text, 88)) + f"# for: {' '.join(group)}\n"
            for file in files:
                (out / file).write_text(header + body)


def locks(directory: Path) -> dict[tuple[str, str], dict[str, str]]:
    """(set, interpreter) -> the pins of its lock, for every lock file of a directory."""
    found = {}
    for path in sorted(directory.glob("*.txt")):
        text = path.read_text()
        line = re.search(r"^# for: (.*)$", text, re.MULTILINE)
        if not line:
            continue
        set_name = re.match(r"[a-z]+", path.stem)[0]
        for name in line[1].split():
            found[(set_name, name)] = pins(text)
    return found


def moved(old_dir: Path, new_dir: Path) -> list[str]:
    """One line a package that moved: its name, old and new release, and where."""
    old, new = locks(old_dir), locks(new_dir)
    where: dict[tuple[str, str, str], list[tuple[str, str]]] = defaultdict(list)
    for key in sorted(set(old) | set(new)):
        before, after = old.get(key, {}), new.get(key, {})
        for package in sorted(set(before) | set(after)):
            if before.get(package) != after.get(package):
                where[(package, before.get(package, "-"), after.get(package, "-"))].append(key)
    interpreters: dict[str, set[str]] = defaultdict(set)
    for set_name, name in set(old) | set(new):
        interpreters[set_name].add(name)
    lines = []
    for (package, before, after), keys in sorted(where.items()):
        by_set: dict[str, set[str]] = defaultdict(set)
        for set_name, name in keys:
            by_set[set_name].add(name)
        places = ", ".join(
            set_name
            if names == interpreters[set_name]
            else f"{set_name} {' '.join(sorted(names, key=interpreter_key))}"
            for set_name, names in sorted(by_set.items())
        )
        lines.append(f"{package} {before} -> {after} ({places})")
    return lines


def names_package(line: str, package: str) -> bool:
    """Whether a line of a failure names the package (as a word, however its parts are joined)."""
    parts = [re.escape(part) for part in re.split(r"[-_.]", package.lower())]
    return re.search(r"(?<![a-z0-9])" + "[-_.]?".join(parts) + r"(?![a-z0-9])", line.lower()) is not None


def failures(ci_output: Path, logs: Path, moved_lines: list[str]) -> list[str]:
    """For each check that failed, its failed tests (or its log's end) and the moved packages they name."""
    report = []
    failed = re.findall(r"^== (\S+): FAILED", ci_output.read_text(), re.MULTILINE)
    packages = [line.split()[0] for line in moved_lines]
    for check in failed:
        log = logs / f"{check}.log"
        text = log.read_text(errors="replace") if log.is_file() else ""
        tests = re.findall(r"^(?:FAILED|ERROR) .*$", text, re.MULTILINE)
        report.append(f"check {check} failed ({log}):")
        for line in tests or text.rstrip().splitlines()[-15:]:
            named = [package for package in packages if names_package(line, package)]
            report.append(f"  {line}" + (f"   [names: {', '.join(named)}]" if named and tests else ""))
            if tests:
                report += [f"      {error}" for error in first_error(text, line)]
    return report


def first_error(log: str, summary: str) -> list[str]:
    """The first "E" line of a failed test's report in a pytest log (its summary line is cut short)."""
    test = re.match(r"\S+ \S*?::(?P<name>[^\s:]+)", summary)
    if not test:
        return []
    # Up to the next test's header or the summary, past the "_ _ _" rules between entries.
    header = r"^_+ (?:\S+\.)?" + re.escape(test["name"]) + r" _+$"
    section = re.search(header + r"(?P<body>.*?)(?=^_{3,} |^={3,} )", log, re.M | re.S)
    error = section and re.search(r"^E +(?P<line>.+)$", section["body"], re.M)
    return [error["line"].strip()] if error else []


def main(argv: list[str]) -> int:
    command, *arguments = argv
    if command == "assemble":
        assemble(Path(arguments[0]), Path(arguments[1]), arguments[2])
    elif command == "moved":
        for line in moved(Path(arguments[0]), Path(arguments[1])):
            print(line)
    elif command == "failures":
        moved_lines = Path(arguments[2]).read_text().splitlines()
        print("\n".join(failures(Path(arguments[0]), Path(arguments[1]), moved_lines)))
    else:
        sys.exit(f"lock.py: no command {command!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
