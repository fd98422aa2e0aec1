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
export PIP_DISABLE_PIP_VERSION_CHECK=1

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13)

# The interpreter of one MAJOR.MINOR version, or nothing.
find_python() {
  local version=$1 candidate
  for candidate in $(ls -d "${PYENV_ROOT:-/root/.pyenv}"/versions/"$version".*/bin/python"$version" 2>/dev/null | sort -V -r); do
    if "$candidate" -c 'import sys' >/dev/null 2>&1; then
      echo "$candidate"
      return
    fi
  done
  # On PATH; a pyenv shim for a version that is not selected does not run.
  if candidate=$(command -v "python$version") && "$candidate" -c 'import sys' >/dev/null 2>&1; then
    echo "$candidate"
  fi
}

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-versions.XXXXXX")
trap 'rm -rf "$work"' EXIT

# A CMake that the isolated build environments can use, so that they do not
# each install one of their own.
if cmake_bin=$(command -v cmake); then
  export CMAKE_EXECUTABLE=$cmake_bin
fi

for version in "${versions[@]}"; do
  python=$(find_python "$version")
  if [ -z "$python" ]; then
    echo "error: no Python $version: looked for /root/.pyenv/versions/$version.*/bin/python$version" \
      "and python$version on PATH. It is part of the machine image; install it there" \
      "(pyenv install $version) to run this check." >&2
    exit 1
  fi
  started=$SECONDS
  echo "-- Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"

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
  echo "   Python $version: $((SECONDS - started)) s"
done
