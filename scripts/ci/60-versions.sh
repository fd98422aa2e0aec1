#!/usr/bin/env bash
# Every supported CPython beyond the main one (3.11, which `./run tests` at the
# top of .ci/run covers): for each, `pip wheel .` builds without a compiler
# warning (-Werror) and is tagged for that version, then the whole test suite
# runs as `./run tests` runs it, in a virtual environment of that version
# (.venv-3.12, ...).
#
#   scripts/ci/60-versions.sh [VERSION...]      default: 3.12 3.13 3.14 3.15
#
# An interpreter is found under pyenv (/root/.pyenv/versions/3.12.*), or on
# PATH as python3.12 and so on.  A version that is not there runs inside the
# chroot of scripts/chroot whose table row has it (3.14 and 3.15: sid-amd64;
# its virtual environments are .venv-sid-amd64-3.14, ...).  A version found
# nowhere fails the run with a message saying so.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(3.12 3.13 3.14 3.15)

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-versions.XXXXXX")
trap 'rm -rf "$work"' EXIT
lumaro_share_cmake

for version in "${versions[@]}"; do
  if ! python=$(lumaro_find_python "$version"); then
    if [ -z "${LUMARO_CHROOT:-}" ] && chroot=$(scripts/chroot find "python$version-dev"); then
      scripts/chroot run "$chroot" -- scripts/ci/60-versions.sh "$version"
      continue
    fi
    echo "error: no Python $version: looked for /root/.pyenv/versions/$version.*/bin/python$version" \
      "and python$version on PATH, and no chroot of scripts/chroot has it. Install it" \
      "(pyenv install $version) to run this check." >&2
    exit 1
  fi
  started=$SECONDS
  lumaro_step "Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"
  venv=.venv-${LUMARO_CHROOT:+$LUMARO_CHROOT-}$version

  # The wheel is built with the environment's pip (Debian's interpreters
  # come without one); ./run then uses the same environment.
  [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
  echo "   pip wheel . (warnings are errors)"
  "$venv/bin/python" -m pip wheel -q --no-deps -w "$work/dist-$version" \
    -Cbuild-dir="$work/build-$version" -Ccmake.define.CMAKE_CXX_FLAGS=-Werror .
  wheel=$(ls "$work/dist-$version"/lumaro_sdk-*.whl)
  echo "   $(basename "$wheel")"
  tag=cp${version/./}
  case "$(basename "$wheel")" in
    *-"$tag"-"$tag"-*) ;;
    *) echo "error: the wheel is not tagged for CPython $version" >&2; exit 1 ;;
  esac

  echo "   the test suite in $venv"
  PYTHON=$python LUMARO_VENV=$venv ./run tests
  echo "   Python $version: $(lumaro_elapsed "$started")"
done
