#!/usr/bin/env bash
# The history lists: "get_sales_by_day" and "get_sales_by_month" through
# `belmo --headless` over a history of archived sales (200,000 by default),
# against the floor of each: the same rows read by one SQL statement on the
# same sales.sqlite by a bare C program (bench_history_floor; it times the
# statement inside its own process, as process start would dominate a
# sqlite3 run). For the day the console also gets a floor that writes the
# reply's JSON text with SQLite's JSON functions.
#
# The data folder has the business open in its settings (a till switched to
# it once); bench_history_seed then writes the history through the
# history's own schema pass and repository (400 sales a business day by
# default, the newest on the business day 2026-11-30, some voided; the same
# history on every run). The day measured is 2026-11-20, the eleventh
# business day back, so the history holds at least eleven days. The till
# and the floor run in TZ America/Bogota. Each command is sent with the date
# the front end sends (an instant as JavaScript writes it), WARMUP times
# untimed and then CALLS times, one at a time; the figure is the median wall
# time from request line to answer line (bench_history_headless). The floor
# is the median of as many runs of its statement. The CPU ratio: the till's
# user + system time over the timed calls (every thread, from its CPU-time
# clock) per call against the floor's over its timed runs per run; the
# target (≤ 2×) holds for both ratios.
#
#   BELMO_BENCH_BUILD           the Release build folder (set by scripts/bench)
#   BELMO_BENCH_TOTALS_PER_DAY  sales a business day (default 400; the day is
#                               also held to its target at 10000 and 100000)
#   BELMO_BENCH_TOTALS_SALES    archived sales (default 200000, or eleven
#                               days' worth when that is more)
#   BELMO_BENCH_TOTALS_CALLS    timed calls of each (default 200)
#   BELMO_BENCH_TOTALS_WARMUP   untimed calls first (default 20)
#   BELMO_BENCH_TOTALS_KEEP     a folder to copy the replies into (to compare builds)
#   BELMO_BENCH_TOTALS_TILL     the belmo measured (default: the build's), e.g.
#                               an older release's over the history this
#                               build's seed writes: the replies kept of two
#                               runs then compare byte for byte
set -euo pipefail
name=9-totals
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"

per_day=${BELMO_BENCH_TOTALS_PER_DAY:-400}
[[ $per_day =~ ^[1-9][0-9]*$ ]] || { echo "$name: BELMO_BENCH_TOTALS_PER_DAY is not a count: $per_day" >&2; exit 2; }
sales=${BELMO_BENCH_TOTALS_SALES:-$((per_day * 11 > 200000 ? per_day * 11 : 200000))}
[[ $sales =~ ^[0-9]+$ ]] || { echo "$name: BELMO_BENCH_TOTALS_SALES is not a count: $sales" >&2; exit 2; }
if [ "$sales" -lt $((per_day * 11)) ]; then
  echo "$name: $sales sales at $per_day a day do not reach the day measured (2026-11-20): at least $((per_day * 11))" >&2
  exit 2
fi
month_sales=$((sales < per_day * 30 ? sales : per_day * 30))
calls=${BELMO_BENCH_TOTALS_CALLS:-200}
warmup=${BELMO_BENCH_TOTALS_WARMUP:-20}
business=bench-totals
footprint_check_build belmo backend
history_seed="$build/bench/history/bench_history_seed"
history_driver="$build/bench/history/bench_history_headless"
history_floor="$build/bench/history/bench_history_floor"
till_exe=${BELMO_BENCH_TOTALS_TILL:-$build/src/app/belmo}
for exe in "$history_seed" "$history_driver" "$history_floor" "$till_exe"; do
  [ -x "$exe" ] || { echo "$name: missing $exe" >&2; exit 1; }
done
export TZ=America/Bogota
footprint_start
footprint_start_backend "$business"

data="$work/data"
footprint_open_business "$data" "$business"
folder=$(footprint_business_dir "$data" "$business")
echo "$name: seeding $sales archived sales, $per_day a business day" >&2
"$history_seed" "$folder" --sales "$sales" --per-day "$per_day" >&2
du -sh "$folder/sales.sqlite" | sed "s|^|$name: sales.sqlite |" >&2

# A stored (UTC, "+00:00") text of a local time of the zone.
stored() { date -u -d "TZ=\"$TZ\" $1" +%Y-%m-%dT%H:%M:%S+00:00; }

# figure command date floor-kind from to
measure() {
  local figure=$1 command=$2 date=$3 kind=$4 from=$5 to=$6 till floor t f tc fc ratio cpu_ratio
  till=$(XDG_DATA_HOME="$data" "$history_driver" "$till_exe" "$command" "$date" "$calls" "$warmup" \
    "$work/$command.reply" "$work/$command.console")
  floor=$("$history_floor" "$folder/sales.sqlite" "$kind" "$from" "$to" "$calls" "$warmup")
  echo "$name: $command: $till" >&2
  echo "$name: floor ($kind): $floor" >&2
  if [ -n "${BELMO_BENCH_TOTALS_KEEP:-}" ]; then
    mkdir -p "$BELMO_BENCH_TOTALS_KEEP"
    cp "$work/$command.reply" "$BELMO_BENCH_TOTALS_KEEP/"
  fi
  t=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<< "$till")
  f=$(sed -n 's/.*p50_ms=\([0-9.]*\).*/\1/p' <<< "$floor")
  tc=$(sed -n 's/.*cpu_ms_per_call=\([0-9.]*\).*/\1/p' <<< "$till")
  fc=$(sed -n 's/.*cpu_ms_per_call=\([0-9.]*\).*/\1/p' <<< "$floor")
  ratio=$(awk -v a="$t" -v b="$f" 'BEGIN { print a / b }')
  cpu_ratio=$(awk -v a="$tc" -v b="$fc" 'BEGIN { print (a == "" || b == "" || b <= 0) ? "-" : a / b }')
  bench_ratio_row 43.2 "$figure" "$t ms" "$f ms" "$ratio" "$cpu_ratio" 2
}

# 12345678 -> 12,345,678
grouped() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<< "$1"; }

measure "get_sales_by_month, $sales archived sales (a month of $(grouped "$month_sales")), vs one grouping query" \
  get_sales_by_month "2026-11-15T17:00:00.000Z" month "$(stored '2026-11-01 03:00')" "$(stored '2026-12-01 03:00')"
day_from=$(stored '2026-11-20 03:00')
day_to=$(stored '2026-11-21 03:00')
measure "get_sales_by_day, $sales archived sales (a day of $(grouped "$per_day") with their lines), vs one joining query" \
  get_sales_by_day "2026-11-20T17:00:00.000Z" day "$day_from" "$day_to"
# Beside it, on the console: the same statement writing the reply's JSON.
json_floor=$("$history_floor" "$folder/sales.sqlite" day-json "$day_from" "$day_to" "$calls" "$warmup")
echo "$name: floor writing the day's JSON (day-json, not the goal's floor): $json_floor" >&2
