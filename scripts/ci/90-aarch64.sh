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
#   scripts/ci/90-aarch64.sh            the check
#   scripts/ci/90-aarch64.sh --chroots  only make the arm64 chroots (side by
#                                       side, on the emulated CPU of the
#                                       release build), which .ci/run does
#                                       from the start, beside other checks
set -euo pipefail
. "$(dirname "$0")/../release-lib.sh"
cd "$lumaro_top"
arch=aarch64
suite_version=3.15
mapfile -t chroots < <(release_targets | awk -v arch="$arch" '$1 == arch { print $3 }' | sort -u)

if [ "${1:-}" = --chroots ]; then
  started=$SECONDS
  pids=()
  for chroot in "${chroots[@]}"; do
    release_setup "$chroot" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  echo "== the arm64 chroots ${chroots[*]}: ready ($(lumaro_elapsed "$started"))"
  exit 0
elif [ $# -gt 0 ]; then
  sed -n '2,18p' "$0" >&2
  exit 2
fi

release_tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-aarch64.XXXXXX")
trap 'rm -rf "$release_tmp"' EXIT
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
    echo "   CPython $version ($env): $(lumaro_elapsed "$one")"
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
# pytest's last line once more, as the suites of the other checks show it.
tail -n 1 "$release_tmp/suite.log"
part "smoke runs" "smoke_time"
part "the suite (beside the smoke runs)" "SECONDS - mark"
[ "$smoke_status" -eq 0 ] || release_die "a smoke run failed"
[ "$suite_status" -eq 0 ] || release_die "the suite failed on CPython $suite_version (aarch64)"
echo "   times: $(printf '%s; ' "${timing[@]}")total $(lumaro_elapsed "$started")"
echo "== aarch64: ${#targets[@]} wheels built and checked, the suite on $suite_version and $((${#targets[@]} - 1)) smoke runs passed"
