"""The benchmark on every supported CPython version, and the README's tables.

    python bench/versions.py [--quick] [--chroot NAME] [--versions 3.11,3.12,...] [--out DIR]

Runs `./run bench --json` once per version and prints the README's
Performance tables from the figures (bench/report.py).  The host's
interpreters are found under pyenv or on the PATH, each run with a virtual
environment of its own (.venv-3.X); the versions the host lacks (3.14 and
3.15 on these machines) run inside the chroot NAME of scripts/chroot
(sid-amd64 by default), which must have valgrind besides its own packages.
The shared chroots do not: make one of your own and point LUMARO_CHROOT_DIR
at its directory, e.g.

    LUMARO_CHROOT_DIR=/var/tmp/bench-chroots scripts/chroot setup sid-amd64
    LUMARO_CHROOT_DIR=/var/tmp/bench-chroots scripts/chroot run sid-amd64 -- \
        apt-get install -y --no-install-recommends valgrind
    LUMARO_CHROOT_DIR=/var/tmp/bench-chroots python bench/versions.py

(as root: scripts/chroot mounts and chroots).  Each version's report goes to
OUT/bench-3.X.txt and its figures to OUT/bench-3.X.json (OUT defaults to
build/bench-versions, and must lie inside the repository, which is all that a
chroot shares).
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
CHROOT_SCRIPT = os.path.join(cases.ROOT, "scripts", "chroot")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


def _runs(interpreter: str) -> bool:
    return subprocess.run([interpreter, "-c", "import sys"], capture_output=True).returncode == 0


def host_interpreter(version: str) -> str | None:
    """python3.X of the host, as scripts/lib.sh finds it: the newest pyenv
    build of that version, else one on the PATH (a pyenv shim counts only if
    it runs)."""
    root = os.environ.get("PYENV_ROOT", "/root/.pyenv")
    builds = glob.glob(os.path.join(root, "versions", f"{version}.*", "bin", f"python{version}"))
    builds.sort(key=lambda p: [int(x) for x in p.split("/versions/")[1].split("/")[0].split(".") if x.isdigit()])
    for candidate in reversed(builds):
        if _runs(candidate):
            return candidate
    found = shutil.which(f"python{version}")
    return found if found and _runs(found) else None


def chroot_dir(name: str) -> str:
    return os.path.join(os.environ.get("LUMARO_CHROOT_DIR", "/var/tmp/lumaro-chroots"), name)


def run_version(version: str, command: list[str], env: dict[str, str], out: str) -> str | None:
    json_path = os.path.join(out, f"bench-{version}.json")
    text_path = os.path.join(out, f"bench-{version}.txt")
    if os.path.exists(json_path):
        os.remove(json_path)
    started = time.monotonic()
    log(f"{version}: {' '.join(command)}")
    with open(text_path, "w", encoding="utf-8") as text:
        result = subprocess.run(
            command + ["--json", json_path], cwd=cases.ROOT, env=env, stdout=text, stderr=subprocess.PIPE, text=True
        )
    if result.returncode != 0 or not os.path.exists(json_path):
        log(f"{version}: failed after {time.monotonic() - started:.0f} s\n{result.stderr[-2000:]}")
        return None
    log(f"{version}: done in {time.monotonic() - started:.0f} s, report in {text_path}")
    return json_path


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog=__doc__.split("\n\n", 1)[1],
    )
    parser.add_argument("--quick", action="store_true", help="pass --quick to each run")
    parser.add_argument("--chroot", default="sid-amd64", metavar="NAME", help="the chroot of scripts/chroot to use")
    parser.add_argument("--versions", default=",".join(VERSIONS), help="comma-separated (default: all five)")
    parser.add_argument("--out", default=os.path.join(cases.ROOT, "build", "bench-versions"), help="output directory")
    args = parser.parse_args()
    out = os.path.realpath(args.out)
    if not out.startswith(os.path.realpath(cases.ROOT) + os.sep):
        raise SystemExit(f"--out must lie inside {cases.ROOT}: a chroot shares nothing else")
    os.makedirs(out, exist_ok=True)
    bench = ["./run", "bench"] + (["--quick"] if args.quick else [])

    files: list[str] = []
    missing: list[str] = []
    for version in args.versions.split(","):
        interpreter = host_interpreter(version)
        if interpreter is not None:
            env = dict(os.environ, PYTHON=interpreter, LUMARO_VENV=f".venv-{version}")
            path = run_version(version, bench, env, out)
        else:
            root = chroot_dir(args.chroot)
            if not os.path.exists(os.path.join(root, "usr", "bin", f"python{version}")):
                log(f"{version}: no interpreter here nor in {root}")
                missing.append(version)
                continue
            if not os.path.exists(os.path.join(root, "usr", "bin", "valgrind")):
                log(f"{version}: {root} has no valgrind (see --help)")
                missing.append(version)
                continue
            # The chroot's environment is a clean one: the interpreter is named
            # inside it; ./run keeps the chroot's virtual environments apart.
            command = [CHROOT_SCRIPT, "run", args.chroot, "--", "env", f"PYTHON=python{version}", *bench]
            path = run_version(version, command, dict(os.environ), out)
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
