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
# Against a floor on the same disk, each run: the sale floor
# (bench/sale/sale_floor.c --latency, on a copy of a database made by the db
# layer) recording sales one after the other, each one timed, while a
# neighbour works on another file of the same folder, until the neighbour is
# done:
#   - for the drain, the drain floor (bench/sync/drain_floor.c) draining the
#     same number of queued sales to a development backend of its own;
#   - for the pull, the sqlite3 program writing what the pull stores for the
#     same number of events (a product row upserted and its applied-event
#     mark) in transactions of 250 events, as the pull commits them, with the
#     till's pragmas, as fast as it can: no fetching or reading of pages in
#     between, so it commits more often than the pull does.
# The figures: the till's p99 during each phase against the sale floor's p99
# beside the matching neighbour, medians of the runs; and the idle p99
# against the sale floor's p99 alone (as many sales, no neighbour).
#
# The CPU ratio beside each of them: the till's process CPU over the phase
# (user + system, every thread: the sales and their pushes, the drain or the
# pull, and the watch that polls the queue every 5 ms) against what the
# floors spend on the same work: the neighbour's CPU (its whole process)
# plus the upload floor's CPU per sale (the sale and its upload, as the till
# is signed in: bench/sale/sale_floor.c --upload, IDLE sales to a
# development backend of its own, each run) times the sales the till
# recorded in the phase (the sale floor beside the neighbour records its own
# count, as fast as it can). The target (≤ 1.5) holds for both ratios. The p99 against the idle p50 is a
# spread within one run, with no floor program: no CPU ratio.
#
# And the peak size of the till's database.sqlite-wal over the three phases,
# the largest of the runs, in MB (2^20 bytes) and in pages (the file size
# over the page size), ≤ 16 MB: the driver stats the file when each phase
# starts, after every sale and when the phase ends (the looks' CPU is left
# out of the phase's); the phase it was reached in is named beside it. A
# size: no floor, no ratio. The drain phase's queue is written in commits of
# 500 sales, a steady load's size: one transaction of all of them would take
# the log from its steady size to a few thousand pages at once, and a reader
# open then keeps it from restarting, so the peak would be the set-up's, not
# the till's.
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
floor_exe="$build/bench/sale/bench_sale_floor"
seed_exe="$build/bench/sale/bench_sale_inprocess"
drain_exe="$build/bench/sync/bench_sync_drain"
drain_floor_exe="$build/bench/sync/bench_sync_drain_floor"
for exe in "$busy_exe" "$floor_exe" "$seed_exe" "$drain_exe" "$drain_floor_exe"; do
  [ -x "$exe" ] || { echo "7-busy: missing $exe" >&2; exit 1; }
done
command -v sqlite3 > /dev/null || { echo "7-busy: the pull's floor needs the sqlite3 program" >&2; exit 1; }

bench_workdir busy

# The floors' files: the sale floor's database, the drain floor's queue and
# the pull floor's script.
"$seed_exe" --make-db "$work/seed.sqlite" > "$work/make-db.err" 2>&1 || { cat "$work/make-db.err" >&2; exit 1; }
"$drain_exe" --make-db "$work/queue.sqlite" "$queued" > "$work/make-db.err" 2>&1 ||
  { cat "$work/make-db.err" >&2; exit 1; }
awk -v n="$events" 'BEGIN {
  print "PRAGMA busy_timeout = 5000;"
  print "PRAGMA journal_mode = WAL;"
  print "PRAGMA foreign_keys = ON;"
  print "CREATE TABLE IF NOT EXISTS applied_events (event_id TEXT PRIMARY KEY NOT NULL, seq INTEGER, applied_at TEXT NOT NULL);"
  for (i = 1; i <= n; i++) {
    if (i % 250 == 1) print "BEGIN IMMEDIATE;"
    printf "INSERT INTO products (id, name, price, code) VALUES (\x27p-seed-%d\x27, \x27Producto %d\x27, %d, \x27\x27) ", i, i, 1000 + i
    print "ON CONFLICT(id) DO UPDATE SET name = excluded.name, price = excluded.price, code = excluded.code;"
    printf "INSERT OR IGNORE INTO applied_events (event_id, seq, applied_at) VALUES (\x27ev-%d\x27, %d, \x272026-01-01T00:00:00.000000000+00:00\x27);\n", i, i
    if (i % 250 == 0 || i == n) print "COMMIT;"
  }
}' > "$work/pull-floor.sql"

