#!/usr/bin/env bash
# The leak table under Debian's debug interpreter (python3.11-dbg), with the
# modules built against its own headers.  sys.gettotalrefcount() there counts
# every reference in the process, so a reference leaked to any object, not
# only to the ones a case names, fails the table.
#
# pydantic has no build for the debug interpreter's ABI; the leak table binds
# its own model classes and stubs the schema modules, so it needs only the
# pure-Python packages installed into build/debug-interpreter/site.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
build=$lumaro_builds/debug-interpreter
debug_python=${LUMARO_DEBUG_PYTHON:-python3.11-dbg}

if ! command -v "$debug_python" >/dev/null 2>&1; then
  lumaro_apt_install python3.11-dbg
fi
debug_python=$(command -v "$debug_python")
"$debug_python" -c 'import sys; assert hasattr(sys, "gettotalrefcount"), "not a debug build"'

site=$build/site
if ! PYTHONPATH=$site "$debug_python" -c 'import httpx, pytest' 2>/dev/null; then
  python3 -m pip install -q --no-compile --only-binary=:all: \
    --upgrade --target "$site" httpx pytest >/dev/null 2>&1
fi

# Python.h there is a link into the release headers' directory; given as a
# system include directory, it would pick up the release pyconfig.h (no
# Py_DEBUG).  Plain -I keeps the debug configuration.
lumaro_build_modules "$build/modules" "$debug_python" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_NO_SYSTEM_FROM_IMPORTED=ON
include=$("$debug_python" -c 'import sysconfig; print(sysconfig.get_paths()["include"])')
grep -q "^_Python_INCLUDE_DIR:INTERNAL=$include$" "$build/modules/CMakeCache.txt" || {
  echo "the modules were not built against $include" >&2
  exit 1
}
for so in "$build"/modules/*.so; do
  # Read the whole symbol list first: grep -q stopping early would end nm
  # with SIGPIPE, which pipefail reports as a failure.
  symbols=$(nm -D "$so")
  grep -q _Py_RefTotal <<<"$symbols" || {
    echo "$so was built without the debug build's reference counting" >&2
    exit 1
  }
done

root=$build/root
lumaro_stage_package "$build/modules" "$root"

cd tests
PYTHONPATH="$root:$site" LUMARO_TEST_NATIVE_DIR="$build/test-native" \
  "$debug_python" -m pytest -q -p no:cacheprovider test_leaks.py "$@"
