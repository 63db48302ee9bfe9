#!/usr/bin/env bash
# Goal 4: start-up of `belmo --headless` with a large history against start-up
# with empty databases. Both data folders have the business open in their
# settings (a till switched to it once); the large one then gets 1,000,000
# archived sales (two lines each, a row of totals per business day) in
# sales.sqlite and 100,000 queued sale uploads in the outbox, written by
# bench_footprint_seed through the application's own schema passes.
#
# A run is the time from the spawn to the console line "Aplicación iniciada
# correctamente" (bench_footprint_probe); the till is then told to end (its
# input closed). One warm-up run of each is not counted, then the runs
# alternate empty / large. Both point at a development backend on loopback
# and have no session, so nothing is uploaded between runs. The CPU ratio:
# the till's user + system time (every thread) when the line came, large
# against empty, medians of the same runs (from the process's CPU-time
# clock, to the nanosecond).
#
#   BELMO_BENCH_BUILD           the Release build folder (set by scripts/bench)
#   BELMO_BENCH_STARTUP_RUNS    runs of each (default 7)
#   BELMO_BENCH_STARTUP_SALES   archived sales (default 1000000)
#   BELMO_BENCH_STARTUP_OUTBOX  outbox rows (default 100000)
set -euo pipefail
name=4-startup
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"

runs=${BELMO_BENCH_STARTUP_RUNS:-7}
sales=${BELMO_BENCH_STARTUP_SALES:-1000000}
outbox=${BELMO_BENCH_STARTUP_OUTBOX:-100000}
business=bench-startup
footprint_check_build belmo backend seed probe
footprint_start
footprint_start_backend "$business"

empty="$work/empty"
large="$work/large"
footprint_open_business "$empty" "$business"
footprint_open_business "$large" "$business"
echo "$name: seeding $sales archived sales and $outbox outbox rows" >&2
"$seed_exe" "$(footprint_business_dir "$large" "$business")" --sales "$sales" --outbox "$outbox" >&2
du -sh "$(footprint_business_dir "$large" "$business")" | sed "s|^|$name: large data set |" >&2

# Prints "WALL_MS CPU_MS" of one start-up.
startup_ms() {
  XDG_DATA_HOME="$1" "$probe_exe" startup --log "$work/console.log" -- "$belmo_exe" --headless |
    awk '$1 == "startup_ms" { w = $2 } $1 == "startup_cpu_ms" { c = $2 } END { if (w != "") print w, c }'
}

startup_ms "$empty" > /dev/null
startup_ms "$large" > /dev/null
: > "$work/empty.ms"
: > "$work/large.ms"
: > "$work/empty.cpu"
: > "$work/large.cpu"
for i in $(seq "$runs"); do
  e=$(startup_ms "$empty") || true
  l=$(startup_ms "$large") || true
  [ -n "$e" ] && [ -n "$l" ] || { echo "$name: a run did not reach the line" >&2; tail -20 "$work/console.log" >&2; exit 1; }
  read -r e ec <<< "$e"
  read -r l lc <<< "$l"
  echo "$e" >> "$work/empty.ms"
  echo "$l" >> "$work/large.ms"
  echo "$ec" >> "$work/empty.cpu"
  echo "$lc" >> "$work/large.cpu"
  echo "$name: run $i: empty $e ms, large $l ms (CPU empty $ec ms, large $lc ms)" >&2
done

read -r e_med e_min e_max < <(footprint_stats < "$work/empty.ms")
read -r l_med l_min l_max < <(footprint_stats < "$work/large.ms")
echo "$name: empty median $e_med ms (min $e_min, max $e_max); large median $l_med ms (min $l_min, max $l_max)" >&2
e_cpu=$(bench_median < "$work/empty.cpu")
l_cpu=$(bench_median < "$work/large.cpu")
echo "$name: CPU at the line, empty median $e_cpu ms, large median $l_cpu ms" >&2
remaining=$(sqlite3 "$(footprint_business_dir "$large" "$business")/database.sqlite" "SELECT COUNT(*) FROM outbox" 2>/dev/null || echo "?")
echo "$name: outbox rows after the runs: $remaining" >&2

ratio=$(awk -v a="$l_med" -v b="$e_med" 'BEGIN { print a / b }')
cpu_ratio=$(awk -v a="$l_cpu" -v b="$e_cpu" 'BEGIN { print (a == "-" || b == "-" || b <= 0) ? "-" : a / b }')
bench_ratio_row 4 "start-up to \"Aplicación iniciada correctamente\", $sales archived sales + $outbox outbox rows vs empty" \
  "$l_med ms" "$e_med ms" "$ratio" "$cpu_ratio" 1.5
