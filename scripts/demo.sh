#!/usr/bin/env bash
# Builds the libraries and runs the demo program on a fresh history system
# in a new temporary directory (kept for inspection; its path is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build -DZEL_WERROR=ON >/dev/null
cmake --build build -j "$jobs" --target zeldemo
dir=$(mktemp -d "${TMPDIR:-/tmp}/zeldemo-XXXXXX")
exec build/tools/zeldemo "$dir" "$@"
