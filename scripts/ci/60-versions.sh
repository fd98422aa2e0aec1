#!/usr/bin/env bash
# Every supported CPython beyond the main one (3.11, which `./run tests` at the
# top of .ci/run covers): for 3.12 and 3.13, `pip wheel .` builds without a
# compiler warning (-Werror), then the whole test suite runs as `./run tests`
# runs it, in a virtual environment of that version (.venv-3.12, .venv-3.13).
#
#   scripts/ci/60-versions.sh [3.12] [3.13]
#
# The interpreters are found under pyenv (/root/.pyenv/versions/3.12.*), or
# on PATH as python3.12 / python3.13; a version that is not there fails the
# run with a message saying so.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13)

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-versions.XXXXXX")
trap 'rm -rf "$work"' EXIT
lumaro_share_cmake

for version in "${versions[@]}"; do
  if ! python=$(lumaro_find_python "$version"); then
    echo "error: no Python $version: looked for /root/.pyenv/versions/$version.*/bin/python$version" \
      "and python$version on PATH. It is part of the machine image; install it there" \
      "(pyenv install $version) to run this check." >&2
    exit 1
  fi
  started=$SECONDS
  lumaro_step "Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"

  echo "   pip wheel . (warnings are errors)"
  "$python" -m pip wheel -q --no-deps -w "$work/dist-$version" \
    -Cbuild-dir="$work/build-$version" -Ccmake.define.CMAKE_CXX_FLAGS=-Werror .
  wheel=$(ls "$work/dist-$version"/lumaro_sdk-*.whl)
  echo "   $(basename "$wheel")"
  tag=cp${version/./}
  case "$(basename "$wheel")" in
    *-"$tag"-"$tag"-*) ;;
    *) echo "error: the wheel is not tagged for CPython $version" >&2; exit 1 ;;
  esac

  echo "   the test suite in .venv-$version"
  PYTHON=$python LUMARO_VENV=.venv-$version ./run tests
  echo "   Python $version: $(lumaro_elapsed "$started")"
done
