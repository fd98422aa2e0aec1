# shellcheck shell=bash
# Shared steps of the project's scripts (run, .ci/run, scripts/*).  Sourced,
# never run:
#
#   . "$(dirname "$0")/scripts/lib.sh"      from the top directory
#   . "$(dirname "$0")/lib.sh"              from scripts/
#   . "$(dirname "$0")/../lib.sh"           from scripts/ci/
#
# It sets lumaro_top (the repository's top directory) and lumaro_builds
# (where the scripts keep their builds: build/, or build/chroot-NAME inside
# the chroot NAME of scripts/chroot, which sets LUMARO_CHROOT), and defines
# functions; it changes neither the working directory nor the shell options.

lumaro_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lumaro_builds=$lumaro_top/build${LUMARO_CHROOT:+/chroot-$LUMARO_CHROOT}
export PIP_DISABLE_PIP_VERSION_CHECK=1

# ---------------------------------------------------------------- messages

# A labelled step of a script.
lumaro_step() { echo "-- $*"; }

# Seconds since START (a value of $SECONDS), written as "75 s" or "3 min 05 s".
lumaro_elapsed() {
  local seconds=$((SECONDS - $1))
  if [ "$seconds" -lt 60 ]; then
    echo "$seconds s"
  else
    printf '%d min %02d s\n' $((seconds / 60)) $((seconds % 60))
  fi
}

# lumaro_quietly LOG COMMAND...: runs COMMAND with its output in LOG, which
# is printed only when COMMAND fails; returns COMMAND's status.
lumaro_quietly() {
  local log=$1 status=0
  shift
  "$@" >"$log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    echo "(exit status $status: $*)" >&2
  fi
  return "$status"
}

# ---------------------------------------------------------------- Python

# lumaro_find_python VERSION: prints the interpreter of one MAJOR.MINOR
# version (under pyenv, else on PATH), or fails.  An interpreter counts only
# if it runs: a pyenv shim for a version that is not selected does not.
lumaro_find_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-/root/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V -r); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return 0
    fi
  done
  if candidate=$(command -v "python$version") && "$candidate" -c 'import sys' >/dev/null 2>&1; then
    echo "$candidate"
    return 0
  fi
  return 1
}

