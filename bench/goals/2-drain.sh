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
# side; the figures are the medians of the runs. The CPU ratio is the
# till's process CPU over its drain (every thread) against the floor's over
# its own, the medians of the same runs; the target is the drain's: ≤ 1.3 in
# wall time and ≤ 1.5 in CPU, both needed for "met".
#
# And the peak size of the till's database.sqlite-wal during its drain, the
# largest of the runs, in MB (2^20 bytes) and in pages (the file size over
# the page size), ≤ 16 MB: the drain runs inside one call of the driver, so
# a sampler thread of the driver's reads its size every millisecond (its CPU
# is left out of the till's). The size the queue's writing left the log at
# (one transaction of all the sales, before the drain starts) is shown
# beside it. A size: no floor, no ratio.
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
wal_peak=()
wal_start=()
wal_page=()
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
  wal_peak+=("$(sync_value "$work/till.txt" wal_peak_bytes)")
  wal_start+=("$(sync_value "$work/till.txt" wal_start_bytes)")
  wal_page+=("$(sync_value "$work/till.txt" wal_page_size)")
  echo "drain run $run/$runs: till ${till[-1]} s (cpu ${till_cpu[-1]} s), floor ${floor[-1]} s (cpu ${floor_cpu[-1]} s)," \
    "database.sqlite-wal ${wal_start[-1]} bytes at the start, peak ${wal_peak[-1]} bytes" >&2
done

t=$(sync_median "${till[@]}")
f=$(sync_median "${floor[@]}")
tc=$(sync_median "${till_cpu[@]}")
fc=$(sync_median "${floor_cpu[@]}")
read -r r cr < <(awk -v t="$t" -v f="$f" -v tc="$tc" -v fc="$fc" 'BEGIN { print t / f, (fc > 0 ? tc / fc : "-") }')
us() { awk -v s="$1" -v n="$sales" 'BEGIN { printf "%.1f µs", s * 1e6 / n }'; }
bench_ratio_row 34.4 "drain $sales sales, total" "$(bench_fmt '%.3f s' "$t")" "$(bench_fmt '%.3f s' "$f")" "$r" "$cr" 1.3 1.5
bench_ratio_row 34.4 "drain, per sale" "$(us "$t")" "$(us "$f")" "$r" "$cr" 1.3 1.5
# The CPU itself (measured and floor columns: CPU per sale); its ratio is the
# one above.
bench_row 34.4 "drain, client CPU per sale (measured and floor: CPU)" "$(us "$tc")" "$(us "$fc")" - \
  "$(bench_fmt '%.2f' "$cr")" - -
# The log's peak: the largest of the runs (a size: no floor, no ratio).
paste -d' ' <(printf '%s\n' "${wal_peak[@]}") <(printf '%s\n' "${wal_start[@]}") <(printf '%s\n' "${wal_page[@]}") |
  awk -v n="$sales" -v runs="$runs" '
    NR == 1 || $1 + 0 > peak { peak = $1 + 0; start = $2 + 0; page = $3 + 0 }
    END {
      mb = peak / 1048576
      shown = (page > 0) ? sprintf("%.2f MB (%.0f pages)", mb, peak / page) : sprintf("%.2f MB", mb)
      printf "2\tdrain %d sales, database.sqlite-wal peak during the drain (sampled every ms, the largest of %d runs; %.2f MB at its start, left by the queue'"'"'s writing)\t%s\t-\t-\t≤ 16 MB\t%s\n",
        n, runs, start / 1048576, shown, (mb <= 16 ? "met" : "not met")
    }' | bench_no_cpu
