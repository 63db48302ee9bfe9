#!/usr/bin/env bash
# Goal 10: a busy till while its backend hangs, then answers again. Signed
# in against the development backend, `belmo --headless` gets 60
# "create_sale" a second (each line sent when due, whether or not the
# earlier ones were answered) in two runs, each on a fresh till and a fresh
# backend:
#   - the control: the backend answering all along, for as long as the hang
#     lasts;
#   - the hang: from SETTLE seconds in, PUT /dev/hang (every API request is
#     read and held with no answer: the backend accepts, never answers) for
#     HANG seconds; then DELETE /dev/hang (it answers again and closes the
#     held connections with no reply), the sales stop, and the run waits
#     until the backend holds every sale the till answered for.
# The first SETTLE seconds of each run (the sign-in's own jobs, the sales
# uploading as usual) are left out of both.
#
# A sale's time is from when its line was due to its answer, so a till that
# stops reading its input is charged the wait. The rows: the sales' p99 and
# slowest answer during the hang (≤ 100 ms, ≤ 1 s), with the control's
# beside them in the floor column and their ratio (no floor program: the
# control is the same load with the backend answering); the sales refused
# (answered an error) in the hang's run, 0; every sale the till answered for
# held by the backend, and once: none missing, none extra, none recorded
# twice, none sent again after the backend had it (the backend's counts at
# /dev/businesses/ID/sales/counts); the time from the release to the last
# sale held; and the till's CPU (user + system, every thread) over the hang
# and over the control's same span, beside their wall time, the CPU ratio
# the hang's against the control's. The console gets the p99 and slowest of
# each minute of the hang, the first refusals and the till's console lines
# that say the database was locked. At the defaults it takes 11 minutes or
# so; BELMO_BENCH_HANG_SECONDS=60 makes a short form of it.
#
# And the peak size of the till's database.sqlite-wal in the hang's run,
# with the control's beside it (floor column) and their ratio, in MB (2^20
# bytes) and in pages (the file size over the page size), ≤ 16 MB. The till
# is a process of its own, driven at a rate rather than sale by sale, so a
# sampler in this script stats the file once a second from the start of
# the run to its end (the recovery included): a peak that lasts less than a
# second between two looks can be missed.
#
#   BELMO_BENCH_BUILD               the Release build folder (set by scripts/bench)
#   BELMO_BENCH_HANG_SECONDS        the hang's length, and the control's (default 300)
#   BELMO_BENCH_HANG_RATE           sales a second (default 60)
#   BELMO_BENCH_HANG_SETTLE         seconds before the hang, left out (default 10)
#   BELMO_BENCH_HANG_RECOVER_LIMIT  the most seconds to wait for the answers, and
#                                   again for the backend to hold them (default 600)
set -euo pipefail
name=10-hang
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"

hang=${BELMO_BENCH_HANG_SECONDS:-300}
rate=${BELMO_BENCH_HANG_RATE:-60}
settle=${BELMO_BENCH_HANG_SETTLE:-10}
limit=${BELMO_BENCH_HANG_RECOVER_LIMIT:-600}
footprint_check_build belmo backend seed probe
footprint_start
command -v jq > /dev/null || { echo "$name: needs jq" >&2; exit 1; }

sale='{"id": {n}, "cmd": "create_sale", "args": {"sale": {"items": [{"productId": "p1", "quantity": 2, "productUnitPrice": 1500, "productName": "Café"}], "destination": "Llevar", "paymentMethod": 0}}}'
total=$(awk -v s="$settle" -v h="$hang" 'BEGIN { print s + h }')

