#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR and runs each for SECONDS.
# Exits nonzero when a target crashes or fails to build; a crashing input is
# left in BUILD_DIR as TARGET-crash-*. The corpus grows in BUILD_DIR/corpus/.
#
#   fuzz/run.sh build-fuzz 20     (from the tree root)
set -euo pipefail

usage="usage: fuzz/run.sh BUILD_DIR SECONDS"
dir=${1:?$usage}
seconds=${2:?$usage}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(fuzz_key_search fuzz_event_header fuzz_pointshare_file fuzz_engine)

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF -DZEL_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

dir=$(cd "$dir" && pwd)
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t for ${seconds}s"
  "$dir/fuzz/$t" -max_total_time="$seconds" -max_len=16384 -timeout=10 \
    -artifact_prefix="$dir/$t-" -print_final_stats=1 "$corpus"
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash"
