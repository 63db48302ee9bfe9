#!/usr/bin/env bash
# Goal 1: recording a sale ("create_sale", two items, recipes and stock, the
# upload row, one WAL commit, the read-back) against its floors, a bare C
# program (bench/sale/sale_floor.c) on a copy of a database made by the db
# layer, one connection, every statement prepared once:
#   - the sale floor: the sale's rows alone;
#   - the upload floor (--upload): the same, then what the upload of the sale
#     does at the till (the first-send stamp committed durably, one POST of
#     the same body to "sales" of a development backend over a kept-alive
#     libcurl handle, the settlement transaction);
#   - the answered floor (--answered): the sale floor, each sale a request
#     answered, a byte read from a pipe before it and one written after it
#     to a child that asks again once answered; no target, it shows what
#     waiting between sales costs a program on its own (its CPU against the
#     sale floor's), and the till's sale signed out against it.
#
# Each run, side by side, with a fresh development backend for each till:
#   - the two floors;
#   - the sale in process (dispatched as the front end calls it), signed in
#     (each sale's push runs in the background) and signed out;
#   - the sale sent to `belmo --headless`, each awaited before the next:
#     signed out; signed in (the pushes in the background); and signed in
#     "answered and uploaded" (each sale awaited until its upload settled:
#     the driver reads the queue at each "sync-queue-changed" until it holds
#     no live row).
# And the big sale, signed out: a sale of BELMO_BENCH_BIG_ITEMS items (one of
# each product of the big catalogue of bench/sale/sale_data.hpp) through the
# sale floor (--items), in process and through `belmo --headless`.
# Figures are the medians over the runs of the mean per sale; CPU counts
# every thread of the process (signed in, the pushes included). Beside each
# wall ratio the CPU ratio of the same runs (the medians of the CPU per
# sale); a ratio target holds for both: the sale signed out ≤ 1.3 in wall
# time and ≤ 1.5 in CPU, headless and in process; the big sale and the sale
# answered and uploaded ≤ 1.5 in both. The p99 row (against the p50 of the
# same run) and the page reads (counts under strace) have no CPU ratio.
#
# Besides the runs, once each:
#   - p50 and p99 of create_sale through `belmo --headless` signed in, over
#     BELMO_BENCH_P99_SALES sales;
#   - the pages read per sale: pread64 calls on the business's
#     database.sqlite and database.sqlite-wal (`strace -f -y -e
#     trace=pread64,fdatasync,fsync` on the till, only the calls between the
#     first timed sale and the last one's settled upload) over
#     BELMO_BENCH_TRACE_SALES sales through `belmo --headless`, signed out
#     and signed in, beside the same count of the sale floor and of the
#     upload floor on their own file;
#   - the durable syncs per sale: the fdatasync and fsync calls on the same
#     two files in the same traces (the same runs, the same span), beside
#     the same count of the floors; signed out ≤ 1.2 a sale (the sale floor
#     makes one, its commit's); signed in no target, the upload floor (the
#     sale's commit and the first-send stamp's) in the floor column. Counts,
#     like the page reads: no CPU ratio.
# And the peak size of the business's logs in the headless runs signed out
# and answered and uploaded: the driver reads the size of database.sqlite-wal,
# sales.sqlite-wal and sync.sqlite-wal after every answered sale (warm-up
# included; answered and uploaded also once each upload has settled) and
# once at the end, exact for the commit just made, and prints the largest
# size of each; the row is the largest of the runs, in MB (2^20 bytes) and
# in pages (the file size over the page size of its database), ≤ 16 MB.
# database.sqlite-wal always has its rows; sales.sqlite-wal and
# sync.sqlite-wal have theirs when the sale wrote them (a log that was
# there in a run). A size, not a time: no floor, no ratio.
#
#   BELMO_BENCH_BUILD        the Release build folder (set by scripts/bench)
#   BELMO_BENCH_SALE_RUNS    runs (default 5)
#   BELMO_BENCH_SALES        timed sales per run (default 300)
#   BELMO_BENCH_BIG_ITEMS    items of the big sale (default 200)
#   BELMO_BENCH_BIG_SALES    timed big sales per run (default 100)
#   BELMO_BENCH_P99_SALES    sales of the p99 run (default 2000)
#   BELMO_BENCH_TRACE_SALES  sales of each page-read count (default 2000; 0 skips)
set -euo pipefail
# shellcheck source=../lib.sh
. "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/../lib.sh"

