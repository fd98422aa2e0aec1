"""The benchmark on every supported CPython version, and the tables of docs/performance.md.

    python bench/versions.py [--quick] [--versions 3.11,3.12,...] [--out DIR]

Runs `./run bench --json` once per version and prints the
Performance tables from the figures (bench/report.py).  Each version runs
where the table of interpreters in scripts/lib.sh says it lives
(scripts/with-python): this machine's with a virtual environment of its own
(.venv-3.X), the others (3.14 and 3.15 on these machines) inside their
chroot of scripts/chroot (sid-amd64), which must have valgrind besides its
own packages.  The shared chroots do not: make one of your own and point
LUMARO_CHROOT_DIR at its directory, e.g.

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
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases
import report

VERSIONS = ("3.11", "3.12", "3.13", "3.14", "3.15")
WITH_PYTHON = os.path.join(cases.ROOT, "scripts", "with-python")


def log(message: str) -> None:
    print(message, file=sys.stderr, flush=True)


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
        # ./run gives each version a virtual environment of its own.
        path = run_version(version, [WITH_PYTHON, version, *bench], dict(os.environ), out)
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
