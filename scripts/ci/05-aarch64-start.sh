#!/usr/bin/env bash
# Starts the aarch64 checks (scripts/ci/80-aarch64.sh) in the background:
# under emulation they take longer than any other check, so they run beside
# the host's checks from here on, and 80-aarch64.sh collects their result.
set -euo pipefail
exec bash "$(dirname "$0")/80-aarch64.sh" --start