build=${BELMO_BENCH_BUILD:?BELMO_BENCH_BUILD names the build folder}
runs=${BELMO_BENCH_SALE_RUNS:-5}
sales=${BELMO_BENCH_SALES:-300}
big_items=${BELMO_BENCH_BIG_ITEMS:-200}
big_sales=${BELMO_BENCH_BIG_SALES:-100}
p99_sales=${BELMO_BENCH_P99_SALES:-2000}
trace_sales=${BELMO_BENCH_TRACE_SALES:-2000}
business=bench-sale
backend_exe="$build/tools/belmo-dev-backend/belmo-dev-backend"
belmo_exe="$build/src/app/belmo"
inprocess_exe="$build/bench/sale/bench_sale_inprocess"
headless_exe="$build/bench/sale/bench_sale_headless"
floor_exe="$build/bench/sale/bench_sale_floor"
for exe in "$backend_exe" "$belmo_exe" "$inprocess_exe" "$headless_exe" "$floor_exe"; do
  [ -x "$exe" ] || { echo "1-sale: missing $exe" >&2; exit 1; }
done
if [ "$trace_sales" -gt 0 ] && ! command -v strace > /dev/null; then
  echo "1-sale: strace is needed for the page reads (BELMO_BENCH_TRACE_SALES=0 skips them)" >&2
  exit 1
fi

bench_workdir sale
stop_backend() { bench_backend_stop; }

# A development backend of its own for each till, so that none sees the
# sales of another; exports its URL and session, and sets TOKEN.
start_backend() {
  bench_backend_start "$work" "$business" || exit 1
  BELMO_API_BASE_URL=$BENCH_BACKEND_URL
  BELMO_BENCH_SESSION=$BENCH_SESSION
  TOKEN=$(printf '%s' "$BENCH_SESSION" | jq -r .token)
  export BELMO_API_BASE_URL BELMO_BENCH_SESSION
}

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
median() { bench_median; }

