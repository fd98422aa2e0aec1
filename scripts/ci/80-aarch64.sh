#!/usr/bin/env bash
# Linux aarch64, under emulation (qemu-user in the arm64 chroots):
# `scripts/release --arch aarch64` makes a wheel for each CPython that Debian
# has for arm64 (3.11 in bookworm-arm64; 3.13, 3.14, 3.15 in sid-arm64) and
# runs `twine check --strict`; each wheel has the files and metadata of the
# packaging check, and `auditwheel show` in sid-arm64 finds it consistent
# with manylinux_2_17_aarch64, its modules needing the C library only. Then,
# side by side: the project's whole test suite on 3.15, against that very
# wheel installed with the test dependencies, run from the sdist's tests;
# and each other wheel in a fresh virtual environment of its interpreter for
# the packaging check's smoke test.
#
#   scripts/ci/80-aarch64.sh           run it (or, after --start, wait for that
#                                      run and report it)
#   scripts/ci/80-aarch64.sh --start   run it in the background, logging to
#                                      build/ci-aarch64/log, and return at once
#
# Emulation is slow, so CI starts this early (scripts/ci/05-aarch64-start.sh)
# and it runs beside the host's checks; its place in the numbered order only
# collects the result.
set -euo pipefail
. "$(dirname "$0")/../release-lib.sh"
cd "$lumaro_top"
arch=aarch64
state=$lumaro_top/build/ci-aarch64
suite_version=3.15

case "${1:-}" in
  --start)
    if [ -f "$state/pid" ] && [ ! -f "$state/status" ] && kill -0 "$(cat "$state/pid")" 2>/dev/null; then
      echo "   the aarch64 checks are running in the background already (pid $(cat "$state/pid"))"
      exit 0
    fi
    rm -rf "$state"
    mkdir -p "$state"
    setsid bash "$lumaro_top/scripts/ci/80-aarch64.sh" --run >"$state/log" 2>&1 </dev/null &
    echo $! >"$state/pid"
    echo "   aarch64 checks started in the background (pid $!, log $state/log)"
    exit 0
    ;;
  --run) ;;  # the background run: its status is the last thing it writes
  "")
    if [ -f "$state/pid" ]; then
      # Collect the background run.
      pid=$(cat "$state/pid")
      echo "   waiting for the aarch64 checks started in the background (pid $pid)"
      waited=$SECONDS
      while [ ! -f "$state/status" ]; do
        if ! kill -0 "$pid" 2>/dev/null && [ ! -f "$state/status" ]; then
          cat "$state/log"
          release_die "the background aarch64 run (pid $pid) ended without a status"
        fi
        sleep 2
      done
      cat "$state/log"
      status=$(cat "$state/status")
      echo "   (waited $(lumaro_elapsed "$waited") for it)"
      rm -rf "$state"
      exit "$status"
    fi
    ;;
  *)
    sed -n '2,20p' "$0" >&2
    exit 2
    ;;
esac

mode=${1:-}
release_tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-aarch64.XXXXXX")
trap 'status=$?; rm -rf "$release_tmp"; [ "$mode" != --run ] || echo "$status" >"$state/status"' EXIT
dist=$release_tmp/dist
started=$SECONDS
timing=()
part() { timing+=("$1: $(($2)) s"); }

lumaro_step "scripts/release --arch $arch"
scripts/release --arch "$arch" --out "$dist" | sed 's/^/   /'
part "wheels and sdist built" "SECONDS - started"

mapfile -t targets < <(release_targets | awk -v arch="$arch" '$1 == arch')
mark=$SECONDS
release_prepare_tools "$arch"

lumaro_step "the wheels' files, auditwheel show (in $(release_auditwheel_env "$arch"))"
for target in "${targets[@]}"; do
  read -r _ version _ <<<"$target"
  release_check_wheel "$arch" "$(release_wheel "$dist" "$arch" "$version")"
done
part "wheel checks" "SECONDS - mark"

# The suite: the sdist's tests against the installed 3.15 wheel.
suite() {
  local env wheel venv src
  env=$(release_targets | awk -v arch="$arch" -v v="$suite_version" '$1 == arch && $2 == v {print $3}')
  wheel=$(release_wheel "$dist" "$arch" "$suite_version")
  venv=$release_tmp/suite-venv
  src=$release_tmp/suite-src
  mkdir -p "$src"
  tar -xzf "$dist"/lumaro_sdk-*.tar.gz -C "$src" --strip-components=1
  release_run "$env" "
    started=\$SECONDS
    '/usr/bin/python$suite_version' -m venv '$venv'
    '$venv/bin/python' -m pip install -q --no-compile '$wheel[test]'
    echo \"   $(basename "$wheel") with the test dependencies installed: \$((SECONDS - started)) s\"
    cd '$src/tests' && '$venv/bin/python' -m pytest -q -p no:cacheprovider"
}

# The smoke runs: every other wheel, one after the other.
smokes() {
  local target version env
  for target in "${targets[@]}"; do
    read -r _ version env <<<"$target"
    [ "$version" != "$suite_version" ] || continue
    local one=$SECONDS
    release_smoke "$arch" "$version" "$env" "$(release_wheel "$dist" "$arch" "$version")"
    echo "   CPython $version ($env): $((SECONDS - one)) s"
  done
}

lumaro_step "side by side: the whole suite on CPython $suite_version, smoke runs of the other wheels"
mark=$SECONDS
suite >"$release_tmp/suite.log" 2>&1 &
suite_pid=$!
smoke_status=0
smokes || smoke_status=$?
smoke_time=$((SECONDS - mark))
suite_status=0
wait "$suite_pid" || suite_status=$?
lumaro_step "the suite on CPython $suite_version (aarch64)"
sed 's/^/   /' "$release_tmp/suite.log"
part "smoke runs" "smoke_time"
part "the suite (beside the smoke runs)" "SECONDS - mark"
[ "$smoke_status" -eq 0 ] || release_die "a smoke run failed"
[ "$suite_status" -eq 0 ] || release_die "the suite failed on CPython $suite_version (aarch64)"
echo "   times: $(printf '%s; ' "${timing[@]}")total $((SECONDS - started)) s"
echo "== aarch64: ${#targets[@]} wheels built and checked, the suite on $suite_version and $((${#targets[@]} - 1)) smoke runs passed"
