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
  "$interpreter" scripts/package/floors.py pyproject.toml "$work/floors.txt" "$work/build-floors.txt"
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
  "$venv/bin/python" scripts/package/check_floors.py "$wheel" "$work/floors.txt" "$work/build-floors.txt"

  echo "   the test suite"
  (cd tests && "$venv/bin/python" -m pytest -q)
  echo "   Python $version: $(lumaro_elapsed "$started")"
done
