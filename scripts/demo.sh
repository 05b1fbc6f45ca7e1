#!/usr/bin/env bash
# The main job on a fresh history system in a new temporary directory (kept
# for inspection), from the sample configuration of examples/:
#   1. zelhist start: the shared memory, the file sets, one archiving
#      process (zelarchd) per repository;
#   2. a small producer puts values of three points with zel_put_value
#      (zeldemo put), and they are read back through the queries (zeldemo
#      query);
#   3. zelhist stop, zelhist start again: the same queries give the same
#      answers; more values go on top of them;
#   4. a machine crash (zeldemo crash: the archiving processes killed, the
#      shared memory removed without any save), zelhist start again, which
#      repairs and mounts the file sets: every value is back;
#   5. zelhist stop.
# The build's output goes to build/demo-build.log; on a failure its end is
# shown. Options are passed to zelhist start (for example --flush-interval MS).
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
log=build/demo-build.log
echo "Building the demo (output in $log) ..."
if ! { scripts/setup.sh &&
       cmake -S . -B build -DZEL_WERROR=ON &&
       cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target zelhist zelarchd zeldemo; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "demo: the build failed; the whole output is in $log" >&2
  exit 1
fi
bin=build/tools
dir=$(mktemp -d "${TMPDIR:-/tmp}/zeldemo-XXXXXX")
cp examples/config.dat examples/tune.dat "$dir/"
trap '"$bin/zelhist" stop "$dir" >/dev/null 2>&1 || true' ERR

step() { printf '\n==== %s\n$ %s\n' "$1" "${*:2}"; "${@:2}"; }

echo
echo "A history system in $dir, from the sample configuration (two repositories,"
echo "PLANT and LAB). Times are local time; values are floats. A value's status is"
echo "shown in words: good (0), doubtful (2), no event (-7: nothing stored at that"
echo "time), no data (-1: before the history begins)."
step "1. Start the system" "$bin/zelhist" start "$@" "$dir"
step "2. Put values of three points with zel_put_value" "$bin/zeldemo" put "$dir"
step "   and read them back" "$bin/zeldemo" query "$dir"
step "3. Stop the system: the archiving processes close their file sets cleanly" "$bin/zelhist" stop "$dir"
step "   and start it again: the file sets are mounted, the point cache reloaded" "$bin/zelhist" start "$@" "$dir"
step "   the same queries, the same answers" "$bin/zeldemo" query "$dir"
step "   ten more minutes of values" "$bin/zeldemo" put --from 180 --minutes 10 "$dir"
step "   the newest values now" "$bin/zeldemo" query "$dir"
step "4. A machine crash: the archiving processes and the shared memory lost" "$bin/zeldemo" crash "$dir"
step "   start again: repair-and-mount brings the file sets back" "$bin/zelhist" start "$@" "$dir"
step "   every value is back" "$bin/zeldemo" query "$dir"
step "5. Stop the system" "$bin/zelhist" stop "$dir"
echo
echo "The system's files are in $dir (the archiving processes' logs in $dir/log)."
