#!/usr/bin/env bash
# Memory and speed of the large lists: `belmo --headless` with 20,000 live
# products and 10,000 customers (bench_footprint_seed, through the
# application's own schema passes), driven by bench_footprint_probe in its
# "lists" mode, one request at a time, each answer awaited. The business is
# open from the settings, no session, a development backend on loopback.
#
# Memory: VmRSS a few seconds after the console line (idle), then after
# R rounds of get_products and get_customers, then a few seconds after the
# lists stop, all in the same process.
#
# Speed: per list one warm-up call, then N timed ones, each from writing
# the request line to reading the whole answer line; the figure is the
# median. The floor is `sqlite3 -json` of the same columns and rows, in the
# same order, from the same file (the SELECT the repositories run), timed
# per run of the sqlite3 process from its spawn to its end with its output
# read; one run after each timed call (and one uncounted after the warm-up),
# so that a busy machine weighs on both alike; median of the N runs.
# CPU per call (the till's utime + stime over the N calls, from
# its CPU-time clock) and per sqlite3 run, and the sizes of both answers, go to
# the console beside the wall times; their ratio is each list's CPU ratio,
# and the target (≤ 1.5) holds for both ratios. The memory rows are sizes
# with absolute targets: no CPU ratio ("-").
#
#   BELMO_BENCH_BUILD            the Release build folder (set by scripts/bench)
#   BELMO_BENCH_LIST_PRODUCTS    products (default 20000)
#   BELMO_BENCH_LIST_CUSTOMERS   customers (default 10000)
#   BELMO_BENCH_LIST_ROUNDS      rounds of both lists before the memory figure (default 20)
#   BELMO_BENCH_LIST_RUNS        timed calls of each list and runs of each floor (default 10)
#   BELMO_BENCH_LIST_IDLE        seconds after the console line for the idle figure (default 5)
#   BELMO_BENCH_LIST_SETTLE      seconds after the lists stop for the settled figure (default 5)
set -euo pipefail
name=8-lists
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"

products=${BELMO_BENCH_LIST_PRODUCTS:-20000}
customers=${BELMO_BENCH_LIST_CUSTOMERS:-10000}
rounds=${BELMO_BENCH_LIST_ROUNDS:-20}
runs=${BELMO_BENCH_LIST_RUNS:-10}
idle=${BELMO_BENCH_LIST_IDLE:-5}
settle=${BELMO_BENCH_LIST_SETTLE:-5}
business=bench-lists
command -v sqlite3 > /dev/null || { echo "$name: sqlite3 is not installed (scripts/install-deps)" >&2; exit 1; }
footprint_check_build belmo backend seed probe
footprint_start
footprint_start_backend "$business"

data="$work/data"
footprint_open_business "$data" "$business"
folder=$(footprint_business_dir "$data" "$business")
db="$folder/database.sqlite"
echo "$name: seeding $products products and $customers customers" >&2
"$seed_exe" "$folder" --products "$products" --customers "$customers" >&2

# The repositories' SELECTs: the live products by code (the till then puts
# numeric codes in their order, a stable sort of rows already read), every
# customer by name; the columns the answers carry.
products_sql="SELECT id, name, price, code, delivery_price, category, orden_index, station_id FROM products WHERE deleted_at IS NULL ORDER BY code;"
customers_sql="SELECT id, name, identification_number, dv, email, document_type_id, organization_type_id, type_liability_id, municipality_id, municipality_code, regime_type_id, missing_fields, invoice_available, phone, address, note FROM customers ORDER BY name;"
listed_products=$(sqlite3 "$db" "SELECT COUNT(*) FROM products WHERE deleted_at IS NULL")
listed_customers=$(sqlite3 "$db" "SELECT COUNT(*) FROM customers")
if [ "$listed_products" -ne "$products" ] || [ "$listed_customers" -ne "$customers" ]; then
  echo "$name: the file lists $listed_products products and $listed_customers customers" >&2
  exit 1
fi

echo "$name: idle ${idle}s, $rounds rounds of both lists, settle ${settle}s, then $runs timed calls of each" >&2
XDG_DATA_HOME="$data" "$probe_exe" lists --idle "$idle" --settle "$settle" --rounds "$rounds" --calls "$runs" \
  --call get_products --call get_customers --floor-db "$db" \
  --floor-sql "get_products:$products_sql" --floor-sql "get_customers:$customers_sql" \
  --log "$work/console.log" -- "$belmo_exe" --headless > "$work/lists.out" ||
  { echo "$name: the till did not answer the lists:" >&2; tail -20 "$work/console.log" >&2; exit 1; }

