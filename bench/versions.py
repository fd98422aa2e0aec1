"""The benchmark on every supported CPython version, and the README's tables.

    python bench/versions.py [--quick] [--chroot DIR] [--versions 3.11,3.12,...] [--out DIR]

Runs `./run bench --json` once per version, each with a virtual environment
of its own (.venv-3.X), and prints the README's Performance tables from the
figures (bench/report.py).  The host's interpreters are found on the PATH
(python3.X) or under pyenv; the versions the host lacks (3.14 and 3.15 on
these machines) run inside a Debian chroot that has them and valgrind, given
with --chroot: the worktree is bind-mounted there at the same path for the
run (this needs root), and /proc too if it is not mounted yet.  A chroot
with valgrind is made from the shared one by copying it and running
`apt-get install valgrind` inside (apt in a sid chroot needs
-o Acquire::Check-Valid-Until=false).

Each version's report goes to OUT/bench-3.X.txt and its figures to
OUT/bench-3.X.json (OUT defaults to build/bench-versions).
"""

from __future__ import annotations

import argparse
import glob
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases
import report

VERSIONS = ("3.11", "3.12", "3.13", "3.14", "3.15")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def host_interpreter(version: str) -> str | None:
    """python3.X of the host: on the PATH (but not a pyenv shim that cannot
    run it), else the newest pyenv build of that version."""
    found = shutil.which(f"python{version}")
    if found and subprocess.run([found, "-c", ""], capture_output=True).returncode == 0:
        return found
    root = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    builds = sorted(glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}")))
    return builds[-1] if builds else None


def _mounted(path: str) -> bool:
    path = os.path.realpath(path)
    with open("/proc/mounts", encoding="utf-8") as mounts:
        return any(line.split()[1] == path for line in mounts)


class Chroot:
    """The worktree (and /proc) mounted inside a chroot while in use."""

    def __init__(self, root: str) -> None:
        self.root = os.path.realpath(root)
        self.mounted: list[str] = []

    def __enter__(self) -> Chroot:
        target = self.root + cases.ROOT
        os.makedirs(target, exist_ok=True)
        if not _mounted(target):
            subprocess.run(["mount", "--bind", cases.ROOT, target], check=True)
            self.mounted.append(target)
        proc = os.path.join(self.root, "proc")
        if not _mounted(proc):
            subprocess.run(["mount", "-t", "proc", "proc", proc], check=True)
            self.mounted.append(proc)
        return self

    def __exit__(self, *exc: object) -> None:
        for path in reversed(self.mounted):
            subprocess.run(["umount", path], check=False)

    def has(self, version: str) -> bool:
        return os.path.exists(os.path.join(self.root, "usr", "bin", f"python{version}"))


def run_version(version: str, interpreter: str, extra: list[str], out: str, chroot: Chroot | None) -> str | None:
    json_path = os.path.join(out, f"bench-{version}.json")
    text_path = os.path.join(out, f"bench-{version}.txt")
    # Inside a chroot only the worktree is shared: the figures are written there.
    written = json_path
    if chroot is not None and not os.path.realpath(out).startswith(cases.ROOT + os.sep):
        written = os.path.join(cases.ROOT, "build", f"bench-{version}.json")
    if os.path.exists(written):
        os.remove(written)
    command = ["./run", "bench", *extra, "--json", written]
    env_assign = {"PYTHON": interpreter, "LUMARO_VENV": f".venv-{version}"}
    if chroot is not None:
        inner = " ".join(f"{k}={v}" for k, v in env_assign.items()) + " " + " ".join(command)
        argv = ["chroot", chroot.root, "bash", "-c", f"cd {cases.ROOT} && {inner}"]
        env = None
    else:
        argv = command
        env = dict(os.environ, **env_assign)
    started = time.monotonic()
    log(f"{version}: {interpreter}{' in ' + chroot.root if chroot else ''}")
    with open(text_path, "w", encoding="utf-8") as text:
        result = subprocess.run(argv, cwd=cases.ROOT, env=env, stdout=text, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0 or not os.path.exists(written):
        log(f"{version}: failed after {time.monotonic() - started:.0f} s\n{result.stderr[-2000:]}")
        return None
    if written != json_path:
        shutil.move(written, json_path)
    log(f"{version}: done in {time.monotonic() - started:.0f} s, report in {text_path}")
    return json_path


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    parser.add_argument("--quick", action="store_true", help="pass --quick to each run")
    parser.add_argument("--chroot", metavar="DIR", help="a chroot with the versions the host lacks, and valgrind")
    parser.add_argument("--versions", default=",".join(VERSIONS), help="comma-separated (default: all five)")
    parser.add_argument("--out", default=os.path.join(cases.ROOT, "build", "bench-versions"), help="output directory")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    extra = ["--quick"] if args.quick else []

    files: list[str] = []
    missing: list[str] = []
    in_chroot: list[str] = []
    for version in args.versions.split(","):
        interpreter = host_interpreter(version)
        if interpreter is None:
            in_chroot.append(version)
            continue
        path = run_version(version, interpreter, extra, args.out, None)
        (files if path else missing).append(path or version)
    if in_chroot:
        if not args.chroot:
            missing += in_chroot
            log(f"no interpreter for {', '.join(in_chroot)} on this machine: give --chroot DIR")
        else:
            with Chroot(args.chroot) as chroot:
                for version in in_chroot:
                    if not chroot.has(version):
                        missing.append(version)
                        log(f"{version}: not in {chroot.root}")
                        continue
                    path = run_version(version, f"python{version}", extra, args.out, chroot)
                    (files if path else missing).append(path or version)
    summaries = []
    for path in files:
        with open(path, encoding="utf-8") as f:
            summaries.append(json.load(f))
    if summaries:
        print(report.readme_tables(summaries))
    if missing:
        log(f"not measured: {', '.join(missing)}")
        raise SystemExit(1)


if __name__ == "__main__":
    main()
