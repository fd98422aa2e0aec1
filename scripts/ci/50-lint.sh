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
# Formatting output changes between ruff releases: every machine uses this one.
ruff_version=0.17.8

if ! command -v clang-format >/dev/null 2>&1 || ! command -v clang-tidy >/dev/null 2>&1; then
  lumaro_apt_install clang-format clang-tidy
fi
if [ "$("$python" -m ruff --version 2>/dev/null)" != "ruff $ruff_version" ]; then
  "$python" -m pip install -q "ruff==$ruff_version"
fi

mapfile -t sources < <(git ls-files 'src/*.cpp' 'src/*.hpp')
mapfile -t units < <(git ls-files 'src/*.cpp')

lumaro_step "clang-format ($(clang-format --version | grep -o 'version [0-9.]*')): ${#sources[@]} files"
clang-format --dry-run -Werror "${sources[@]}"

lumaro_step "clang-tidy: ${#units[@]} translation units"
# Configure only: that writes the compilation database clang-tidy reads.
cmake -S . -B build/lint -DPython_EXECUTABLE="$python" >/dev/null
ln -sf lint/compile_commands.json build/compile_commands.json
printf '%s\n' "${units[@]}" | xargs -P "$(nproc)" -n 1 clang-tidy --quiet -p build 2>/dev/null

lumaro_step "ruff check, ruff format --check (ruff $ruff_version)"
"$python" -m ruff check --quiet .
"$python" -m ruff format --check --quiet .
echo "== lint: clean"