value() { awk -v k="$1" '$1 == k { print $2 }' "$work/lists.out"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
idle_kb=$(value idle_rss_kb)
lists_kb=$(value lists_rss_kb)
hwm_kb=$(value lists_hwm_kb)
settled_kb=$(value settled_rss_kb)
{
  awk -v n="$name" '$1 == "round" { printf "%s: round %d VmRSS %d kB\n", n, $2, $3 }' "$work/lists.out"
  echo "$name: VmRSS idle $idle_kb kB, after the lists $lists_kb kB (VmHWM $hwm_kb kB), ${settle}s later $settled_kb kB"
} >&2

verdict=$(awk -v k="$lists_kb" 'BEGIN { print (k <= 60 * 1024) ? "met" : "not met" }')
printf '43.1\tRSS after %s rounds of get_products (%s) and get_customers (%s), each awaited\t%s MB\t-\t-\t≤ 60 MB\t%s\n' \
  "$rounds" "$products" "$customers" "$(mb "$lists_kb")" "$verdict" | bench_no_cpu
read -r ratio verdict < <(awk -v s="$settled_kb" -v i="$idle_kb" 'BEGIN {
  printf "%.2f %s\n", s / i, (s - i <= 10 * 1024) ? "met" : "not_met" }')
echo "$name: ${settle}s after the lists, $(awk -v s="$settled_kb" -v i="$idle_kb" 'BEGIN { printf "%+.1f", (s - i) / 1024 }') MB against idle" >&2
printf '43.1\tRSS %ss after the lists stop (floor column: idle, before the first list)\t%s MB\t%s MB\t%s\t≤ idle + 10 MB\t%s\n' \
  "$settle" "$(mb "$settled_kb")" "$(mb "$idle_kb")" "$ratio" "${verdict/_/ }" | bench_no_cpu

for kind in products customers; do
  cmd="get_$kind"
  count_var="$kind"
  till_ms=$(awk -v c="$cmd" '$1 == "call" && $2 == c { print $3 }' "$work/lists.out" | bench_median)
  till_bytes=$(awk -v c="$cmd" '$1 == "call" && $2 == c { print $4 }' "$work/lists.out" | bench_median)
  till_cpu=$(awk -v c="$cmd" '$1 == "cpu" && $2 == c { print $3 }' "$work/lists.out")
  floor_ms=$(awk -v c="$cmd" '$1 == "floor" && $2 == c { print $3 }' "$work/lists.out" | bench_median)
  floor_cpu=$(awk -v c="$cmd" '$1 == "floor" && $2 == c { print $4 }' "$work/lists.out" | bench_median)
  floor_bytes=$(awk -v c="$cmd" '$1 == "floor" && $2 == c { print $5 }' "$work/lists.out" | bench_median)
  read -r till_min till_max < <(awk -v c="$cmd" '$1 == "call" && $2 == c { print $3 }' "$work/lists.out" |
    sort -g | awk 'NR == 1 { a = $1 } { b = $1 } END { print a, b }')
  awk -v n="$name" -v c="$cmd" -v tw="$till_ms" -v lo="$till_min" -v hi="$till_max" -v tc="$till_cpu" \
    -v tb="$till_bytes" -v fw="$floor_ms" -v fc="$floor_cpu" -v fb="$floor_bytes" 'BEGIN {
    printf "%s: %s wall median %.1f ms (min %.1f, max %.1f), CPU %.1f ms per call, answer %d bytes\n", n, c, tw, lo, hi, tc, tb
    printf "%s: sqlite3 -json of the same rows: wall median %.1f ms, CPU %.1f ms per run, %d bytes\n", n, fw, fc, fb
    printf "%s: %s CPU against the floor CPU: %.2f\n", n, c, tc / fc }' >&2
  bench_ratio_row 43.2 \
    "$cmd, ${!count_var} $kind: wall per call, request line to whole answer (median of $runs; floor: sqlite3 -json of the same rows; CPU: per call against per run)" \
    "$(bench_fmt '%.1f ms' "$till_ms")" "$(bench_fmt '%.1f ms' "$floor_ms")" \
    "$(awk -v a="$till_ms" -v b="$floor_ms" 'BEGIN { print a / b }')" \
    "$(awk -v a="$till_cpu" -v b="$floor_cpu" 'BEGIN { print (a == "" || b == "" || b == "-" || b <= 0) ? "-" : a / b }')" 1.5
done
