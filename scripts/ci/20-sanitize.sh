#!/usr/bin/env bash
# The whole test suite against the AddressSanitizer + UBSan build.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/sanitize
