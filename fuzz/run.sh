#!/usr/bin/env bash
# Builds the fuzz targets with clang in BUILD_DIR and runs each for SECONDS,
# starting from its committed seeds (fuzz/corpus/<target>/). Exits nonzero
# when a target crashes or fails to build; a crashing input is left in
# BUILD_DIR as TARGET-crash-*. New inputs go to BUILD_DIR/corpus/<target>/.
#
#   fuzz/run.sh build-fuzz 20            (from the tree root)
#   fuzz/run.sh --seeds build-fuzz       remakes fuzz/corpus/ with the
#                                        system's own writers
set -euo pipefail

usage="usage: fuzz/run.sh BUILD_DIR SECONDS | fuzz/run.sh --seeds BUILD_DIR"
seeds_only=0
if [ "${1:-}" = "--seeds" ]; then
  seeds_only=1
  shift
fi
dir=${1:?$usage}
if [ $seeds_only = 0 ]; then
  seconds=${2:?$usage}
fi
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(fuzz_key_search fuzz_event_header fuzz_pointshare_file fuzz_engine fuzz_config
         fuzz_map_file fuzz_queue_reload fuzz_queue_consumer fuzz_filer_resume fuzz_shm_view
         fuzz_share_table fuzz_scan fuzz_cache_file)

# Options beyond the common ones. The targets whose inputs are lists of
# flips or patches on a fixed structure run with length control off, so
# that long lists are tried from the start; the queue images are large.
declare -A extra=(
  [fuzz_engine]="-len_control=0"
  [fuzz_filer_resume]="-len_control=0"
  [fuzz_scan]="-len_control=0"
  [fuzz_shm_view]="-len_control=0 -use_value_profile=1"
  [fuzz_queue_reload]="-max_len=65536"
  [fuzz_queue_consumer]="-max_len=65536"
)

CC=clang CXX=clang++ cmake -S "$root" -B "$dir" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF -DZEL_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null
dir=$(cd "$dir" && pwd)

if [ $seeds_only = 1 ]; then
  cmake --build "$dir" -j "$(nproc)" --target fuzz_seeds
  rm -rf "$root/fuzz/corpus"
  "$dir/fuzz/fuzz_seeds" "$root/fuzz/corpus"
  echo "fuzz: seeds written to fuzz/corpus/"
  exit 0
fi

cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="$dir/corpus/$t"
  seeds="$root/fuzz/corpus/$t"
  mkdir -p "$corpus"
  echo "== $t for ${seconds}s"
  # shellcheck disable=SC2086
  "$dir/fuzz/$t" -max_total_time="$seconds" -max_len=16384 -timeout=10 ${extra[$t]:-} \
    -artifact_prefix="$dir/$t-" -print_final_stats=1 "$corpus" $([ -d "$seeds" ] && echo "$seeds")
done
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a crash"
