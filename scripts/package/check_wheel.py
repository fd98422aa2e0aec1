"""Checks a wheel of the package: its files and its metadata.

    python check_wheel.py WHEEL                  the files and metadata an installed package needs
    python check_wheel.py WHEEL --same-as OTHER  and OTHER (another build) holds the same files

Prints one line about the wheel; exits with a message saying what is wrong.
"""

from __future__ import annotations

import argparse
import sys
import zipfile
from email.parser import Parser

RESOURCES = "lumaro_sdk/sync/_client/resources/"
REQUIRED = {
    "lumaro_sdk/py.typed",
    "lumaro_sdk/_client/client.py",
    "lumaro_sdk/sync/_client/schemas/__init__.py",
    "lumaro_sdk/sync/_client/schemas/enums.py",
    "lumaro_sdk/local_service.py",
    "lumaro_sdk/tour.py",
    RESOURCES + "items.pyi",
    RESOURCES + "connectors.pyi",
}
FIELDS = ("Name", "Version", "Summary", "License-Expression", "Requires-Python")
DEPENDENCIES = ("httpx", "pydantic")


def check(path: str) -> str:
    wheel = zipfile.ZipFile(path)
    names = set(wheel.namelist())
    missing = sorted(REQUIRED - names)
    for module in ("items", "connectors"):
        if not any(n.startswith(RESOURCES + module + ".") and n.endswith(".so") for n in names):
            missing.append(f"{RESOURCES}{module}.*.so")
    stray = sorted(n for n in names if n.startswith(("tests/", "bench/", "src/")) or "__pycache__" in n)
    metadata_name = next(n for n in names if n.endswith(".dist-info/METADATA"))
    metadata = Parser().parsestr(wheel.read(metadata_name).decode())
    empty = [field for field in FIELDS if not metadata.get(field)]
    requires = " ".join(metadata.get_all("Requires-Dist") or [])
    empty += [dep for dep in DEPENDENCIES if dep not in requires]
    if missing or stray or empty:
        sys.exit(f"wheel: missing {missing}, stray {stray}, metadata lacks {empty}")
    return f"{len(names)} files; " + ", ".join(f"{field}: {metadata[field]}" for field in FIELDS)


def package_files(path: str) -> set[str]:
    return {n for n in zipfile.ZipFile(path).namelist() if ".dist-info/" not in n}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("wheel")
    parser.add_argument("--same-as", metavar="OTHER", help="another wheel that must hold the same files")
    args = parser.parse_args()
    summary = check(args.wheel)
    if args.same_as:
        first, second = package_files(args.wheel), package_files(args.same_as)
        if first != second:
            sys.exit(
                f"the wheels differ: only in {args.wheel} {sorted(first - second)}, "
                f"only in {args.same_as} {sorted(second - first)}"
            )
        summary += f"; the same files as {args.same_as.rsplit('/', 1)[-1]}"
    print(f"   {summary}")


if __name__ == "__main__":
    main()