# One in-process run in a data folder of its own: its wall and CPU per sale
# go to $work/$1 and $work/$1-cpu; $2 names it on the console; $3 and $4,
# when given, are the sales and their items (default: $sales of 2 items).
in_process() {
  mkdir -p "$work/inproc-home"
  XDG_DATA_HOME="$work/inproc-home" BELMO_BENCH_SALES="${3:-$sales}" BELMO_BENCH_ITEMS="${4:-2}" "$inprocess_exe" \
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

# One headless run in a data folder of its own: `headless NAME LABEL SALES
# [MODE] [BELMO]` (MODE: driver options, "--uploaded" or "--items N"); its
# line goes to $work/NAME.line, its wall and CPU per sale to $work/NAME and
# $work/NAME-cpu, and the peaks of its logs to $work/NAME-wal ("bytes
# page_size" of database.sqlite-wal, sales.sqlite-wal and sync.sqlite-wal,
# one run a line).
headless() {
  local name=$1 label=$2 count=$3 mode=${4:-} program=${5:-$belmo_exe}
  local line
  mkdir -p "$work/headless-home"
  # shellcheck disable=SC2086
  line=$(XDG_DATA_HOME="$work/headless-home" "$headless_exe" $mode "$program" "$count" 2> "$work/headless.err") ||
    { tail -20 "$work/headless.err" >&2; exit 1; }
  echo "$line" > "$work/$name.line"
  echo "$line" | field wall_ms_per_sale >> "$work/$name"
  echo "$line" | field cpu_ms_per_sale >> "$work/$name-cpu"
  local log
  for log in "" sales_ sync_; do
    printf '%s %s ' "$(echo "$line" | field "${log}wal_peak_bytes")" "$(echo "$line" | field "${log}wal_page_size")"
  done >> "$work/$name-wal"
  echo >> "$work/$name-wal"
  echo "1-sale $label: $line" >&2
  rm -rf "$work/headless-home"
}

# A fresh copy of the floor's database.
floor_db() {
  cp "$work/seed.sqlite" "$work/floor.sqlite"
  rm -f "$work/floor.sqlite-wal" "$work/floor.sqlite-shm"
}

# One floor run on a fresh copy of the floor's database: `floor_run NAME
# LABEL SALES [OPTION...]`; its wall and CPU per sale go to $work/NAME and
# $work/NAME-cpu, its line to the console after LABEL.
floor_run() {
  local name=$1 label=$2 count=$3 line
  shift 3
  floor_db
  line=$("$floor_exe" "$@" "$work/floor.sqlite" "$count")
  echo "$line" | field wall_ms_per_sale >> "$work/$name"
  echo "$line" | field cpu_ms_per_sale >> "$work/$name-cpu"
  echo "1-sale run $run/$runs $label $line" >&2
}

# pread64 calls on files named $2 or $2-wal in trace $1, from $3 to $4
# (seconds of the real-time clock), per sale over $5 sales.
pages_per_sale() {
  awk -v file="$2" -v from="$3" -v to="$4" -v n="$5" '
    $2 + 0 >= from + 0 && $2 + 0 <= to + 0 && index($3, "pread64(") == 1 {
      if (index($3, "/" file ">")) db++
      else if (index($3, "/" file "-wal>")) wal++
    }
    END { printf "%.3f %.3f\n", (db + wal) / n, wal / n }' "$1"
}

# fdatasync and fsync calls on files named $2 or $2-wal in trace $1, from $3
# to $4, per sale over $5 sales: "all, of them -wal".
syncs_per_sale() {
  awk -v file="$2" -v from="$3" -v to="$4" -v n="$5" '
    $2 + 0 >= from + 0 && $2 + 0 <= to + 0 && (index($3, "fdatasync(") == 1 || index($3, "fsync(") == 1) {
      if (index($3, "/" file ">")) db++
      else if (index($3, "/" file "-wal>")) wal++
    }
    END { printf "%.3f %.3f\n", (db + wal) / n, wal / n }' "$1"
}

# The floor's database: the db layer's schema and the benchmark's catalogue.
"$inprocess_exe" --make-db "$work/seed.sqlite" > "$work/make-db.err" 2>&1 || { cat "$work/make-db.err" >&2; exit 1; }

for f in floor floor-cpu floor-ans floor-ans-cpu floor-up floor-up-cpu inproc inproc-cpu local local-cpu headless headless-cpu \
  headless-out headless-out-cpu headless-up headless-up-cpu floor-big floor-big-cpu local-big local-big-cpu \
  headless-big headless-big-cpu headless-out-wal headless-up-wal; do
  : > "$work/$f"
done
for run in $(seq "$runs"); do
  floor_run floor "floor:       " "$sales"
  floor_run floor-ans "answered floor:" "$sales" --answered

  start_backend
  floor_run floor-up "upload floor:" "$sales" --upload "$BENCH_BACKEND_URL" "$TOKEN"
  stop_backend

  start_backend
  in_process inproc "in process, signed in"
  stop_backend
  # Signed out: the sale alone, without its background push.
  start_backend
  BELMO_BENCH_SESSION=null in_process local "in process, signed out"
  stop_backend

  start_backend
  headless headless "run $run/$runs headless, signed in" "$sales"
  stop_backend
  start_backend
  BELMO_BENCH_SESSION=null headless headless-out "run $run/$runs headless, signed out" "$sales"
  stop_backend
  start_backend
  headless headless-up "run $run/$runs headless, answered and uploaded" "$sales" --uploaded
  stop_backend

  # The big sale, signed out.
  floor_run floor-big "floor, $big_items items:" "$big_sales" --items "$big_items"
  start_backend
  BELMO_BENCH_SESSION=null in_process local-big "in process, signed out, $big_items items" "$big_sales" "$big_items"
  stop_backend
  start_backend
  BELMO_BENCH_SESSION=null headless headless-big "run $run/$runs headless, signed out, $big_items items" "$big_sales" \
    "--items $big_items"
  stop_backend
done

# p50 and p99 over one long run, signed in.
start_backend
headless p99 "p99 run ($p99_sales sales, signed in)" "$p99_sales"
stop_backend

# The page reads and the durable syncs, each run under strace.
trace_run() {  # NAME SESSION: a headless run of $trace_sales sales traced; "pages wal" to $work/NAME.pages, "syncs wal" to $work/NAME.syncs
  local name=$1 session=$2 wrapper="$work/belmo-traced"
  printf '#!/bin/sh\nexec strace -f --seccomp-bpf -ttt -y -e trace=pread64,fdatasync,fsync -o %q %q "$@"\n' \
    "$work/$name.trace" "$belmo_exe" > "$wrapper"
  chmod +x "$wrapper"
  start_backend
  [ "$session" = in ] || BELMO_BENCH_SESSION=null
  headless "$name-run" "pages read and syncs, headless signed $session ($trace_sales sales, strace)" "$trace_sales" "" \
    "$wrapper"
  stop_backend
  local from to
  from=$(field start_epoch < "$work/$name-run.line")
  to=$(field end_epoch < "$work/$name-run.line")
  pages_per_sale "$work/$name.trace" database.sqlite "$from" "$to" "$trace_sales" > "$work/$name.pages"
  syncs_per_sale "$work/$name.trace" database.sqlite "$from" "$to" "$trace_sales" > "$work/$name.syncs"
  rm -f "$work/$name.trace"
}
floor_trace() {  # NAME [--upload URL TOKEN]: the floor's counts, to $work/NAME.pages and $work/NAME.syncs
  local name=$1
  shift
  floor_db
  line=$(strace -f --seccomp-bpf -ttt -y -e trace=pread64,fdatasync,fsync -o "$work/$name.trace" \
    "$floor_exe" "$@" "$work/floor.sqlite" "$trace_sales")
  echo "1-sale pages read and syncs, $name: $line" >&2
  local from to
  from=$(echo "$line" | field start_epoch)
  to=$(echo "$line" | field end_epoch)
  pages_per_sale "$work/$name.trace" floor.sqlite "$from" "$to" "$trace_sales" > "$work/$name.pages"
  syncs_per_sale "$work/$name.trace" floor.sqlite "$from" "$to" "$trace_sales" > "$work/$name.syncs"
  rm -f "$work/$name.trace"
}
if [ "$trace_sales" -gt 0 ]; then
  trace_run pages-out out
  trace_run pages-in in
  floor_trace floor-pages
  start_backend
  floor_trace floor-up-pages --upload "$BENCH_BACKEND_URL" "$TOKEN"
  stop_backend
  for f in pages-out pages-in floor-pages floor-up-pages; do
    echo "1-sale $f (all, of them -wal): pages $(cat "$work/$f.pages"), syncs $(cat "$work/$f.syncs")" >&2
  done
fi

# goal, figure, measured file, floor file, target ratio ("-": none), CPU
# measured file, CPU floor file ("-": no CPU figure), CPU target (default:
# the target). The wall ratio and the CPU ratio are those of the medians.
row() {
  local measured floor cpu=- wall_ratio
  measured=$(median < "$3")
  floor=$(median < "$4")
  wall_ratio=$(awk -v m="$measured" -v f="$floor" 'BEGIN { print m / f }')
  if [ "${6:--}" != - ]; then
    cpu=$(awk -v m="$(median < "$6")" -v f="$(median < "$7")" 'BEGIN { print (f > 0) ? m / f : "-" }')
  fi
  bench_ratio_row "$1" "$2" "$(bench_fmt '%.3f ms' "$measured")" "$(bench_fmt '%.3f ms' "$floor")" "$wall_ratio" "$cpu" \
    "$5" "${8:-$5}"
}
# The page reads are counts of system calls under strace (the tracing
# stretches the times, so no CPU figure is taken there): no CPU ratio.
pages_row() {  # figure, measured pages file, floor pages file
  awk -v figure="$1" -v m="$(cut -d' ' -f1 "$2")" -v f="$(cut -d' ' -f1 "$3")" 'BEGIN {
    printf "34.1\t%s\t%.2f\t%.2f\t%s\t≤ 5 a sale\t%s\n", figure, m, f, (f > 0 ? sprintf("%.2f", m / f) : "-"), (m <= 5 ? "met" : "not met")
  }' | bench_no_cpu
}
if [ "$trace_sales" -gt 0 ]; then
  pages_row "pages read a sale, headless signed out ($trace_sales sales; floor: the sale floor)" \
    "$work/pages-out.pages" "$work/floor-pages.pages"
  pages_row "pages read a sale, headless signed in ($trace_sales sales, uploads included; floor: the upload floor)" \
    "$work/pages-in.pages" "$work/floor-up-pages.pages"
