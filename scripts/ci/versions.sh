#!/usr/bin/env bash
# Every supported CPython beyond the main one (3.11, which `./run tests` at the
# top of .ci/run covers): for each, `pip wheel .` builds without a compiler
# warning (-Werror) and is tagged for that version, then the whole test suite
# runs as `./run tests` runs it, in a virtual environment of that version
# (.venv-3.12, ...), both with the lock's releases for that version.
#
#   scripts/ci/versions.sh [VERSION...]      default: 3.12 3.13 3.14 3.15
#
# Each version runs where the table of interpreters in scripts/lib.sh says it
# lives: 3.12 and 3.13 on this machine (pyenv), 3.14 and 3.15 inside the
# sid-amd64 chroot of scripts/chroot (its virtual environments are
# .venv-sid-amd64-3.14, ...).  A version found nowhere fails the run with a
# message saying so.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh

lumaro_each_version "$0" "3.12 3.13 3.14 3.15" "$@"
version=$1
lumaro_as_python "$version" "$0" "$version"

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-versions.XXXXXX")
lumaro_on_exit "rm -rf '$work'"
lumaro_share_cmake
started=$SECONDS
lumaro_step "Python $version: $python ($("$python" -c 'import platform; print(platform.python_version())'))"
venv=.venv-${LUMARO_CHROOT:+$LUMARO_CHROOT-}$version

# The wheel is built by the lock's pip in an environment of its own (Debian's
# interpreters come without one), its isolated build environment with the
# lock's build requirements.
pinned=$(lumaro_pinned test "$python")
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q --require-hashes --no-deps -r "$(lumaro_pinned_part "$pinned" only pip)"
echo "   pip wheel . (warnings are errors)"
"$work/venv/bin/python" -m pip wheel -q --no-deps -w "$work/dist" --build-constraint "$(lumaro_pinned_part "$pinned" pins)" \
  -Cbuild-dir="$work/build" -Ccmake.define.CMAKE_CXX_FLAGS=-Werror .
wheel=$(ls "$work/dist"/lumaro_sdk-*.whl)
echo "   $(basename "$wheel")"
tag=cp${version/./}
case "$(basename "$wheel")" in
  *-"$tag"-"$tag"-*) ;;
  *) die "the wheel is not tagged for CPython $version" ;;
esac

echo "   the test suite in $venv"
PYTHON=$python LUMARO_VENV=$venv ./run tests
echo "   Python $version: $(lumaro_elapsed "$started")"
