#!/usr/bin/env bash
# Builds the benchmark in release mode and runs it (pass --quick for a short
# run). Results: docs/performance.md explains them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$jobs" --target zelbench
exec build-release/bench/zelbench "$@"
