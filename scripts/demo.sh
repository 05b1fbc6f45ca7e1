#!/usr/bin/env bash
# Builds the libraries and runs the demo program on a fresh history system
# in a new temporary directory (kept for inspection). The build's output
# goes to build/demo-build.log; on a failure its end is shown.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/demo-build.log
echo "Building the demo (output in $log) ..."
if ! { scripts/setup.sh &&
       cmake -S . -B build -DZEL_WERROR=ON &&
       cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target zeldemo; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "demo: the build failed; the whole output is in $log" >&2
  exit 1
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/zeldemo-XXXXXX")
echo
exec build/tools/zeldemo "$@" "$dir"
