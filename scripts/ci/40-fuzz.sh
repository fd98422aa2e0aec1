#!/usr/bin/env bash
# About a minute of fuzzing the endpoint functions, ending under the sanitizer build.
set -euo pipefail
cd "$(dirname "$0")/../.."
exec scripts/fuzz "${LUMARO_FUZZ_SECONDS:-60}"