# One run: `soak_run RUN HANGS` (HANGS 1 for the hang) on a till and a
# backend of its own; leaves $work/RUN.{out,latency,replies,console,counts,
# held,answered}.
soak_run() {
  local run=$1 hangs=$2 business="bench-hang-$1"
  footprint_start_backend "$business"
  local origin=${BELMO_API_BASE_URL%api/}
  local counts_url="${origin}dev/businesses/$business/sales/counts"
  local data="$work/$run.data"
  footprint_open_business "$data" "$business"
  "$seed_exe" "$(footprint_business_dir "$data" "$business")" --product p1 > /dev/null 2>&1
  # Recovered: the backend holds as many sales as the till answered for
  # (the answers are all in by the time this is first asked).
  cat > "$work/$run.until" << EOF
ok=\$(grep -c '^{"id":[0-9][0-9][0-9][0-9]*,"ok"' "$work/$run.replies")
held=\$(curl -s --max-time 10 "$counts_url" | jq '.result.held')
[ -n "\$held" ] && [ "\$held" -ge "\$ok" ]
EOF
  local start=true stop=true
  if [ "$hangs" = 1 ]; then
    start="curl -s -o /dev/null --max-time 10 -X PUT ${origin}dev/hang"
    stop="curl -s -o /dev/null --max-time 10 -X DELETE ${origin}dev/hang"
  fi
  echo "$name: $run: $rate sales/s for ${total}s, $([ "$hangs" = 1 ] && echo "the backend hanging from ${settle}s to ${total}s" || echo "the backend answering")" >&2
  # The log's size once a second, one size a line (0 while it is not
  # there), until the run ends; the sampler also ends with this script.
  local wal_file
  wal_file="$(footprint_business_dir "$data" "$business")/database.sqlite-wal"
  ( while kill -0 "$$" 2> /dev/null; do stat -c %s "$wal_file" 2> /dev/null || echo 0; sleep 1; done ) \
    < /dev/null > "$work/$run.wal" 2> /dev/null &
  local wal_sampler=$!
  # The --at commands mark the span measured (a CPU reading just before
  # each); a no-op for the control.
  XDG_DATA_HOME="$data" "$probe_exe" soak --seconds "$total" --sample 10 --rate "$rate" \
    --first "{\"id\": 1, \"cmd\": \"set_user_authenticated\", \"args\": {\"user\": $session}}" --every "$sale" \
    --at "$settle:$start" --at "$total:$stop" \
    --until "sh $work/$run.until" \
    --until-every 0.5 --until-timeout "$limit" --latency "$work/$run.latency" \
    --replies "$work/$run.replies" --log "$work/$run.console" -- "$belmo_exe" --headless |
    tee "$work/$run.out" | while read -r kind a b c; do
      # Read here line by line: an awk may read its input in blocks and show the progress only at the end.
      case $kind in
        sample) [ "$(awk -v s="$a" 'BEGIN { print (s % 60 == 0) }')" = 0 ] ||
          printf '%s: %s: %6ss  VmRSS %s kB  threads %s\n' "$name" "$run" "$a" "$b" "$c" >&2 ;;
        at | sent | answered | until) echo "$name: $run: $kind $a $b $c" >&2 ;;
      esac
    done
  kill -TERM "$wal_sampler" 2> /dev/null || true
  wait "$wal_sampler" 2> /dev/null || true
  stat -c %s "$wal_file" >> "$work/$run.wal" 2> /dev/null || true
  # The page size of the database (the 16 bits at offset 16 of its header,
  # 1 standing for 65536).
  od -An -tu1 -j16 -N2 "${wal_file%-wal}" 2> /dev/null |
    awk 'NF == 2 { p = $1 * 256 + $2; print (p == 1 ? 65536 : p) }' > "$work/$run.page"
  curl -s --max-time 60 "$counts_url" | jq -c .result > "$work/$run.counts"
  curl -s --max-time 120 "${origin}dev/businesses/$business/sales" | jq -r '.result[].id' | sort > "$work/$run.held"
  jq -R -r 'fromjson? | select(type == "object" and (.id | type) == "number" and .id >= 1000 and has("ok")) | .ok.id' \
    "$work/$run.replies" | sort > "$work/$run.answered"
  bench_backend_stop
}

# `span RUN`: the measured span's "from to cpu_from cpu_to": the times and
# CPU readings of the two --at commands.
span() {
  awk '$1 == "cpu" { t = $2; c = $3 } $1 == "at" { n++; at_t[n] = t; at_c[n] = c }
       END { print at_t[1], at_t[2], at_c[1], at_c[2] }' "$work/$1.out"
}

# `stats RUN FROM TO`: "sales p99_ms max_ms refused unanswered" of the sales
# due in [FROM, TO).
stats() {
  awk -v a="$2" -v b="$3" '$2 >= a && $2 < b {
      n++; if ($4 == "-") { lost++; next } if ($5 != 1) refused++; print ($4 - $2) * 1000 }
    END { printf "# %d %d %d\n", n, refused, lost > "/dev/stderr" }' "$work/$1.latency" 2> "$work/$1.count" |
    sort -g > "$work/$1.ms"
  local n refused lost
  read -r _ n refused lost < "$work/$1.count"
  awk -v n="$n" -v r="$refused" -v l="$lost" '{ v[NR] = $1 } END {
    if (NR == 0) { print n, "-", "-", r, l; exit }
    i = int(0.99 * NR) + 1; if (i > NR) i = NR
    printf "%d %.1f %.1f %d %d\n", n, v[i], v[NR], r, l }' "$work/$1.ms"
}

