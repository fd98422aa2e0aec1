#!/usr/bin/env bash
# Release check, Linux x86_64: `scripts/release --arch x86_64` makes the sdist
# and a wheel for each of CPython 3.11 to 3.15; `twine check --strict` passes
# every artifact; `auditwheel show` finds each wheel consistent with
# manylinux_2_17_x86_64, its modules needing the C library only; and each
# wheel installs into a fresh virtual environment of its own interpreter
# (3.11 to 3.13 here, 3.14 and 3.15 in the sid-amd64 chroot) for a smoke run:
# imports, installed files and tags, one request per module against the local
# stand-in service, a traceback entry of a module.
set -euo pipefail
# shellcheck source=scripts/release-lib.sh
source "$(dirname "$0")/../release-lib.sh"
cd "$release_root"
arch=x86_64

mkdir -p "$release_cache"
release_tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-release-check.XXXXXX")
trap 'release_unmount_all; rm -rf "$release_tmp"' EXIT
dist=$release_tmp/dist
started=$SECONDS

echo "-- scripts/release --arch $arch"
scripts/release --arch "$arch" --out "$dist" | sed 's/^/   /'
mark=$SECONDS

mapfile -t targets < <(release_targets | awk -v arch="$arch" '$1 == arch')
for env in $(printf '%s\n' "${targets[@]}" | awk '{print $3}' | sort -u) "$(release_auditwheel_env "$arch")"; do
  release_mount "$env" "$release_tmp" "$release_cache"
done
release_prepare_tools "$arch"

echo "-- twine check --strict"
(cd "$dist" && "$release_tools_host/twine" --no-color check --strict ./*) | sed 's/^/   /'

echo "-- auditwheel show"
for target in "${targets[@]}"; do
  read -r _ version _ <<<"$target"
  release_check_wheel "$arch" "$(ls "$dist"/lumaro_sdk-*-cp${version/./}-*.whl)"
done

echo "-- each wheel in a fresh virtual environment of its interpreter"
for target in "${targets[@]}"; do
  read -r _ version env <<<"$target"
  release_smoke "$arch" "$version" "$env" "$(ls "$dist"/lumaro_sdk-*-cp${version/./}-*.whl)"
done
echo "== release ($arch): ${#targets[@]} wheels and the sdist built ($((mark - started)) s), checked and smoke-tested ($((SECONDS - mark)) s)"