# lumaro_python: prints the interpreter the scripts build and test with:
# $PYTHON when it is set, else CPython 3.11, else python3.
lumaro_python() {
  local python
  if [ -n "${PYTHON:-}" ]; then
    python=$(command -v "$PYTHON") || {
      echo "error: PYTHON=$PYTHON is not an interpreter" >&2
      return 1
    }
    case "$python" in /*) ;; *) python=$PWD/$python ;; esac
    echo "$python"
    return 0
  fi
  lumaro_find_python 3.11 || command -v python3 || {
    echo "error: no python3.11 and no python3 here; name an interpreter with PYTHON=..." >&2
    return 1
  }
}

# lumaro_test_python: as lumaro_python, but when PYTHON is not set, the
# interpreter of .venv if the test requirements are installed there (as
# `./run tests` leaves it).
lumaro_test_python() {
  local venv=$lumaro_top/.venv/bin/python
  if [ -z "${PYTHON:-}" ] && [ -x "$venv" ] && "$venv" -c 'import pytest, hypothesis' 2>/dev/null; then
    echo "$venv"
  else
    lumaro_python
  fi
}

# lumaro_share_cmake [PYTHON]: points isolated build environments (pip
# wheel, python -m build) at a CMake that is already here, PYTHON's cmake
# package if it has one, else cmake on PATH, so that each of them does not
# install one of its own.
lumaro_share_cmake() {
  local cmake_bin
  if [ -n "${1:-}" ] &&
    cmake_bin=$("$1" -c 'import cmake, os; print(os.path.join(cmake.CMAKE_BIN_DIR, "cmake"))' 2>/dev/null); then
    export CMAKE_EXECUTABLE=$cmake_bin
  elif cmake_bin=$(command -v cmake); then
    export CMAKE_EXECUTABLE=$cmake_bin
  fi
}

# ---------------------------------------------------------------- building

# lumaro_build_modules BUILD_DIR PYTHON [CMAKE OPTIONS...]: configures (with
# Ninja when there is one and the directory is new) and builds the two
# modules for PYTHON in BUILD_DIR.  The output goes to BUILD_DIR/build.log
# and is shown only if something fails; LUMARO_BUILD_VERBOSE=1 shows the
# build as it runs.
lumaro_build_modules() {
  local build=$1 python=$2
  shift 2
  local generator=()
  if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    generator=(-G Ninja)
  fi
  mkdir -p "$build"
  if [ "${LUMARO_BUILD_VERBOSE:-0}" = 1 ]; then
    cmake -S "$lumaro_top" -B "$build" "${generator[@]}" -DPython_EXECUTABLE="$python" "$@" >/dev/null &&
      cmake --build "$build" -j "$(nproc)"
  else
    lumaro_quietly "$build/build.log" cmake -S "$lumaro_top" -B "$build" "${generator[@]}" \
      -DPython_EXECUTABLE="$python" "$@" &&
      lumaro_quietly "$build/build.log" cmake --build "$build" -j "$(nproc)"
  fi
}

# lumaro_stage_package MODULES_DIR ROOT: lays out the Python package as it
# is installed, with the modules built in MODULES_DIR, at ROOT (for
# PYTHONPATH).  The new tree is made beside ROOT and then takes its place,
# so ROOT is never half-copied.
lumaro_stage_package() {
  local modules=$1 root=$2
  local new=$root.new.$$ old=$root.old.$$
  rm -rf "$new"
  mkdir -p "$new"
  cp -r "$lumaro_top/src/lumaro_sdk" "$new/"
  find "$new" \( -name '*.so' -o -name '__pycache__' \) -prune -exec rm -rf {} +
  cp "$modules"/*.so "$new/lumaro_sdk/sync/_client/resources/"
  if [ -e "$root" ]; then
    mv "$root" "$old"
  fi
  mv "$new" "$root"
  rm -rf "$old"
}

# lumaro_install_modules MODULES_DIR: copies the built modules into src/ for
# an in-place import.  Copy, then rename: a process that has the old module
# loaded keeps it.
lumaro_install_modules() {
  local so target
  for so in "$1"/*.so; do
    target=$lumaro_top/src/lumaro_sdk/sync/_client/resources/$(basename "$so")
    cp "$so" "$target.tmp.$$" && mv -f "$target.tmp.$$" "$target"
  done
}

# ---------------------------------------------------------------- Debian packages

# lumaro_apt_missing PACKAGE...: prints those of the Debian packages that
# are not installed.
lumaro_apt_missing() {
  local package
  for package in "$@"; do
    dpkg-query -W -f='${db:Status-Abbrev}' "$package" 2>/dev/null | grep -q '^ii' || echo "$package"
  done
}

# lumaro_apt_install PACKAGE...: installs those of the Debian packages that
# are not installed yet (the package lists are updated first).  Concurrent
# calls wait for each other.
lumaro_apt_install() {
  [ -n "$(lumaro_apt_missing "$@")" ] || return 0
  (
    flock 9
    mapfile -t missing < <(lumaro_apt_missing "$@")
    [ ${#missing[@]} -gt 0 ] || exit 0
    echo "-- installing ${missing[*]} (Debian packages)"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -q update >/dev/null &&
      apt-get install -y -q -o DPkg::Lock::Timeout=600 "${missing[@]}" >/dev/null
  ) 9>/var/lock/lumaro-apt.lock
}

# The CPU that qemu-user emulates for aarch64: a Neoverse N1 (the core of
# common arm64 servers), which has no pointer authentication. Debian's arm64
# programs are built with branch protection; on a CPU with pointer
# authentication (qemu's default) every call signs and checks its return
# address with a cipher that is slow to emulate, and the chroot's compiler
# and interpreters run 2 to 5 times slower; on the N1 those instructions are
# no-ops, as on the hardware. The modules themselves are built without.
export QEMU_CPU=${LUMARO_QEMU_CPU:-neoverse-n1}
