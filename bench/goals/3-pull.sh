#!/usr/bin/env bash
# Goal 3: the pull of remote events (product updates of another till) paged
# from the development backend, applied and acknowledged, in the till's own
# process: events per second, and the cost per event at 1,000, 10,000 and
# 100,000 events, which should stay flat (the ratio of the cost per event at
# the larger size to that at 1,000). Each run: a fresh backend seeded with the
# events and a fresh till. Figures are medians of the runs.
#
# There is no floor program for the pull: the rate and the durable syncs
# have absolute targets, so no ratio and no CPU ratio ("-"). The growth rows
# compare the cost per event at a size with that at 1,000 events, in wall
# time and (CPU ratio) in the process's CPU per event of the same runs; the
# last pass of a run against its first pass should stay within 1.5 in both.
#
# The peak size of the business's database.sqlite-wal during the pull (and
# of sync.sqlite-wal and sales.sqlite-wal when the pull writes them): the
# driver cannot see the pages it applies (they are fetched and applied
# inside the pull's call), so a sampler thread of its own reads their sizes
# every millisecond and keeps the largest size (its CPU is left out of the
# CPU figures). The row, beside the syncs: the 10,000-event run's peak (and
# the 100,000-event run's with BELMO_BENCH_LONG=1), in MB (2^20 bytes) and
# in pages (the file size over its database's page size), ≤ 16 MB; a size,
# no floor and no ratio.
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
declare -A last_cpu
declare -A first_pass
declare -A first_cpu
for size in $sizes; do
  n=1
  if [ "$size" -eq 1000 ]; then n=$runs; fi
  values=()
  lasts=()
  cpus=()
  last_cpus=()
  firsts=()
  first_cpus=()
  for run in $(seq 1 "$n"); do
    sync_backend_start "$work" --seed-sync-events "$size"
    "$bin/bench_sync_pull" "$SYNC_URL" "$SYNC_SESSION" "$size" > "$work/pull.txt"
    sync_backend_stop
    s=$(sync_value "$work/pull.txt" pull_seconds)
    values+=("$(awk -v s="$s" -v n="$size" 'BEGIN { printf "%.3f", s * 1e6 / n }')")
    lasts+=("$(sync_value "$work/pull.txt" last_pass_us_per_event)")
    firsts+=("$(sync_value "$work/pull.txt" first_pass_us_per_event)")
    last_cpus+=("$(sync_value "$work/pull.txt" last_pass_cpu_us_per_event)")
    first_cpus+=("$(sync_value "$work/pull.txt" first_pass_cpu_us_per_event)")
    cpus+=("$(awk -v s="$(sync_value "$work/pull.txt" pull_cpu_seconds)" -v n="$size" 'BEGIN { printf "%.3f", s * 1e6 / n }')")
    # The logs' peaks of each run, "bytes page_size" of database.sqlite-wal,
    # sync.sqlite-wal and sales.sqlite-wal, one run a line.
    for log in "" sync_ sales_; do
      printf '%s %s ' "$(sync_value "$work/pull.txt" "${log}wal_peak_bytes")" "$(sync_value "$work/pull.txt" "${log}wal_page_size")"
    done >> "$work/wal-$size"
    echo >> "$work/wal-$size"
    echo "pull $size events, run $run/$n: $s s, $(sync_value "$work/pull.txt" passes) pass(es)," \
      "first pass ${firsts[-1]} µs/event," \
      "last pass ${lasts[-1]} µs/event, cpu $(sync_value "$work/pull.txt" pull_cpu_seconds) s" \
      "(first pass ${first_cpus[-1]} µs/event, last pass ${last_cpus[-1]} µs/event)," \
      "database.sqlite-wal peak $(sync_value "$work/pull.txt" wal_peak_bytes) bytes," \
      "sync.sqlite-wal $(sync_value "$work/pull.txt" sync_wal_peak_bytes), sales.sqlite-wal $(sync_value "$work/pull.txt" sales_wal_peak_bytes)" >&2
  done
  per_event[$size]=$(sync_median "${values[@]}")
  last_pass[$size]=$(sync_median "${lasts[@]}")
  first_pass[$size]=$(sync_median "${firsts[@]}")
  cpu_per_event[$size]=$(sync_median "${cpus[@]}")
  last_cpu[$size]=$(sync_median "${last_cpus[@]}")
  first_cpu[$size]=$(sync_median "${first_cpus[@]}")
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

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b == "" || b == 0) ? "-" : a / b }'; }
us() { bench_fmt '%.1f µs' "$1"; }
skipped="skipped (BELMO_BENCH_LONG=1)"
# The rates and the syncs have no floor (their targets are absolute): no
# ratio, no CPU ratio.
if [ -n "${per_event[100000]:-}" ]; then
  rate=$(awk -v c="${per_event[100000]}" 'BEGIN { printf "%.0f", 1e6 / c }')
  bench_row 3 "pull 100000 events, events/s" "$rate /s" - - - "≥ 20000" "$( [ "$rate" -ge 20000 ] && echo met || echo not met)"
