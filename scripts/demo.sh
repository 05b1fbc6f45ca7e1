#!/usr/bin/env bash
# The main job, done with zelhist, the administration tool, on a fresh
# history system in a new temporary directory (kept for inspection):
#   1. zelhist init (the sample configuration: repositories PLANT and LAB)
#      and zelhist start (the shared memory, the file sets, one archiving
#      process, zelarchd, per repository);
#   2. a generated day of values of points 5 and 6, one a minute, written to
#      a CSV file and put with zelhist put --csv;
#   3. zelhist status, history, stats, and a trend chart of the day to a PNG;
#   4. zelhist stop and start: every value kept, the same statistics;
#   5. a machine crash (zeldemo crash: the archiving processes killed, the
#      shared memory removed without any save) and zelhist start, whose
#      repair-and-mount brings every value back;
#   6. zelhist shift, then zelhist check of the file set just closed, with
#      its report, and its summary;
#   7. zelhist stop.
# The build's output goes to build/demo-build.log; on a failure its end is
# shown. Options are passed to zelhist start (for example --flush-interval MS).
set -Eeuo pipefail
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
export VRAX_REPOSITORY_DAT=$dir
hist() { "$bin/zelhist" "$@"; }
trap 'hist stop "$dir" >/dev/null 2>&1 || true' ERR

step() { printf '\n==== %s\n$ zelhist %s\n' "$1" "${*:2}"; hist "${@:2}"; }
say() { printf '%s\n' "$@"; }

# Waits until PLANT's archiving process has taken every queued value.
filed() {
  local i queued
  for i in $(seq 1 300); do
    queued=$(hist status --json | grep -m1 '"queued_bytes"' | tr -dc '0-9')
    [ "$queued" = 0 ] && return 0
    sleep 0.1
  done
  echo "demo: the archiving process has not taken the queue within 30 s" >&2
  return 1
}

# The day: the 24 hours up to the last whole minute.
end=$(( $(date +%s) / 60 * 60 ))
start=$(( end - 86400 ))
range=(--from "@$start" --to "@$end")

echo
say "A history system in $dir, from the sample configuration (repositories" \
    "PLANT and LAB). Times are local time. Statuses: 0 good, 2 doubtful."
step "1. Write the configuration of a new system" init "$dir"
step "   and start it" start "$@" "$dir"

# A float type for the values, found in the map table or added to it.
type=$(hist types --add float --csv | tr -d '\r' | awk -F, 'NR == 2 { print $1 }')
# Point 5: a daily curve with a ripple, doubtful (status 2) for 20 minutes
# 13 hours into the day; point 6: a slow ramp with a step halfway.
awk -v start="$start" 'BEGIN {
  print "point,time,value,status"
  for (i = 0; i < 1440; i++) {
    t = start + 60 * i
    printf "5,@%d,%.3f,%d\n", t, 50 + 20 * sin(6.283185 * i / 1440) + 3 * sin(i / 7), (i >= 780 && i < 800) ? 2 : 0
    printf "6,@%d,%.1f,0\n", t, i / 10 + (i >= 720 ? 40 : 0)
  }
}' >"$dir/day.csv"
say "" "A day of values of points 5 and 6, one a minute: $dir/day.csv (type $type, float)."
step "2. Put them into the queue of PLANT's archiving process" put --csv "$dir/day.csv" --type "$type"
filed

step "3. The system now" status
# (The queries find the point's type in the point cache or, after a crash,
# in its newest stored record.)
step "   the first ten minutes of point 5" history 5 --from "@$start" --to "@$(( start + 540 ))"
step "   point 5 per three hours, time-weighted" stats 5 "${range[@]}" --every 3h --time-weighted
step "   a trend chart of the day, with the hourly lowest to highest as bands" \
  plot 5 "${range[@]}" --every 1h -o "$dir/day.png"

# The same answers after a stop and start, and after a crash and start.
hist stats 5 "${range[@]}" --every 3h --csv >"$dir/stats-before.csv"
same() {
  hist stats 5 "${range[@]}" --every 3h --csv >"$dir/stats-now.csv"
  if ! cmp -s "$dir/stats-before.csv" "$dir/stats-now.csv"; then
    echo "demo: the statistics changed ($dir/stats-before.csv, $dir/stats-now.csv)" >&2
    return 1
  fi
  local stored=$(( $(hist history 5 "${range[@]}" --csv | wc -l) - 1 ))
  say "   the same statistics of point 5 as before, and its $stored stored values of the day (1440 were put)"
}
step "4. Stop the system: the archiving processes close their file sets cleanly" stop "$dir"
step "   and start it again: the file sets are mounted, the point cache reloaded" start "$@" "$dir"
same
printf '\n==== 5. A machine crash: the archiving processes and the shared memory lost\n$ zeldemo crash %s\n' "$dir"
"$bin/zeldemo" crash "$dir"
step "   start again: repair-and-mount brings the file sets back" start "$@" "$dir"
same

step "6. Continue in the next file set" shift PLANT
step "   check the file set just closed: its key file rebuilt, its records checked" check PLANT 1 -o
step "   and its summary" summary PLANT 1 --top 2
same
step "7. Stop the system" stop "$dir"
echo
say "The system's files are in $dir: the values in day.csv, the chart in day.png," \
    "the archiving processes' logs in log/."
