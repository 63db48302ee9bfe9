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
# beside the matching neighbour, medians of the runs.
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
# ends; the sale floor's line goes to $work/NAME.line.
floor_beside() {
  local name=$1
  shift
  cp "$work/seed.sqlite" "$work/floor.sqlite"
  rm -f "$work/floor.sqlite-wal" "$work/floor.sqlite-shm" "$work/stop"
  ( "$@" > "$work/$name.out" 2> "$work/$name.err"; touch "$work/stop" ) &
  local neighbour=$!
  "$floor_exe" --latency "$work/stop" "$work/floor.sqlite" 1 > "$work/$name.line" ||
    { wait "$neighbour"; exit 1; }
  wait "$neighbour"
  echo "7-busy run $run/$runs floor beside the $name floor: $(cat "$work/$name.line")" >&2
}

field() { sed -n "s/.*\b$1=\([0-9.]*\).*/\1/p"; }
for f in idle-p50 drain-p99 drain-sales drain-seconds pull-p99 pull-sales pull-seconds drain-floor-p99 \
  pull-floor-p99; do : > "$work/$f"; done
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
  for phase in drain pull; do
    grep "^phase=$phase " "$work/busy.txt" | field p99_ms >> "$work/$phase-p99"
    grep "^phase=$phase " "$work/busy.txt" | field sales >> "$work/$phase-sales"
    grep "^phase=$phase " "$work/busy.txt" | field seconds >> "$work/$phase-seconds"
  done

  bench_backend_start "$work" biz-1 || exit 1
  token=$(printf '%s' "$BENCH_SESSION" | jq -r .token)
  cp "$work/queue.sqlite" "$work/drain-floor.sqlite"
  rm -f "$work/drain-floor.sqlite-wal" "$work/drain-floor.sqlite-shm"
  floor_beside drain "$drain_floor_exe" "$BENCH_BACKEND_URL" "$token" "$work/drain-floor.sqlite"
  bench_backend_stop
  drained=$(awk '$1 == "sales" { print $2 }' "$work/drain.out")
  [ "$drained" = "$queued" ] || { echo "7-busy: the drain floor uploaded $drained of $queued sales" >&2; cat "$work/drain.err" >&2; exit 1; }
  field p99_ms < "$work/drain.line" >> "$work/drain-floor-p99"

  cp "$work/seed.sqlite" "$work/pull-floor.sqlite"
  rm -f "$work/pull-floor.sqlite-wal" "$work/pull-floor.sqlite-shm"
  floor_beside pull write_pull_rows "$work/pull-floor.sqlite"
  [ ! -s "$work/pull.err" ] || { echo "7-busy: the pull floor failed:" >&2; cat "$work/pull.err" >&2; exit 1; }
  stored=$(sqlite3 "$work/pull-floor.sqlite" "SELECT COUNT(*) FROM applied_events")
  [ "$stored" = "$events" ] || { echo "7-busy: the pull floor stored $stored of $events events" >&2; exit 1; }
  field p99_ms < "$work/pull.line" >> "$work/pull-floor-p99"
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
  }'
done
for phase in drain pull; do
  case $phase in
    drain) what="while the drain uploads $queued queued sales (floor: the sale floor's p99 beside the drain floor)" ;;
    pull) what="while a pull applies $events events (floor: the sale floor's p99 beside $events events written)" ;;
  esac
  awk -v what="$what" -v p99="$(bench_median < "$work/$phase-p99")" -v f="$(bench_median < "$work/$phase-floor-p99")" 'BEGIN {
    r = p99 / f
    printf "43.5\tcreate_sale p99 %s\t%.3f ms\t%.3f ms\t%.2f\t≤ 1.5\t%s\n", what, p99, f, r, (r <= 1.5 ? "met" : "not met")
  }'
done
