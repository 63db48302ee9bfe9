#!/usr/bin/env bash
# Goal 3: the pull of remote events (product updates of another till) paged
# from the development backend, applied and acknowledged, in the till's own
# process: events per second, and the cost per event at 1,000, 10,000 and
# 100,000 events, which should stay flat (the ratio of the cost per event at
# the larger size to that at 1,000). Each run: a fresh backend seeded with the
# events and a fresh till. Figures are medians of the runs.
#
# The 100,000-event run takes a quarter of an hour at today's cost per event,
# so it runs only with BELMO_BENCH_LONG=1; by default the rate is measured on
# 10,000 events.
#
#   BELMO_BENCH_BUILD=build-bench bash bench/goals/3-pull.sh
#   (BELMO_BENCH_RUNS: the runs at 1,000 events, 3 by default; the larger
#   sizes run once)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
: "${BELMO_BENCH_BUILD:?the Release build folder}"
source "$here/sync/backend.sh"
runs=${BELMO_BENCH_RUNS:-3}
bin="$BELMO_BENCH_BUILD/bench/sync"
sizes="1000 10000"
if [ "${BELMO_BENCH_LONG:-0}" = 1 ]; then sizes="$sizes 100000"; fi

bench_workdir pull

declare -A per_event
declare -A last_pass
declare -A cpu_per_event
for size in $sizes; do
  n=1
  if [ "$size" -eq 1000 ]; then n=$runs; fi
  values=()
  lasts=()
  cpus=()
  for run in $(seq 1 "$n"); do
    sync_backend_start "$work" --seed-sync-events "$size"
    "$bin/bench_sync_pull" "$SYNC_URL" "$SYNC_SESSION" "$size" > "$work/pull.txt"
    sync_backend_stop
    s=$(sync_value "$work/pull.txt" pull_seconds)
    values+=("$(awk -v s="$s" -v n="$size" 'BEGIN { printf "%.3f", s * 1e6 / n }')")
    lasts+=("$(sync_value "$work/pull.txt" last_pass_us_per_event)")
    cpus+=("$(awk -v s="$(sync_value "$work/pull.txt" pull_cpu_seconds)" -v n="$size" 'BEGIN { printf "%.3f", s * 1e6 / n }')")
    echo "pull $size events, run $run/$n: $s s, $(sync_value "$work/pull.txt" passes) pass(es)," \
      "first pass $(sync_value "$work/pull.txt" first_pass_us_per_event) µs/event," \
      "last pass ${lasts[-1]} µs/event, cpu $(sync_value "$work/pull.txt" pull_cpu_seconds) s" >&2
  done
  per_event[$size]=$(sync_median "${values[@]}")
  last_pass[$size]=$(sync_median "${lasts[@]}")
  cpu_per_event[$size]=$(sync_median "${cpus[@]}")
done

# The durable syncs of one pull of 10,000 events (fdatasync and fsync of
# every thread), counted by strace in a run of its own: the count, not the
# time, is what the tracing leaves untouched.
syncs=-
if command -v strace > /dev/null; then
  sync_backend_start "$work" --seed-sync-events 10000
  strace -f -c -e trace=fdatasync,fsync -o "$work/syncs.txt" \
    "$bin/bench_sync_pull" "$SYNC_URL" "$SYNC_SESSION" 10000 > "$work/pull.txt"
  sync_backend_stop
  syncs=$(awk '$NF == "fdatasync" || $NF == "fsync" { n += $4 } END { print n + 0 }' "$work/syncs.txt")
  echo "pull 10000 events under strace: $syncs durable syncs" >&2
else
  echo "3-pull: strace is not installed, the durable syncs are not counted" >&2
fi

awk -v a="${per_event[1000]}" -v b="${per_event[10000]}" -v c="${per_event[100000]:-}" -v lb="${last_pass[10000]}" \
  -v lc="${last_pass[100000]:-}" -v ca="${cpu_per_event[1000]}" -v cb="${cpu_per_event[10000]}" \
  -v cc="${cpu_per_event[100000]:-}" -v syncs="$syncs" 'BEGIN {
  skipped = "skipped (BELMO_BENCH_LONG=1)"
  if (c != "") {
    rate = 1e6 / c
    printf "3\tpull 100000 events, events/s\t%.0f /s\t-\t-\t≥ 20000\t%s\n", rate, (rate >= 20000 ? "met" : "not met")
  } else {
    printf "3\tpull 100000 events, events/s\t-\t-\t-\t≥ 20000\t%s\n", skipped
  }
  rate = 1e6 / b
  printf "3\tpull 10000 events, events/s\t%.0f /s\t-\t-\t≥ 20000\t%s\n", rate, (rate >= 20000 ? "met" : "not met")
  if (syncs == "-") {
    printf "3\tpull 10000 events, durable syncs\t-\t-\t-\t≤ 200\tnot counted (no strace)\n"
  } else {
    printf "3\tpull 10000 events, durable syncs\t%d\t-\t-\t≤ 200\t%s\n", syncs, (syncs <= 200 ? "met" : "not met")
  }
  printf "3\tpull, per event at 1000\t%.1f µs\t-\t-\t-\t-\n", a
  printf "3\tpull, per event at 10000 (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", b, a, b / a
  printf "3\tpull, last 5000 of 10000, per event (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", lb, a, lb / a
  printf "3\tpull, CPU per event at 10000 (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", cb, ca, cb / ca
  if (c != "") {
    printf "3\tpull, per event at 100000 (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", c, a, c / a
    printf "3\tpull, last 5000 of 100000, per event (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", lc, a, lc / a
    printf "3\tpull, CPU per event at 100000 (vs 1000)\t%.1f µs\t%.1f µs\t%.2f\tflat\t-\n", cc, ca, cc / ca
  } else {
    printf "3\tpull, per event at 100000 (vs 1000)\t-\t%.1f µs\t-\tflat\t%s\n", a, skipped
  }
}'
