#!/usr/bin/env bash
# Dependency floors: the lowest versions that pyproject.toml admits, installed
# exactly, on the oldest and on the newest supported CPython, and the whole
# test suite against them.
#
#   scripts/ci/70-floors.sh [VERSION...]     (default: 3.11 3.15)
#
# The floors are read from pyproject.toml itself, so the two cannot drift:
# every requirement of [project] dependencies and of the test extra carries
# one ">=" bound (an environment marker where the floor differs between
# Python versions), and each becomes "NAME==FLOOR; MARKER" in a constraints
# file; the lowest scikit-build-core of [build-system] requires becomes a
# build constraint. For each version the wheel is built with that
# scikit-build-core, installed with its test extra from wheels only (a floor
# must install without a compiler), every floor is checked to be the version
# installed, and the suite runs as `./run tests` runs it.
#
# An interpreter is found under pyenv (/root/.pyenv/versions/X.Y.*), on PATH
# (pythonX.Y), or in the Debian sid chroot (LUMARO_SID_CHROOT, default
# /var/tmp/lumaro-chroots/sid-amd64), into which this tree is bind-mounted at
# its own path for the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
export PIP_DISABLE_PIP_VERSION_CHECK=1

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.11 3.15)
chroot_root=${LUMARO_SID_CHROOT:-/var/tmp/lumaro-chroots/sid-amd64}

# Inside the tree, so that a chroot sees it at the same path; a directory of
# this run's own, so that runs side by side share nothing.
mkdir -p build
work=$(mktemp -d "$top/build/floors.XXXXXX")
mounted=()
cleanup() {
  local target
  for target in "${mounted[@]}"; do umount "$target" || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# "host PATH" or "chroot PATH" for one MAJOR.MINOR version, or nothing.
find_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-/root/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V -r); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "host $candidate"
      return
    fi
  done
  if candidate=$(command -v "python$version") && "$candidate" -c 'import sys' >/dev/null 2>&1; then
    echo "host $candidate"
    return
  fi
  if [ -x "$chroot_root/usr/bin/python$version" ]; then
    echo "chroot /usr/bin/python$version"
  fi
}

# Runs a bash command line in the tree, on the host or in the chroot.
in_place() {
  local where=$1
  shift
  if [ "$where" = chroot ]; then
    chroot "$chroot_root" env -u PIP_FIND_LINKS bash -c "cd '$top' && $*"
  else
    bash -c "cd '$top' && $*"
  fi
}

enter_chroot() {
  local target=$chroot_root$top
  if [ -f "$target/pyproject.toml" ] && [ "$target/pyproject.toml" -ef "$top/pyproject.toml" ]; then
    return
  fi
  mkdir -p "$target"
  mount --bind "$top" "$target"
  mounted+=("$target")
}

host_python=$(command -v python3.11 || command -v python3)
"$host_python" - pyproject.toml "$work/floors.txt" "$work/build-floors.txt" <<'EOF'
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
echo "-- floors (from pyproject.toml)"
sed 's/^/   /' "$work/floors.txt" "$work/build-floors.txt"
build_floor=$(sed -n 's/^scikit-build-core==\([^;]*\).*/\1/p' "$work/build-floors.txt")

for version in "${versions[@]}"; do
  found=$(find_python "$version")
  if [ -z "$found" ]; then
    echo "error: no Python $version: looked for /root/.pyenv/versions/$version.*/bin/python$version," \
      "python$version on PATH and $chroot_root/usr/bin/python$version." >&2
    exit 1
  fi
  where=${found%% *}
  python=${found#* }
  [ "$where" = chroot ] && enter_chroot
  started=$SECONDS
  echo "-- Python $version ($where: $python)"
  venv=$work/venv-$version
  in_place "$where" "'$python' -m venv '$venv' && '$venv/bin/python' -m pip install -q --upgrade pip"

  echo "   pip wheel . with scikit-build-core $build_floor"
  in_place "$where" "'$venv/bin/python' -m pip wheel -q --no-deps -w '$work/dist-$version' \
    --build-constraint '$work/build-floors.txt' -Cbuild-dir='$work/build-$version' ."
  wheel=$(ls "$work/dist-$version"/lumaro_sdk-*.whl)
  generator=$(unzip -p "$wheel" '*.dist-info/WHEEL' | sed -n 's/^Generator: //p')
  if [ "$generator" != "scikit-build-core $build_floor" ]; then
    echo "error: the wheel was made by $generator, not scikit-build-core $build_floor" >&2
    exit 1
  fi

  echo "   the wheel with its test extra, the floors pinned, wheels only"
  in_place "$where" "'$venv/bin/python' -m pip install -q --only-binary :all: -c '$work/floors.txt' '$wheel[test]'"
  cat >"$work/check.py" <<'EOF'
import sys
from importlib.metadata import version

from packaging.requirements import Requirement

wrong = []
for line in open(sys.argv[1]):
    requirement = Requirement(line)
    if requirement.marker is None or requirement.marker.evaluate():
        (floor,) = requirement.specifier
        installed = version(requirement.name)
        print(f"   {requirement.name} {installed}")
        if installed != floor.version:
            wrong.append(f"{requirement.name} {installed} instead of {floor.version}")
if wrong:
    sys.exit("error: not the floors: " + ", ".join(wrong))
EOF
  in_place "$where" "'$venv/bin/python' '$work/check.py' '$work/floors.txt'"

  echo "   the test suite"
  in_place "$where" "cd tests && '$venv/bin/python' -m pytest -q"
  echo "   Python $version: $((SECONDS - started)) s"
done