else
  printf '34.1\tpages read a sale\t-\t-\t-\t≤ 5 a sale\tskipped (BELMO_BENCH_TRACE_SALES=0)\n' | bench_no_cpu
fi
# The durable syncs, counts from the same traces: no CPU ratio. Signed in
# the upload floor has no target of its own to give: the row has none.
syncs_row() {  # figure, measured syncs file, floor syncs file, target ("-": none)
  awk -v figure="$1" -v m="$(cut -d' ' -f1 "$2")" -v f="$(cut -d' ' -f1 "$3")" -v t="$4" 'BEGIN {
    target = (t == "-") ? "-" : "≤ " t " a sale"
    verdict = (t == "-") ? "-" : (m <= t + 0 ? "met" : "not met")
    printf "1\t%s\t%.2f\t%.2f\t%s\t%s\t%s\n", figure, m, f, (f > 0 ? sprintf("%.2f", m / f) : "-"), target, verdict
  }' | bench_no_cpu
}
if [ "$trace_sales" -gt 0 ]; then
  syncs_row "durable syncs a sale (fdatasync + fsync on database.sqlite and its -wal), headless signed out ($trace_sales sales; floor: the sale floor)" \
    "$work/pages-out.syncs" "$work/floor-pages.syncs" 1.2
  syncs_row "durable syncs a sale (fdatasync + fsync on database.sqlite and its -wal), headless signed in ($trace_sales sales, uploads included; floor: the upload floor)" \
    "$work/pages-in.syncs" "$work/floor-up-pages.syncs" -
