#!/usr/bin/env bash
# Goal 2: the drain of 10,000 queued sales to the development backend, in
# batches of 200 ("sales/batch"), against its floor: a bare libcurl loop
# posting the same bodies to the same backend over one keep-alive connection.
# Each run starts a fresh backend for the till and another for the floor
# (the backend keeps what it received), the two side by side; the figures are
# the medians of the runs.
#
#   BELMO_BENCH_BUILD=build-bench bash bench/goals/2-drain.sh
#   (BELMO_BENCH_DRAIN_SALES, BELMO_BENCH_RUNS: the sales and the runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
: "${BELMO_BENCH_BUILD:?the Release build folder}"
source "$here/sync/backend.sh"
sales=${BELMO_BENCH_DRAIN_SALES:-10000}
runs=${BELMO_BENCH_RUNS:-3}
bin="$BELMO_BENCH_BUILD/bench/sync"

bench_workdir drain

till=()
floor=()
till_cpu=()
floor_cpu=()
for run in $(seq 1 "$runs"); do
  sync_backend_start "$work"
  "$bin/bench_sync_drain_floor" "$SYNC_URL" "$SYNC_TOKEN" "$sales" > "$work/floor.txt"
  sync_backend_stop
  sync_backend_start "$work"
  "$bin/bench_sync_drain" "$SYNC_URL" "$SYNC_SESSION" "$sales" > "$work/till.txt"
  sync_backend_stop
  floor+=("$(sync_value "$work/floor.txt" drain_seconds)")
  floor_cpu+=("$(sync_value "$work/floor.txt" drain_cpu_seconds)")
  till+=("$(sync_value "$work/till.txt" drain_seconds)")
  till_cpu+=("$(sync_value "$work/till.txt" drain_cpu_seconds)")
  echo "drain run $run/$runs: till ${till[-1]} s (cpu ${till_cpu[-1]} s), floor ${floor[-1]} s (cpu ${floor_cpu[-1]} s)" >&2
done

t=$(sync_median "${till[@]}")
f=$(sync_median "${floor[@]}")
tc=$(sync_median "${till_cpu[@]}")
fc=$(sync_median "${floor_cpu[@]}")
awk -v t="$t" -v f="$f" -v tc="$tc" -v fc="$fc" -v n="$sales" 'BEGIN {
  r = t / f
  printf "2\tdrain %d sales, total\t%.3f s\t%.3f s\t%.2f\t≤ 1.5\t%s\n", n, t, f, r, (r <= 1.5 ? "met" : "not met")
  printf "2\tdrain, per sale\t%.1f µs\t%.1f µs\t%.2f\t≤ 1.5\t%s\n", t * 1e6 / n, f * 1e6 / n, r, (r <= 1.5 ? "met" : "not met")
  printf "2\tdrain, client CPU per sale\t%.1f µs\t%.1f µs\t%.2f\t-\t-\n", tc * 1e6 / n, fc * 1e6 / n, (fc > 0 ? tc / fc : 0)
}'
