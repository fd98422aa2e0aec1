#!/usr/bin/env bash
# Lint: clang-format and clang-tidy over the C++ sources of the frame and the
# modules (src/), ruff over the Python files. Configurations: .clang-format,
# .clang-tidy and [tool.ruff] in pyproject.toml. Fails on the first tool that
# finds something; fix formatting with `clang-format -i FILE` and
# `ruff format FILE`, and `ruff check --fix FILE` for the fixable findings.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib.sh
python=$(lumaro_python)

if ! command -v clang-format >/dev/null 2>&1 || ! command -v clang-tidy >/dev/null 2>&1; then
  lumaro_apt_install clang-format clang-tidy
fi
# ruff in an environment of its own, beside the build of the lint, at the
# release of the lock (the set "lint"): its formatting changes between
# releases, and every machine formats with this one.
tools=$lumaro_builds/lint/tools
lumaro_pinned_venv "$tools" "$python" "$(lumaro_pinned lint "$python")"
ruff_version=$("$tools/bin/ruff" --version | awk '{ print $2 }')

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp' 'src/*.c' 'src/*.h')
mapfile -t units < <(git ls-files 'src/*.cpp')

lumaro_step "clang-format ($(clang-format --version | grep -o 'version [0-9.]*')): ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

lumaro_step "clang-tidy: ${#units[@]} translation units"
# Configure only: that writes the compilation database clang-tidy reads.
cmake -S . -B "$lumaro_builds/lint" -DPython_EXECUTABLE="$python" >/dev/null
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p "$lumaro_builds/lint" 2>/dev/null

lumaro_step "ruff check, ruff format --check (ruff $ruff_version)"
"$tools/bin/ruff" check --quiet .
"$tools/bin/ruff" format --check --quiet .
echo "== lint: clean"
