#!/usr/bin/env bash
# Goal 1: recording a sale ("create_sale", two items, recipes and stock, the
# upload row, one WAL commit, the read-back) against the floor, a bare C
# program writing the same rows with cached statements on a copy of a
# database made by the db layer.
#
# Each run, side by side: the floor, the sale dispatched in process, the sale
# sent to `belmo --headless` (business open, signed in against a fresh
# development backend, each sale awaited before the next), and the sale in
# process signed out (no background push: the command's own cost). Figures are the
# medians over the runs of the mean per sale; CPU counts every thread of the
# process (the headless one includes the background push of each sale).
#
#   BELMO_BENCH_BUILD       the Release build folder (set by scripts/bench)
#   BELMO_BENCH_SALE_RUNS   runs (default 5)
#   BELMO_BENCH_SALES       timed sales per run (default 300)
set -euo pipefail
# shellcheck source=../lib.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../lib.sh"

build=${BELMO_BENCH_BUILD:?BELMO_BENCH_BUILD names the build folder}
runs=${BELMO_BENCH_SALE_RUNS:-5}
sales=${BELMO_BENCH_SALES:-300}
business=bench-sale
backend_exe="$build/tools/belmo-dev-backend/belmo-dev-backend"
belmo_exe="$build/src/app/belmo"
inprocess_exe="$build/bench/sale/bench_sale_inprocess"
headless_exe="$build/bench/sale/bench_sale_headless"
floor_exe="$build/bench/sale/bench_sale_floor"
for exe in "$backend_exe" "$belmo_exe" "$inprocess_exe" "$headless_exe" "$floor_exe"; do
  [ -x "$exe" ] || { echo "1-sale: missing $exe" >&2; exit 1; }
done

bench_workdir sale
stop_backend() { bench_backend_stop; }

# A development backend of its own for each run, so that no run sees the
# sales of the one before; exports its URL and session.
start_backend() {
  bench_backend_start "$work" "$business" || exit 1
  BELMO_API_BASE_URL=$BENCH_BACKEND_URL
  BELMO_BENCH_SESSION=$BENCH_SESSION
  export BELMO_API_BASE_URL BELMO_BENCH_SESSION
}

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
median() { bench_median; }

# One in-process run in a data folder of its own: its wall and CPU per sale
# go to $work/$1 and $work/$1-cpu; $2 names it on the console.
in_process() {
  mkdir -p "$work/inproc-home"
  XDG_DATA_HOME="$work/inproc-home" BELMO_BENCH_SALES="$sales" "$inprocess_exe" \
    --benchmark_format=json --benchmark_out_format=json --benchmark_out="$work/inproc.json" \
    > /dev/null 2> "$work/inproc.err" || { tail -20 "$work/inproc.err" >&2; exit 1; }
  local wall cpu
  wall=$(jq -r '.benchmarks[0].real_time' "$work/inproc.json")
  cpu=$(jq -r '.benchmarks[0].cpu_time' "$work/inproc.json")
  echo "$wall" >> "$work/$1"
  echo "$cpu" >> "$work/$1-cpu"
  echo "1-sale run $run/$runs $2: wall_ms_per_sale=$wall cpu_ms_per_sale=$cpu" >&2
  rm -rf "$work/inproc-home"
}

# The floor's database: the db layer's schema and the benchmark's catalogue.
"$inprocess_exe" --make-db "$work/seed.sqlite" > "$work/make-db.err" 2>&1 || { cat "$work/make-db.err" >&2; exit 1; }

: > "$work/floor"; : > "$work/floor-cpu"; : > "$work/inproc"; : > "$work/inproc-cpu"
: > "$work/headless"; : > "$work/headless-cpu"; : > "$work/local"; : > "$work/local-cpu"
for run in $(seq "$runs"); do
  cp "$work/seed.sqlite" "$work/floor.sqlite"
  rm -f "$work/floor.sqlite-wal" "$work/floor.sqlite-shm"
  line=$("$floor_exe" "$work/floor.sqlite" "$sales")
  echo "$line" | field wall_ms_per_sale >> "$work/floor"
  echo "$line" | field cpu_ms_per_sale >> "$work/floor-cpu"
  echo "1-sale run $run/$runs floor:     $line" >&2

  start_backend
  in_process inproc "in process"
  # The same signed out: the sale alone, without its background push.
  BELMO_BENCH_SESSION=null in_process local "in process, signed out"
  stop_backend

  start_backend
  mkdir -p "$work/headless-home"
  line=$(XDG_DATA_HOME="$work/headless-home" "$headless_exe" "$belmo_exe" "$sales" 2> "$work/headless.err") ||
    { tail -20 "$work/headless.err" >&2; exit 1; }
  echo "$line" | field wall_ms_per_sale >> "$work/headless"
  echo "$line" | field cpu_ms_per_sale >> "$work/headless-cpu"
  echo "1-sale run $run/$runs headless:  $line" >&2
  stop_backend
  rm -rf "$work/headless-home"
done

row() {  # figure, measured file, floor file
  local measured floor
  measured=$(median < "$2")
  floor=$(median < "$3")
  awk -v figure="$1" -v m="$measured" -v f="$floor" 'BEGIN {
    ratio = m / f
    printf "1\t%s\t%.3f ms\t%.3f ms\t%.2f\t≤ 1.3\t%s\n", figure, m, f, ratio, (ratio <= 1.3 ? "met" : "not met")
  }'
}
row "create_sale in process" "$work/inproc" "$work/floor"
row "create_sale headless" "$work/headless" "$work/floor"
row "CPU per sale in process" "$work/inproc-cpu" "$work/floor-cpu"
row "CPU per sale headless" "$work/headless-cpu" "$work/floor-cpu"
row "create_sale in process, signed out (no push)" "$work/local" "$work/floor"
row "CPU per sale in process, signed out (no push)" "$work/local-cpu" "$work/floor-cpu"