else
  printf '1\tdurable syncs a sale\t-\t-\t-\t≤ 1.2 a sale\tskipped (BELMO_BENCH_TRACE_SALES=0)\n' | bench_no_cpu
fi
# The logs' peaks: the largest of the runs, in MB and in pages. A log that
# was never there in any run has no row, but database.sqlite-wal's.
wal_row() {  # figure, peaks file ($work/NAME-wal), column of the log (1: database, 3: sales, 5: sync), always (1: a row even when absent)
  awk -v figure="$1" -v c="$3" -v always="$4" '
    $c + 0 > peak { peak = $c + 0; page = $(c + 1) + 0 }
    END {
      if (peak == 0 && !always) exit
      mb = peak / 1048576
      shown = (page > 0) ? sprintf("%.2f MB (%.0f pages)", mb, peak / page) : sprintf("%.2f MB", mb)
      printf "1\t%s\t%s\t-\t-\t≤ 16 MB\t%s\n", figure, shown, (mb <= 16 ? "met" : "not met")
    }' "$2" | bench_no_cpu
}
for mode in out up; do
  case $mode in
    out) what="headless signed out" ;;
    up) what="headless answered and uploaded" ;;
  esac
  wal_row "database.sqlite-wal peak, $what ($sales sales and 30 warm-up a run, the largest of $runs runs)" \
    "$work/headless-$mode-wal" 1 1
  wal_row "sales.sqlite-wal peak, $what ($sales sales and 30 warm-up a run, the largest of $runs runs)" \
    "$work/headless-$mode-wal" 3 0
  wal_row "sync.sqlite-wal peak, $what ($sales sales and 30 warm-up a run, the largest of $runs runs)" \
    "$work/headless-$mode-wal" 5 0