soak_run control 0
soak_run hang 1

read -r c_from c_to c_cpu_from c_cpu_to < <(span control)
read -r h_from h_to h_cpu_from h_cpu_to < <(span hang)
read -r c_n c_p99 c_max c_refused c_lost < <(stats control "$settle" "$total")
read -r h_n h_p99 h_max h_refused h_lost < <(stats hang "$settle" "$total")
c_cpu=$(awk -v a="$c_cpu_from" -v b="$c_cpu_to" 'BEGIN { printf "%.1f", b - a }')
h_cpu=$(awk -v a="$h_cpu_from" -v b="$h_cpu_to" 'BEGIN { printf "%.1f", b - a }')
c_wall=$(awk -v a="$c_from" -v b="$c_to" 'BEGIN { printf "%.1f", b - a }')
h_wall=$(awk -v a="$h_from" -v b="$h_to" 'BEGIN { printf "%.1f", b - a }')
echo "$name: control: $c_n sales in ${c_wall}s: p99 $c_p99 ms, slowest $c_max ms, refused $c_refused, unanswered $c_lost; CPU ${c_cpu}s" >&2
c_answered=$(wc -l < "$work/control.answered")
c_missing=$(comm -23 "$work/control.answered" "$work/control.held" | wc -l)
echo "$name: control: answered with a sale $c_answered, the backend holds $(wc -l < "$work/control.held") ($c_missing missing), counts $(cat "$work/control.counts")" >&2
echo "$name: hang: $h_n sales in ${h_wall}s: p99 $h_p99 ms, slowest $h_max ms, refused $h_refused, unanswered $h_lost; CPU ${h_cpu}s" >&2
# Minute by minute through the hang: when the answers slow down.
awk -v a="$settle" -v b="$total" '$2 >= a && $2 < b && $4 != "-" { m = int(($2 - a) / 60); print m, ($4 - $2) * 1000 }' \
  "$work/hang.latency" | sort -k1,1n -k2,2g | awk -v n="$name" '
  function flush() { if (c) { i = int(0.99 * c) + 1; if (i > c) i = c
    printf "%s: hang: minute %d: %d sales, p99 %.1f ms, slowest %.1f ms\n", n, m + 1, c, v[i], v[c] > "/dev/stderr" } }
  $1 != m { flush(); m = $1; c = 0 } { v[++c] = $2 } END { flush() }'
# The first refusals, as the till answered them and as its console tells why.
jq -R -r 'fromjson? | select(type == "object" and (.id | type) == "number" and .id >= 1000 and has("error")) | tojson' \
  "$work/hang.replies" | head -3 | sed "s/^/$name: hang: refused: /" >&2
echo "$name: hang: console lines \"database is locked\": $(grep -c 'database is locked' "$work/hang.console" || true)" >&2
grep -m 2 'database is locked' "$work/hang.console" | cut -c 1-300 | sed "s/^/$name: hang: console: /" >&2 || true

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "-" || b == "-" || b <= 0) ? "-" : sprintf("%.2f", a / b) }'; }
met() { awk -v v="$1" -v t="$2" 'BEGIN { print (v != "-" && v + 0 <= t + 0) ? "met" : "not met" }'; }
label="${rate} sales/s, signed in, backend hanging ${hang}s"
cpu_ratio=$(ratio "$h_cpu" "$c_cpu")
bench_row 10 "$label: create_sale p99 in the hang, $h_n sales (floor: the control's, backend answering)" \
  "$(bench_fmt '%.1f ms' "$h_p99")" "$(bench_fmt '%.1f ms' "$c_p99")" "$(ratio "$h_p99" "$c_p99")" "$cpu_ratio" \
  "≤ 100 ms" "$(met "$h_p99" 100)"
bench_row 10 "$label: slowest create_sale in the hang (floor: the control's)" \
  "$(bench_fmt '%.1f ms' "$h_max")" "$(bench_fmt '%.1f ms' "$c_max")" "$(ratio "$h_max" "$c_max")" "-" \
  "≤ 1000 ms" "$(met "$h_max" 1000)"