else
  bench_row 3 "pull 100000 events, events/s" - - - - "≥ 20000" "$skipped"
fi
rate=$(awk -v c="${per_event[10000]}" 'BEGIN { printf "%.0f", 1e6 / c }')
bench_row 3 "pull 10000 events, events/s" "$rate /s" - - - "≥ 20000" "$( [ "$rate" -ge 20000 ] && echo met || echo not met)"
if [ "$syncs" = - ]; then
  bench_row 3 "pull 10000 events, durable syncs" - - - - "≤ 200" "not counted (no strace)"
else
  bench_row 3 "pull 10000 events, durable syncs" "$syncs" - - - "≤ 200" "$( [ "$syncs" -le 200 ] && echo met || echo not met)"
fi
# The logs' peaks: the largest of the size's runs, in MB and in pages;
# database.sqlite-wal always, the others when the pull wrote them.
wal_row() {  # SIZE, log name, column of the log (1, 3 or 5), always (1: a row even when absent)
  if [ ! -s "$work/wal-$1" ]; then
    [ "$4" = 1 ] && bench_row 3 "pull $1 events, $2 peak (sampled every ms)" - - - - "≤ 16 MB" "$skipped"
    return 0
  fi
  awk -v size="$1" -v name="$2" -v c="$3" -v always="$4" '
    $c + 0 > peak { peak = $c + 0; page = $(c + 1) + 0 }
    END {
      if (peak == 0 && !always) exit
      mb = peak / 1048576
      shown = (page > 0) ? sprintf("%.2f MB (%.0f pages)", mb, peak / page) : sprintf("%.2f MB", mb)
      printf "3\tpull %d events, %s peak (sampled every ms)\t%s\t-\t-\t≤ 16 MB\t%s\n", size, name, shown, (mb <= 16 ? "met" : "not met")
    }' "$work/wal-$1" | bench_no_cpu
}
for size in 100000 10000; do
  wal_row "$size" database.sqlite-wal 1 1
  wal_row "$size" sync.sqlite-wal 3 0
  wal_row "$size" sales.sqlite-wal 5 0
done
# The growth of the cost per event: each size against 1,000 events, the CPU
# ratio the same comparison of CPU per event; the last pass against the
# first of the same runs (both in wall time and in CPU) should stay within
# 1.5.
bench_row 3 "pull, per event at 1000" "$(us "${per_event[1000]}")" - - - - -
for size in 10000 100000; do
  if [ -z "${per_event[$size]:-}" ]; then
    bench_row 3 "pull, per event at $size (vs 1000)" - "$(us "${per_event[1000]}")" - - flat "$skipped"
    continue
  fi
  bench_row 3 "pull, per event at $size (vs 1000)" "$(us "${per_event[$size]}")" "$(us "${per_event[1000]}")" \
    "$(bench_fmt %.2f "$(ratio "${per_event[$size]}" "${per_event[1000]}")")" \
    "$(bench_fmt %.2f "$(ratio "${cpu_per_event[$size]}" "${cpu_per_event[1000]}")")" flat -
  bench_row 3 "pull, last 5000 of $size, per event (vs 1000)" "$(us "${last_pass[$size]}")" "$(us "${per_event[1000]}")" \
    "$(bench_fmt %.2f "$(ratio "${last_pass[$size]}" "${per_event[1000]}")")" \
    "$(bench_fmt %.2f "$(ratio "${last_cpu[$size]}" "${cpu_per_event[1000]}")")" flat -
  bench_ratio_row 3 "pull $size events, last pass per event (floor column: the first pass)" \
    "$(us "${last_pass[$size]}")" "$(us "${first_pass[$size]}")" "$(ratio "${last_pass[$size]}" "${first_pass[$size]}")" \
    "$(ratio "${last_cpu[$size]}" "${first_cpu[$size]}")" 1.5
  bench_row 3 "pull, CPU per event at $size (measured and floor: CPU, vs 1000)" "$(us "${cpu_per_event[$size]}")" \
    "$(us "${cpu_per_event[1000]}")" - "$(bench_fmt %.2f "$(ratio "${cpu_per_event[$size]}" "${cpu_per_event[1000]}")")" flat -
done