# The pull's floor: the script above run on database $1.
write_pull_rows() { sqlite3 -bail "$1" < "$work/pull-floor.sql" > /dev/null; }

# The sale floor beside a neighbour: `floor_beside NAME COMMAND...` runs
# COMMAND (its output to $work/NAME.out) and the sale floor until COMMAND
# ends (FLOOR_SALES of them at least, default 1); the sale floor's line goes
# to $work/NAME.line, the neighbour's CPU seconds (user + system of its
# processes) to $work/NAME.cpu.
floor_beside() {
  local name=$1
  shift
  cp "$work/seed.sqlite" "$work/floor.sqlite"
  rm -f "$work/floor.sqlite-wal" "$work/floor.sqlite-shm" "$work/stop"
  # `times` in the subshell: its second line is the CPU of the subshell's
  # own children (a forked shell starts them at 0), as "1m2.345s 0m6.789s".
  ( "$@" > "$work/$name.out" 2> "$work/$name.err"; times > "$work/$name.times"; touch "$work/stop" ) &
  local neighbour=$!
  "$floor_exe" --latency "$work/stop" "$work/floor.sqlite" "${FLOOR_SALES:-1}" > "$work/$name.line" ||
    { wait "$neighbour"; exit 1; }
  wait "$neighbour"
  sed -n 2p "$work/$name.times" | awk '{
    s = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); s += p[1] * 60 + p[2] }
    print s }' > "$work/$name.cpu"
  echo "7-busy run $run/$runs floor beside the $name floor: $(cat "$work/$name.line"), neighbour cpu_seconds=$(cat "$work/$name.cpu")" >&2
}

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
for f in idle-p50 idle-p99 idle-sales idle-cpu drain-p99 drain-sales drain-seconds drain-cpu pull-p99 pull-sales \
  pull-seconds pull-cpu drain-floor-p99 pull-floor-p99 idle-floor-p99 drain-floor-cpu pull-floor-cpu \
  idle-floor-cpu wal; do : > "$work/$f"; done