h_sent=$(awk '$1 == "sent" { print $2 }' "$work/hang.out")
h_errors=$(jq -R -r 'fromjson? | select(type == "object" and (.id | type) == "number" and .id >= 1000 and has("error")) | .id' \
  "$work/hang.replies" | wc -l)
h_unanswered=$(awk '$4 == "-"' "$work/hang.latency" | wc -l)
verdict=$( [ "$h_errors" = 0 ] && [ "$h_unanswered" = 0 ] && echo met || echo "not met")
bench_row 10 "$label: sales refused (answered an error), of $h_sent sent in the run" \
  "$h_errors ($h_unanswered unanswered)" "-" "-" "-" "0" "$verdict"

answered=$(wc -l < "$work/hang.answered")
held=$(wc -l < "$work/hang.held")
missing=$(comm -23 "$work/hang.answered" "$work/hang.held" | wc -l)
extra=$(comm -13 "$work/hang.answered" "$work/hang.held" | wc -l)
read -r arrivals recorded_again arrived_again < <(jq -r '"\(.arrivals) \(.recordedAgain) \(.arrivedAgain)"' "$work/hang.counts") || true
echo "$name: hang: answered with a sale $answered of $h_sent ($h_errors refused); the backend holds $held, $arrivals arrivals; missing $missing, extra $extra, recorded again $recorded_again, sent again $arrived_again" >&2
# The refused sales have their own row: here every sale the till answered
# for, and nothing else, is on the backend once.
verdict=$( [ "$h_unanswered" = 0 ] && [ "$missing" = 0 ] && [ "$extra" = 0 ] && [ "$recorded_again" = 0 ] &&
  [ "$arrived_again" = 0 ] && echo met || echo "not met")
bench_row 10 "$label: sales answered with a sale, on the backend after the hang" \
  "$answered answered, $held held, $missing missing, $extra extra, $recorded_again recorded again, $arrived_again sent again" \
  "-" "-" "-" "all, once" "$verdict"

read -r until_s until_state < <(awk '$1 == "until" { print $2, $3 }' "$work/hang.out") || true
recover_cpu=$(awk -v from="$h_cpu_to" '$1 == "until" { u = 1; next } u && $1 == "cpu" { printf "%.1f", $3 - from; exit }' "$work/hang.out")
if [ "${until_state:-}" = ok ]; then
  recovered=$(awk -v a="$h_to" -v b="$until_s" 'BEGIN { printf "%.1f s (CPU %s s)", b - a, "'"${recover_cpu:--}"'" }')
else
  recovered="not within ${limit}s"
fi
bench_row 10 "$label: time to recover (the hang released to every sale held)" "$recovered" "-" "-" "-" "-" "-"
bench_row 10 "$label: the till's CPU over the hang, beside its wall (floor: the control's)" \
  "${h_cpu} s in ${h_wall} s" "${c_cpu} s in ${c_wall} s" "-" "$cpu_ratio" "-" "-"
# The log's peaks (sizes: no CPU ratio).
wal_peak() { sort -g "$work/$1.wal" | tail -1; }
wal_shown() {  # RUN: "X MB (P pages)"
  awk -v b="$(wal_peak "$1")" -v p="$(cat "$work/$1.page")" 'BEGIN {
    if (b == "") { print "-"; exit }
    if (p > 0) printf "%.2f MB (%.0f pages)\n", b / 1048576, b / p; else printf "%.2f MB\n", b / 1048576 }'
}
h_wal=$(wal_peak hang)
echo "$name: database.sqlite-wal peak: hang $h_wal bytes, control $(wal_peak control) bytes (sampled every second)" >&2
bench_row 10 "$label: database.sqlite-wal peak in the run, sampled every second (floor: the control's)" \
  "$(wal_shown hang)" "$(wal_shown control)" "$(ratio "$h_wal" "$(wal_peak control)")" "-" "≤ 16 MB" \
  "$(met "$(awk -v b="${h_wal:--}" 'BEGIN { print (b == "-") ? "-" : b / 1048576 }')" 16)"
bench_row 10 "control, ${rate} sales/s for ${hang}s, backend answering: create_sale p99 and slowest, refused" \
  "$(bench_fmt '%.1f' "$c_p99") ms, $(bench_fmt '%.1f' "$c_max") ms, $c_refused" "-" "-" "-" "-" "-"
