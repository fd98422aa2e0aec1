#!/usr/bin/env bash
# Packaging check: the wheel that `pip wheel .` builds installs into a fresh
# virtual environment and works there (imports, one request per module
# against the local stand-in service, the tour, the type stubs); the sdist
# that `python -m build --sdist` makes builds again, here with the lenient
# build option, and that build accepts subclasses of str.
#
# Each build is made once, in an isolated build environment (so the build
# requirements of pyproject.toml are tested too), by the lock's pip and with
# the lock's build requirements; what the fresh environment installs besides
# the wheel is pinned by the lock too (the sets "test" and "release").  pip's
# cache is reused.  The checks of the wheel and the smoke test are
# scripts/package/*.py.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
python=$(lumaro_python)
checks=$lumaro_top/scripts/package
pinned=$(lumaro_pinned test "$python")
pins=$(lumaro_pinned_part "$pinned" pins)

work=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-package.XXXXXX")
lumaro_on_exit "rm -rf '$work'"
dist=$work/dist
lumaro_share_cmake "$python"

# The fresh environment, with the lock's pip, which also makes the builds.
"$python" -m venv "$work/venv"
venv_python=$work/venv/bin/python
"$venv_python" -m pip install -q --require-hashes --no-deps -r "$(lumaro_pinned_part "$pinned" only pip)"

lumaro_step "pip wheel ."
"$venv_python" -m pip wheel -q --no-deps -w "$dist" --build-constraint "$pins" -Cbuild-dir="$work/build-wheel" .
wheel=$(ls "$dist"/lumaro_sdk-*.whl)
echo "   $(basename "$wheel")"

lumaro_step "the wheel's contents and metadata"
"$python" "$checks/check_wheel.py" "$wheel"

lumaro_step "install into a fresh virtual environment"
"$venv_python" -m pip install -q -c "$pins" "$wheel"

# The smoke test; its argument names the build (strict or lenient). It runs
# outside the source tree, so that nothing is imported from there.
smoke() { (cd "$work" && "$venv_python" "$checks/smoke.py" "$1"); }

lumaro_step "smoke test in the virtual environment"
smoke strict

lumaro_step "the tour in the virtual environment"
(cd "$work" && lumaro_quietly "$work/tour.log" "$venv_python" -m lumaro_sdk.tour)
tail -n 1 "$work/tour.log" | sed 's/^/   /'

lumaro_step "python -m build --sdist"
"$venv_python" -m pip install -q -c "$(lumaro_pinned_part "$(lumaro_pinned release "$python")" pins)" build
# build installs the build requirements with pip, which takes the constraints from there.
PIP_CONSTRAINT=$pins lumaro_quietly "$work/sdist.log" "$venv_python" -m build --sdist --outdir "$dist" .
sdist=$(ls "$dist"/lumaro_sdk-*.tar.gz)
echo "   $(basename "$sdist"): $(tar -tzf "$sdist" | wc -l) files"

lumaro_step "the sdist builds again (with LUMARO_STRICT_ANNOTATION_TYPING=OFF)"
"$venv_python" -m pip wheel -q --no-deps -w "$work/dist-sdist" --build-constraint "$pins" -Cbuild-dir="$work/build-sdist" \
  -Ccmake.define.LUMARO_STRICT_ANNOTATION_TYPING=OFF "$sdist"
sdist_wheel=$(ls "$work"/dist-sdist/lumaro_sdk-*.whl)
"$python" "$checks/check_wheel.py" "$sdist_wheel" --same-as "$wheel"
"$venv_python" -m pip install -q --no-deps --force-reinstall "$sdist_wheel"
smoke lenient
echo "== packaging: wheel, fresh environment, tour, sdist and lenient build all passed"