done
row 43.3 "a sale of $big_items items headless, signed out (floor: the sale floor, $big_items items)" \
  "$work/headless-big" "$work/floor-big" 1.5 "$work/headless-big-cpu" "$work/floor-big-cpu"
row 43.3 "a sale of $big_items items in process, signed out (floor: the sale floor, $big_items items)" \
  "$work/local-big" "$work/floor-big" 1.5 "$work/local-big-cpu" "$work/floor-big-cpu"
row 43.3 "a sale of $big_items items against one of 2, headless signed out (floor column: 2 items)" \
  "$work/headless-big" "$work/headless-out" - "$work/headless-big-cpu" "$work/headless-out-cpu"
row 43.3 "the floor: a sale of $big_items items against one of 2 (floor column: 2 items)" \
  "$work/floor-big" "$work/floor" - "$work/floor-big-cpu" "$work/floor-cpu"
row 43.4 "create_sale headless, signed out" "$work/headless-out" "$work/floor" 1.3 \
  "$work/headless-out-cpu" "$work/floor-cpu" 1.5
row 43.4 "create_sale in process, signed out" "$work/local" "$work/floor" 1.3 "$work/local-cpu" "$work/floor-cpu" 1.5
row 43.4 "sale answered and uploaded, headless (floor: the upload floor)" "$work/headless-up" "$work/floor-up" 1.5 \
  "$work/headless-up-cpu" "$work/floor-up-cpu"
# p99 against p50 of the same run: a spread, no floor program, no CPU ratio.
awk -v p50="$(field p50_ms < "$work/p99.line")" -v p99="$(field p99_ms < "$work/p99.line")" -v n="$p99_sales" 'BEGIN {
  r = p99 / p50
  printf "34.3\tcreate_sale headless signed in, p99 (floor column: p50), %d sales\t%.3f ms\t%.3f ms\t%.2f\t≤ 3\t%s\n", n, p99, p50, r, (r <= 3 ? "met" : "not met")
}' | bench_no_cpu
# Signed in, the answer is timed alone but the CPU counts the pushes too:
# its CPU ratio is against the upload floor's.
row 43.4 "create_sale headless, signed in, answer only (pushes in the background; floor: the sale floor; CPU, pushes included: the upload floor)" \
  "$work/headless" "$work/floor" - "$work/headless-cpu" "$work/floor-up-cpu"
row 43.4 "create_sale in process, signed in, answer only (floor: the sale floor; CPU, pushes included: the upload floor)" \
  "$work/inproc" "$work/floor" - "$work/inproc-cpu" "$work/floor-up-cpu"
# The CPU per sale itself (measured and floor columns: CPU; the ratio is
# the CPU ratio of the rows above).
cpu_row() {  # figure, measured file, floor file
  local m f
  m=$(median < "$2")
  f=$(median < "$3")
  bench_row 43.4 "$1" "$(bench_fmt '%.3f ms' "$m")" "$(bench_fmt '%.3f ms' "$f")" - \
    "$(awk -v m="$m" -v f="$f" 'BEGIN { if (f > 0) printf "%.2f\n", m / f; else print "-" }')" - -
}
cpu_row "CPU a sale headless, signed out (measured and floor: CPU)" "$work/headless-out-cpu" "$work/floor-cpu"
cpu_row "CPU a sale in process, signed out (measured and floor: CPU)" "$work/local-cpu" "$work/floor-cpu"
cpu_row "CPU a sale answered and uploaded, headless (measured and floor: CPU)" "$work/headless-up-cpu" "$work/floor-up-cpu"
# The answered floor: no target.
row 43.4 "the sale floor answering each sale over a pipe (a byte in before it, a byte out after it; floor: the sale floor)" \
  "$work/floor-ans" "$work/floor" - "$work/floor-ans-cpu" "$work/floor-cpu"
cpu_row "CPU a sale headless, signed out, against the answered floor (measured and floor: CPU)" "$work/headless-out-cpu" \
  "$work/floor-ans-cpu"