# The floors' CPU for a phase's work: the neighbour's CPU plus the upload
# floor's CPU per sale times the sales the till recorded in the phase.
floor_cpu() {  # NAME PHASE
  awk -v n="$(cat "$work/$1.cpu")" -v per_sale="$(field cpu_ms_per_sale < "$work/upload.line")" \
    -v sales="$(grep "^phase=$2 " "$work/busy.txt" | field sales)" 'BEGIN { print n + per_sale / 1e3 * sales }'
}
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
  for phase in idle drain pull; do
    grep "^phase=$phase " "$work/busy.txt" | field p99_ms >> "$work/$phase-p99"
    grep "^phase=$phase " "$work/busy.txt" | field sales >> "$work/$phase-sales"
    grep "^phase=$phase " "$work/busy.txt" | field cpu_seconds >> "$work/$phase-cpu"
  done
  for phase in drain pull; do
    grep "^phase=$phase " "$work/busy.txt" | field seconds >> "$work/$phase-seconds"
  done
  # The log's peak of each phase: "phase bytes page_size".
  for phase in idle drain pull; do
    grep "^phase=$phase " "$work/busy.txt" | {
      read -r line
      echo "$phase $(echo "$line" | field wal_peak_bytes) $(echo "$line" | field wal_page_size)"
    } >> "$work/wal"
  done

  # The upload floor's CPU per sale.
  bench_backend_start "$work" bench-sale || exit 1
  cp "$work/seed.sqlite" "$work/upload-floor.sqlite"
  rm -f "$work/upload-floor.sqlite-wal" "$work/upload-floor.sqlite-shm"
  "$floor_exe" --upload "$BENCH_BACKEND_URL" "$(printf '%s' "$BENCH_SESSION" | jq -r .token)" \
    "$work/upload-floor.sqlite" "$idle" > "$work/upload.line"
  bench_backend_stop
  echo "7-busy run $run/$runs upload floor: $(cat "$work/upload.line")" >&2

  # The sale floor alone, as many sales as the idle phase (its neighbour
  # ends at once).
  FLOOR_SALES=$idle floor_beside idle true
  field p99_ms < "$work/idle.line" >> "$work/idle-floor-p99"
  floor_cpu idle idle >> "$work/idle-floor-cpu"

  bench_backend_start "$work" biz-1 || exit 1
  token=$(printf '%s' "$BENCH_SESSION" | jq -r .token)
  cp "$work/queue.sqlite" "$work/drain-floor.sqlite"
  rm -f "$work/drain-floor.sqlite-wal" "$work/drain-floor.sqlite-shm"
  floor_beside drain "$drain_floor_exe" "$BENCH_BACKEND_URL" "$token" "$work/drain-floor.sqlite"
  bench_backend_stop
  drained=$(awk '$1 == "sales" { print $2 }' "$work/drain.out")
  [ "$drained" = "$queued" ] || { echo "7-busy: the drain floor uploaded $drained of $queued sales" >&2; cat "$work/drain.err" >&2; exit 1; }
  field p99_ms < "$work/drain.line" >> "$work/drain-floor-p99"
  floor_cpu drain drain >> "$work/drain-floor-cpu"

  cp "$work/seed.sqlite" "$work/pull-floor.sqlite"
  rm -f "$work/pull-floor.sqlite-wal" "$work/pull-floor.sqlite-shm"
  floor_beside pull write_pull_rows "$work/pull-floor.sqlite"
  [ ! -s "$work/pull.err" ] || { echo "7-busy: the pull floor failed:" >&2; cat "$work/pull.err" >&2; exit 1; }
  stored=$(sqlite3 "$work/pull-floor.sqlite" "SELECT COUNT(*) FROM applied_events")
  [ "$stored" = "$events" ] || { echo "7-busy: the pull floor stored $stored of $events events" >&2; exit 1; }
  field p99_ms < "$work/pull.line" >> "$work/pull-floor-p99"
  floor_cpu pull pull >> "$work/pull-floor-cpu"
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
  }' | bench_no_cpu
done
ratio() { awk -v a="$(bench_median < "$1")" -v b="$(bench_median < "$2")" 'BEGIN { print (a == "-" || b == "-" || b <= 0) ? "-" : a / b }'; }
ms() { bench_fmt '%.3f ms' "$(bench_median < "$1")"; }
for phase in idle drain pull; do
  case $phase in
    idle) what="idle, $idle sales (floor: the sale floor's p99 alone, as many sales; CPU: the upload floor's)"; target=- ;;
    drain) what="while the drain uploads $queued queued sales (floor: the sale floor's p99 beside the drain floor)"; target=1.5 ;;
    pull) what="while a pull applies $events events (floor: the sale floor's p99 beside $events events written)"; target=1.5 ;;
  esac
  bench_ratio_row 43.5 "create_sale p99 $what" "$(ms "$work/$phase-p99")" "$(ms "$work/$phase-floor-p99")" \
    "$(ratio "$work/$phase-p99" "$work/$phase-floor-p99")" "$(ratio "$work/$phase-cpu" "$work/$phase-floor-cpu")" "$target"
done
# The log's peak over the phases and the runs (a size: no floor, no ratio).
awk -v runs="$runs" '
  NR == 1 || $2 + 0 > peak { peak = $2 + 0; page = $3 + 0; phase = $1 }
  END {
    mb = peak / 1048576
    shown = (page > 0) ? sprintf("%.2f MB (%.0f pages)", mb, peak / page) : sprintf("%.2f MB", mb)
    printf "7\tdatabase.sqlite-wal peak over the idle, drain and pull phases (looked at after every sale, the largest of %d runs; reached in the %s phase)\t%s\t-\t-\t≤ 16 MB\t%s\n",
      runs, phase, shown, (mb <= 16 ? "met" : "not met")
  }' "$work/wal" | bench_no_cpu
