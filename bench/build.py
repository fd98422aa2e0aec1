"""Build the benchmark's C helpers (the floor module and the fakes) into build/bench.

    python bench/build.py [--force]

Writes what the benchmark makes of the project's rows first (bench/rows.py:
the floor's endpoints, the plain module), then compiles bench/floor/floor.c
and bench/fakes/fakes.c with the compiler and flags this interpreter was
built with (sysconfig), but optimised as the project's modules are (-O3, no
frame pointers).  A module is rebuilt only when its source, what it
includes from build/bench or this file is newer than the shared library.
"""

from __future__ import annotations

import argparse
import shlex
import subprocess
import sys
import sysconfig
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
OUT = ROOT / "build" / "bench"
SOURCES = {
    "floor": BENCH / "floor" / "floor.c",
    "fakes": BENCH / "fakes" / "fakes.c",
}
# What a module includes from build/bench, written from the rows.
MADE = {"floor": [OUT / "floor_rows.h"], "fakes": []}


def _compiler() -> list[str]:
    cc = sysconfig.get_config_var("CC") or "gcc"
    return shlex.split(cc)


# The project's modules are built with -O3 and without frame pointers
# (CMakeLists.txt), whatever the interpreter was built with: so are these.
PROJECT_LIKE = ["-O3", "-fomit-frame-pointer"]
DROPPED = ("-fno-omit-frame-pointer", "-mno-omit-leaf-frame-pointer")


def _flags() -> list[str]:
    cflags = [f for f in shlex.split(sysconfig.get_config_var("CFLAGS") or "") if f not in DROPPED]
    cflags = [f for f in cflags if not (f.startswith("-O") and len(f) <= 3)] + PROJECT_LIKE
    ccshared = shlex.split(sysconfig.get_config_var("CCSHARED") or "-fPIC")
    include = sysconfig.get_paths()["include"]
    plat_include = sysconfig.get_paths()["platinclude"]
    flags = cflags + ccshared + [f"-I{include}", f"-I{OUT}"]
    if plat_include != include:
        flags.append(f"-I{plat_include}")
    return flags + ["-Wno-unused-parameter"]


def target(name: str) -> Path:
    return OUT / f"{name}{sysconfig.get_config_var('EXT_SUFFIX')}"


def build(force: bool = False, quiet: bool = False) -> dict[str, Path]:
    """Compile what is out of date; return the paths of the shared libraries."""
    import cases
    import rows

    OUT.mkdir(parents=True, exist_ok=True)
    cases.setup_path()
    rows.write()
    built: dict[str, Path] = {}
    for name, source in SOURCES.items():
        out = target(name)
        newest = max(path.stat().st_mtime for path in [source, Path(__file__), *MADE[name]])
        if force or not out.exists() or out.stat().st_mtime < newest:
            cmd = _compiler() + _flags() + ["-shared", str(source), "-o", str(out)]
            if not quiet:
                print("build:", " ".join(shlex.quote(c) for c in cmd), file=sys.stderr)
            result = subprocess.run(cmd, capture_output=True, text=True)
            if result.returncode != 0:
                sys.stderr.write(result.stdout + result.stderr)
                raise SystemExit(f"build of {source.relative_to(ROOT)} failed")
            if result.stderr.strip() and not quiet:
                sys.stderr.write(result.stderr)
        built[name] = out
    return built


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--force", action="store_true", help="rebuild even when up to date")
    args = parser.parse_args()
    for name, path in build(force=args.force).items():
        print(f"{name}: {path}")


if __name__ == "__main__":
    main()
