#!/usr/bin/env bash
# Goal 2: the drain of 10,000 queued sales to the development backend, in
# batches of 200 ("sales/batch"), against its floor (bench/sync/drain_floor.c):
# a bare C program doing the same durable work per chunk on one SQLite
# connection and one kept-alive libcurl handle: the chunk's rows read, their
# first-send stamp committed, the POST of the same body, the settlement (the
# sales marked synced, their rows deleted) committed. Both drain the same
# queue (the sale, its stock effect and its upload row, written by
# bench_sync_drain; the floor on a copy of a database made by the db layer
# with that queue in it). Each run starts a fresh backend for the till and
# another for the floor (the backend keeps what it received), the two side by
# side; the figures are the medians of the runs.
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

# The floor's queue: the db layer's schema with the sales queued.
"$bin/bench_sync_drain" --make-db "$work/seed.sqlite" "$sales" > "$work/make-db.err" 2>&1 ||
  { cat "$work/make-db.err" >&2; exit 1; }

till=()
floor=()
till_cpu=()
floor_cpu=()
for run in $(seq 1 "$runs"); do
  cp "$work/seed.sqlite" "$work/floor.sqlite"
  rm -f "$work/floor.sqlite-wal" "$work/floor.sqlite-shm"
  sync_backend_start "$work"
  "$bin/bench_sync_drain_floor" "$SYNC_URL" "$SYNC_TOKEN" "$work/floor.sqlite" > "$work/floor.txt"
  if [ "$(sync_value "$work/floor.txt" sales)" != "$sales" ]; then
    echo "drain floor: uploaded $(sync_value "$work/floor.txt" sales) of $sales sales" >&2
    exit 1
  fi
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
  printf "34.4\tdrain %d sales, total\t%.3f s\t%.3f s\t%.2f\t≤ 1.3\t%s\n", n, t, f, r, (r <= 1.3 ? "met" : "not met")
  printf "34.4\tdrain, per sale\t%.1f µs\t%.1f µs\t%.2f\t≤ 1.3\t%s\n", t * 1e6 / n, f * 1e6 / n, r, (r <= 1.3 ? "met" : "not met")
  printf "34.4\tdrain, client CPU per sale\t%.1f µs\t%.1f µs\t%.2f\t-\t-\n", tc * 1e6 / n, fc * 1e6 / n, (fc > 0 ? tc / fc : 0)
}'
