#!/usr/bin/env bash
# Dependency floors: the lowest versions that pyproject.toml admits, installed
# exactly, on the oldest and on the newest supported CPython, and the whole
# test suite against them.
#
#   scripts/ci/floors.sh [VERSION...]     (default: 3.11 3.15)
#
# The floors are read from pyproject.toml itself, so the two cannot drift:
# every requirement of [project] dependencies and of the test extra carries
# one ">=" bound, its floor (with an environment marker where the floor
# differs between Python versions), and each becomes "NAME==FLOOR; MARKER" in
# a constraints file; the lowest scikit-build-core of [build-system] requires
# becomes a build constraint. What the floors need besides, the releases of
# the lock's set "floors" for that version pin (resolved by scripts/lock
# with the floors held, from wheels only: a floor must install without a
# compiler). For each version the wheel is built with that scikit-build-core,
# the lock is installed with it, every floor is checked to be the version
# installed, and the suite runs as `./run tests` runs it.
#
# Each version runs where the table of interpreters in scripts/lib.sh says it
# lives (3.15: in the sid-amd64 chroot of scripts/chroot).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

lumaro_each_version "$0" "3.11 3.15" "$@"
version=$1
lumaro_as_python "$version" "$0" "$version"

# A directory of this run's own, inside the tree (a chroot sees the tree).
mkdir -p "$lumaro_builds"
work=$(mktemp -d "$lumaro_builds/floors.XXXXXX")
lumaro_on_exit "rm -rf '$work'"
lumaro_share_cmake
started=$SECONDS
"$python" scripts/package/floors.py pyproject.toml "$work/floors.txt" "$work/build-floors.txt"
lumaro_step "Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"
pinned=$(lumaro_pinned floors "$python")
venv=$work/venv
"$python" -m venv "$venv"
lumaro_quietly "$work/pip.log" "$venv/bin/python" -m pip install -q --require-hashes --no-deps \
  -r "$(lumaro_pinned_part "$pinned" only pip)"

echo "   pip wheel . with the lowest scikit-build-core ($(sed -n 's/^scikit-build-core//p' "$work/build-floors.txt"))"
lumaro_quietly "$work/wheel.log" "$venv/bin/python" -m pip wheel -q --no-deps -w "$work/dist" \
  --build-constraint "$work/build-floors.txt" --build-constraint "$(lumaro_pinned_part "$pinned" pins)" \
  -Cbuild-dir="$work/build" .
wheel=$(ls "$work/dist"/lumaro_sdk-*.whl)

# The lock as it is pinned; then the wheel, which must find its test extra
# there at the floors, fetching nothing.
echo "   the lock (${pinned#"$lumaro_top"/}), the wheel and its test extra at the floors"
lumaro_quietly "$work/install.log" "$venv/bin/python" -m pip install -q --require-hashes --no-deps -r "$pinned"
lumaro_quietly "$work/install.log" "$venv/bin/python" -m pip install -q --no-index -c "$work/floors.txt" "${wheel}[test]" ||
  die "the lock ${pinned#"$lumaro_top"/} does not hold the floors of pyproject.toml (above); scripts/lock --sync resolves them again"
"$venv/bin/python" scripts/package/check_floors.py "$wheel" "$work/floors.txt" "$work/build-floors.txt"

echo "   the test suite"
(cd tests && "$venv/bin/python" -m pytest -q)
echo "   Python $version: $(lumaro_elapsed "$started")"
