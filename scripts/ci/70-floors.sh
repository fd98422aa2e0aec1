#!/usr/bin/env bash
# Dependency floors: the lowest versions that pyproject.toml admits, installed
# exactly, on the oldest and on the newest supported CPython, and the whole
# test suite against them.
#
#   scripts/ci/70-floors.sh [VERSION...]     (default: 3.11 3.15)
#
# The floors are read from pyproject.toml itself, so the two cannot drift:
# every requirement of [project] dependencies and of the test extra carries
# one ">=" bound, its floor (with an environment marker where the floor
# differs between Python versions), and each becomes "NAME==FLOOR; MARKER" in
# a constraints file; the lowest scikit-build-core of [build-system] requires
# becomes a build constraint. For each version the wheel is built with that
# scikit-build-core, installed with its test extra from wheels only (a floor
# must install without a compiler), every floor is checked to be the version
# installed, and the suite runs as `./run tests` runs it.
#
# A version that this machine lacks (3.14 and 3.15) runs in the Debian sid
# chroot of scripts/chroot (LUMARO_FLOORS_CHROOT, default sid-amd64).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.11 3.15)

# A directory of this run's own, inside the tree (a chroot sees the tree).
mkdir -p "$lumaro_builds"
work=$(mktemp -d "$lumaro_builds/floors.XXXXXX")
trap 'rm -rf "$work"' EXIT
lumaro_share_cmake

# The constraints read from pyproject.toml, written by any supported Python.
cat >"$work/floors.py" <<'EOF'
import re
import sys
import tomllib

with open(sys.argv[1], "rb") as file:
    pyproject = tomllib.load(file)


def floors(requirements, where):
    lines = []
    for requirement in requirements:
        match = re.fullmatch(r"\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*([^;]*?)\s*(?:;\s*(.+))?", requirement)
        if not match:
            sys.exit(f"{where}: cannot read the requirement {requirement!r}")
        name, specifiers, marker = match.groups()
        low = [spec.strip()[2:].strip() for spec in specifiers.split(",") if spec.strip().startswith(">=")]
        if len(low) != 1:
            sys.exit(f"{where}: {requirement!r} needs one '>=' bound, its floor")
        lines.append(f"{name}=={low[0]}" + (f"; {marker}" if marker else ""))
    return lines


project = pyproject["project"]
runtime = floors(project["dependencies"], "[project] dependencies")
test = floors(project["optional-dependencies"]["test"], "the test extra")
build = floors(pyproject["build-system"]["requires"], "[build-system] requires")
with open(sys.argv[2], "w") as file:
    file.write("\n".join(runtime + test) + "\n")
with open(sys.argv[3], "w") as file:
    file.write("\n".join(build) + "\n")
EOF

# Checks that the wheel was made by the lowest scikit-build-core and that each
# floor whose marker applies is the version installed.
cat >"$work/check.py" <<'EOF'
import sys
import zipfile
from importlib.metadata import version

from packaging.requirements import Requirement

wheel, floors, build_floors = sys.argv[1:]


def applying(path):
    requirements = (Requirement(line) for line in open(path).read().splitlines() if line.strip())
    return [requirement for requirement in requirements if requirement.marker is None or requirement.marker.evaluate()]


archive = zipfile.ZipFile(wheel)
(name,) = [name for name in archive.namelist() if name.endswith(".dist-info/WHEEL")]
generator = next(line.split()[1:] for line in archive.read(name).decode().splitlines() if line.startswith("Generator:"))
wrong = []
for requirement in applying(build_floors) + applying(floors):
    if requirement.name == "scikit-build-core":
        found, note = (generator[1] if generator[0] == requirement.name else " ".join(generator)), " (made the wheel)"
    else:
        found, note = version(requirement.name), ""
    print(f"   {requirement.name} {found}{note}")
    if not requirement.specifier.contains(found, prereleases=True):
        wrong.append(f"{requirement.name} {found} instead of {requirement.specifier}")
if wrong:
    sys.exit("error: not the floors: " + ", ".join(wrong))
EOF

for version in "${versions[@]}"; do
  if ! interpreter=$(lumaro_find_python "$version"); then
    if [ -z "${LUMARO_CHROOT:-}" ]; then
      chroot_name=${LUMARO_FLOORS_CHROOT:-sid-amd64}
      lumaro_step "Python $version: in the chroot $chroot_name"
      scripts/chroot run "$chroot_name" -- bash scripts/ci/70-floors.sh "$version"
      continue
    fi
    echo "error: no Python $version here (chroot ${LUMARO_CHROOT}) nor on the machine" >&2
    exit 1
  fi
  started=$SECONDS
  "$interpreter" "$work/floors.py" pyproject.toml "$work/floors.txt" "$work/build-floors.txt"
  lumaro_step "Python $version: $interpreter ($("$interpreter" -c 'import platform; print(platform.python_version())'))"
  venv=$work/venv-$version
  "$interpreter" -m venv "$venv"
  lumaro_quietly "$work/pip.log" "$venv/bin/python" -m pip install -q --upgrade pip

  echo "   pip wheel . with the lowest scikit-build-core ($(sed -n 's/^scikit-build-core//p' "$work/build-floors.txt"))"
  lumaro_quietly "$work/wheel.log" "$venv/bin/python" -m pip wheel -q --no-deps -w "$work/dist-$version" \
    --build-constraint "$work/build-floors.txt" -Cbuild-dir="$work/build-$version" .
  wheel=$(ls "$work/dist-$version"/lumaro_sdk-*.whl)

  echo "   the wheel and its test extra at the floors, from wheels only"
  lumaro_quietly "$work/install.log" "$venv/bin/python" -m pip install -q --only-binary :all: \
    -c "$work/floors.txt" "$wheel[test]"
  "$venv/bin/python" "$work/check.py" "$wheel" "$work/floors.txt" "$work/build-floors.txt"

  echo "   the test suite"
  (cd tests && "$venv/bin/python" -m pytest -q)
  echo "   Python $version: $(lumaro_elapsed "$started")"
done
