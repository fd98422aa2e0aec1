#!/usr/bin/env bash
# The leak table under Debian's debug interpreters (python3.X-dbg), with the
# modules built against each one's own headers.  sys.gettotalrefcount()
# there counts every reference in the process, so a reference leaked to any
# object, not only to the ones a case names, fails the table.
#
#   scripts/ci/debug-interpreter.sh [VERSION...] [PYTEST ARGS...]
#
# VERSION is MAJOR.MINOR (default: 3.11).  Its debug interpreter, VERSION-dbg
# of the table of interpreters in scripts/lib.sh, lives on this machine
# (3.11: python3.11-dbg, installed when missing) or in a chroot of
# scripts/chroot (3.14 and 3.15: sid-amd64), where the check then runs.
# LUMARO_DEBUG_PYTHON=PATH names one debug interpreter of this machine
# instead.
#
# pydantic has no build for a debug interpreter's ABI; the leak table binds
# its own model classes and stubs the schema modules, so it needs only the
# pure-Python packages, httpx and pytest at the releases of the lock's set
# "test" for VERSION, installed into a virtual environment of the debug
# interpreter (build/debug-interpreter/VERSION/venv).
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

versions=()
while [ $# -gt 0 ] && [[ "$1" =~ ^[0-9]+\.[0-9]+$ ]]; do
  versions+=("$1")
  shift
done
[ ${#versions[@]} -gt 0 ] || versions=(3.11)
if [ -n "${LUMARO_DEBUG_PYTHON:-}" ]; then
  python=$(command -v "$LUMARO_DEBUG_PYTHON") || die "LUMARO_DEBUG_PYTHON=$LUMARO_DEBUG_PYTHON is not an interpreter"
  versions=("$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')")
elif [ ${#versions[@]} -gt 1 ]; then
  for version in "${versions[@]}"; do
    "$0" "$version" "$@"
  done
  exit 0
else
  lumaro_as_python "${versions[0]}-dbg" "$0" "${versions[0]}" "$@"
fi

# leak_table VERSION DEBUG_PYTHON [PYTEST ARGS...]
leak_table() {
  local version=$1 debug_python=$2
  shift 2
  local build=$lumaro_builds/debug-interpreter/$version started=$SECONDS
  lumaro_step "Python $version debug build: $debug_python"
  "$debug_python" -c 'import sys; assert hasattr(sys, "gettotalrefcount"), "not a debug build"'

  local venv=$build/venv pins
  pins=$(lumaro_pinned_part "$(lumaro_pinned test "$debug_python")" pins)
  lumaro_lock exclusive "$venv.lock"
  if ! cmp -s "$pins" "$venv/lumaro-pins"; then
    rm -rf "$venv"
    "$debug_python" -m venv "$venv"
    lumaro_quietly "$build/pip.log" "$venv/bin/python" -m pip install -q --no-compile --only-binary=:all: \
      -c "$pins" httpx pytest
    cp "$pins" "$venv/lumaro-pins"
  fi
  lumaro_lock shared "$venv.lock"

  # Python.h there is a link into the release headers' directory; given as a
  # system include directory, it would pick up the release pyconfig.h (no
  # Py_DEBUG).  Plain -I keeps the debug configuration.
  lumaro_build_modules "$build/modules" "$debug_python" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON
  local include so symbols
  include=$("$debug_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
  if ! grep -q "^_Python_INCLUDE_DIR:INTERNAL=$include$" "$build/modules/CMakeCache.txt"; then
    echo "the modules were not built against $include" >&2
    exit 1
  fi
  for so in "$build"/modules/*.so; do
    # Read the whole symbol list first: grep -q stopping early would end nm
    # with SIGPIPE, which pipefail reports as a failure.  3.11 counts in
    # _Py_RefTotal, later versions through _Py_INCREF_IncRefTotal().
    symbols=$(nm -D "$so")
    if ! grep -q -E '_Py_RefTotal|_Py_INCREF_IncRefTotal|_Py_IncRefTotal' <<<"$symbols"; then
      echo "$so was built without the debug build's reference counting" >&2
      exit 1
    fi
  done

  lumaro_stage_package "$build/modules" "$build/root"
  (cd tests && PYTHONPATH="$build/root" LUMARO_TEST_NATIVE_DIR="$build/test-native" \
    "$venv/bin/python" -m pytest -q -p no:cacheprovider test_leaks.py "$@")
  echo "   Python $version debug build: $(lumaro_elapsed "$started")"
}

leak_table "${versions[0]}" "$python" "$@"
