#!/usr/bin/env bash
# Goal 7: the till never waits for its background work. In process
# (bench/sale/sale_busy.cpp, the application set up as `belmo --headless`
# sets itself up, signed in), "create_sale" one sale after the other, each
# awaited: idle (only the sales' own pushes), then while the drain loop
# uploads 10,000 sales queued at once, then while the pull passes apply
# 10,000 events (another till's product updates, seeded in the development
# backend as bench/goals/3-pull.sh seeds them). The figures: each busy
# phase's p99 against the idle p50, medians of the runs; the sales recorded
# during each phase and how long the drain and the pull took are printed
# beside them.
#
#   BELMO_BENCH_BUILD=build-bench bash bench/goals/7-busy.sh
#   BELMO_BENCH_BUSY_RUNS    runs (default 3)
#   BELMO_BENCH_BUSY_IDLE    idle sales a run (default 500)
#   BELMO_BENCH_BUSY_QUEUED  queued sales the drain uploads (default 10000)
#   BELMO_BENCH_BUSY_EVENTS  events the pull applies (default 10000)
set -euo pipefail
# shellcheck source=../lib.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../lib.sh"

build=${BELMO_BENCH_BUILD:?BELMO_BENCH_BUILD names the build folder}
runs=${BELMO_BENCH_BUSY_RUNS:-3}
idle=${BELMO_BENCH_BUSY_IDLE:-500}
queued=${BELMO_BENCH_BUSY_QUEUED:-10000}
events=${BELMO_BENCH_BUSY_EVENTS:-10000}
busy_exe="$build/bench/sale/bench_sale_busy"
[ -x "$busy_exe" ] || { echo "7-busy: missing $busy_exe" >&2; exit 1; }

bench_workdir busy

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
for f in idle-p50 drain-p99 drain-sales drain-seconds pull-p99 pull-sales pull-seconds; do : > "$work/$f"; done
for run in $(seq "$runs"); do
  bench_backend_start "$work" bench-sale --seed-sync-events "$events" || exit 1
  mkdir -p "$work/home"
  XDG_DATA_HOME="$work/home" BELMO_API_BASE_URL=$BENCH_BACKEND_URL BELMO_BENCH_SESSION=$BENCH_SESSION \
    "$busy_exe" "$idle" "$queued" "$events" > "$work/busy.txt" 2> "$work/busy.err" ||
    { tail -20 "$work/busy.err" >&2; exit 1; }
  bench_backend_stop
  rm -rf "$work/home"
  while read -r line; do echo "7-busy run $run/$runs: $line" >&2; done < "$work/busy.txt"
  grep '^phase=idle ' "$work/busy.txt" | field p50_ms >> "$work/idle-p50"
  for phase in drain pull; do
    grep "^phase=$phase " "$work/busy.txt" | field p99_ms >> "$work/$phase-p99"
    grep "^phase=$phase " "$work/busy.txt" | field sales >> "$work/$phase-sales"
    grep "^phase=$phase " "$work/busy.txt" | field seconds >> "$work/$phase-seconds"
  done
done

p50=$(bench_median < "$work/idle-p50")
for phase in drain pull; do
  case $phase in
    drain) what="while the drain uploads $queued queued sales" ;;
    pull) what="while a pull applies $events events" ;;
  esac
  awk -v what="$what" -v p99="$(bench_median < "$work/$phase-p99")" -v p50="$p50" \
    -v n="$(bench_median < "$work/$phase-sales")" -v s="$(bench_median < "$work/$phase-seconds")" 'BEGIN {
    r = p99 / p50
    printf "34.5\tcreate_sale p99 %s (%d sales in %.1f s; floor column: idle p50)\t%.3f ms\t%.3f ms\t%.2f\t≤ 3\t%s\n",
      what, n, s, p99, p50, r, (r <= 3 ? "met" : "not met")
  }'
done
