#!/usr/bin/env bash
# Release check, Linux x86_64: `scripts/release --arch x86_64` makes the sdist
# and a wheel for each of CPython 3.11 to 3.15 and runs `twine check --strict`
# on each artifact; each wheel has the files and metadata of the packaging
# check, and `auditwheel show` finds it consistent with manylinux_2_17_x86_64,
# its modules needing the C library only; and each wheel installs into a
# fresh virtual environment of its own interpreter (3.11 to 3.13 here, 3.14
# and 3.15 in the sid-amd64 chroot) for the packaging check's smoke test.
set -euo pipefail
. "$(dirname "$0")/../release-lib.sh"
cd "$lumaro_top"
arch=x86_64

release_tmp=$(mktemp -d "${TMPDIR:-/tmp}/lumaro-release-check.XXXXXX")
trap 'rm -rf "$release_tmp"' EXIT
dist=$release_tmp/dist
started=$SECONDS

lumaro_step "scripts/release --arch $arch"
scripts/release --arch "$arch" --out "$dist" | sed 's/^/   /'
built=$SECONDS
mapfile -t targets < <(release_targets | awk -v arch="$arch" '$1 == arch')
release_prepare_tools "$arch"


lumaro_step "the wheels' files, auditwheel show"
for target in "${targets[@]}"; do
  read -r _ version _ <<<"$target"
  release_check_wheel "$arch" "$(release_wheel "$dist" "$arch" "$version")"
done

lumaro_step "each wheel in a fresh virtual environment of its interpreter"
for target in "${targets[@]}"; do
  read -r _ version env <<<"$target"
  one=$SECONDS
  release_smoke "$arch" "$version" "$env" "$(release_wheel "$dist" "$arch" "$version")"
  echo "   CPython $version ($env): $(lumaro_elapsed "$one")"
done
echo "== release ($arch): ${#targets[@]} wheels and the sdist built ($((built - started)) s)," \
  "checked and smoke-tested ($((SECONDS - built)) s)"
