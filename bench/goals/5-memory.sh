#!/usr/bin/env bash
# Goal 5: the resident memory of an idle `belmo --headless` (business open
# from the settings, no session, a development backend on loopback): VmRSS
# a few seconds after the console line "Aplicación iniciada correctamente",
# the median of a few runs. The console gets what makes it up: the mapped
# files grouped by kind (WebKitGTK, JavaScriptCore, GTK and its stack, ...)
# with their resident and proportional sizes, and the largest mappings.
#
# With BELMO_BENCH_LONG=1 also the soak: signed in against the development
# backend, one "create_sale" a second for an hour while the drain uploads,
# VmRSS sampled every minute. Growth is the last sample less the one at a
# sixth of the way (10 minutes of an hour: caches and pools have filled by
# then); the first-to-last figure is on the console.
#
# With BELMO_BENCH_LONG=1 (or BELMO_BENCH_SOAK60=1 alone: the idle figure and
# this one) also the busy soak: signed in, 60 "create_sale" a second for 10
# minutes while each sale's push uploads, with a stall of the development
# backend in the middle (PUT /dev/hang: every API request is held with no
# answer, not refused, for 30 s; then DELETE /dev/hang and it answers again).
# VmRSS and the thread count (Threads of /proc/PID/status) are sampled every
# 2 s. Its rows: VmRSS at the end (the uploads all done), ≤ 30 MB; the peak
# thread count during the stall against the steady count (the median of the
# minute before the stall); the count 30 s after the stall ended, which is
# back near the steady size when it is at most steady + 4 (the idle blocking
# threads of the stall and of its catch-up retire after 10 s idle: what is
# left is the few the steady trickle keeps warm); and every sale answered
# and held by the backend exactly once (the ids the till answered against
# the ids the backend holds).
#
# The figures are sizes and counts with absolute targets, without a floor
# program: no ratio and no CPU ratio ("-"); the load column is the load of
# the runs.
#
#   BELMO_BENCH_BUILD            the Release build folder (set by scripts/bench)
#   BELMO_BENCH_MEMORY_RUNS      idle runs (default 3)
#   BELMO_BENCH_MEMORY_SETTLE    seconds after the line (default 5)
#   BELMO_BENCH_LONG=1           run the soak too
#   BELMO_BENCH_SOAK_SECONDS     its length (default 3600)
#   BELMO_BENCH_SOAK_SAMPLE      seconds between samples (default 60)
#   BELMO_BENCH_SOAK60=1         run the busy soak without BELMO_BENCH_LONG
#   BELMO_BENCH_SOAK60_SECONDS   its length (default 600)
#   BELMO_BENCH_SOAK60_RATE      its sales a second (default 60)
#   BELMO_BENCH_SOAK60_STALL     the stall's length in seconds (default 30),
#                                from the middle of the soak
#   BELMO_BENCH_SOAK60_SAMPLE    seconds between samples (default 2)
set -euo pipefail
name=5-memory
here=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"

runs=${BELMO_BENCH_MEMORY_RUNS:-3}
settle=${BELMO_BENCH_MEMORY_SETTLE:-5}
soak_seconds=${BELMO_BENCH_SOAK_SECONDS:-3600}
soak_sample=${BELMO_BENCH_SOAK_SAMPLE:-60}
business=bench-memory
footprint_check_build belmo backend seed probe
footprint_start
footprint_start_backend "$business"

data="$work/data"
footprint_open_business "$data" "$business"
"$seed_exe" "$(footprint_business_dir "$data" "$business")" --product p1 > /dev/null 2>&1

: > "$work/rss.kb"
for i in $(seq "$runs"); do
  XDG_DATA_HOME="$data" "$probe_exe" memory --settle "$settle" --top 20 -- "$belmo_exe" --headless > "$work/memory.$i"
  rss=$(awk '$1 == "rss_kb" { print $2 }' "$work/memory.$i")
  echo "$rss" >> "$work/rss.kb"
  echo "$name: run $i: VmRSS $rss kB" >&2
done
read -r rss_med rss_min rss_max < <(footprint_stats < "$work/rss.kb")
last="$work/memory.$runs"
{
  echo "$name: idle VmRSS median $rss_med kB (min $rss_min, max $rss_max); last run:"
  awk '$1 ~ /_kb$/ || $1 == "libraries" { printf "  %-10s %s\n", $1, $2 }' "$last"
  echo "  by kind (Rss kB, Pss kB, mappings):"
  awk '$1 == "group" { rss = $2; pss = $3; n = $4; $1 = $2 = $3 = $4 = ""; sub(/^ +/, "");
       printf "    %7d %7d %4d  %s\n", rss, pss, n, $0 }' "$last" | sort -rn
  echo "  largest mappings (Rss kB):"
  awk '$1 == "map" { printf "    %7d  %s\n", $2, $3 }' "$last"
} >&2
rss_mb=$(awk -v k="$rss_med" 'BEGIN { printf "%.1f", k / 1024 }')
verdict=$(awk -v k="$rss_med" 'BEGIN { print (k <= 40 * 1024) ? "met" : "not met" }')
printf '5\tidle resident memory, belmo --headless (VmRSS %ss after start)\t%s MB\t-\t-\t≤ 40 MB\t%s\n' \
  "$settle" "$rss_mb" "$verdict" | bench_no_cpu

sale='{"id": {n}, "cmd": "create_sale", "args": {"sale": {"items": [{"productId": "p1", "quantity": 2, "productUnitPrice": 1500, "productName": "Café"}], "destination": "Llevar", "paymentMethod": 0}}}'
sign_in="{\"id\": 1, \"cmd\": \"set_user_authenticated\", \"args\": {\"user\": $session}}"
sales_url="${BELMO_API_BASE_URL%api/}dev/businesses/$business/sales"
hang_url="${BELMO_API_BASE_URL%api/}dev/hang"
backend_ids() { curl -s --max-time 60 "$sales_url" | jq -r '.result[].id'; }

soak60_seconds=${BELMO_BENCH_SOAK60_SECONDS:-600}
soak60_rate=${BELMO_BENCH_SOAK60_RATE:-60}
soak60_stall=${BELMO_BENCH_SOAK60_STALL:-30}
soak60_sample=${BELMO_BENCH_SOAK60_SAMPLE:-2}
soak60_label="soak ${soak60_rate} sales/s for ${soak60_seconds}s, signed in, backend stalled ${soak60_stall}s"
if [ "${BELMO_BENCH_LONG:-0}" != 1 ] && [ "${BELMO_BENCH_SOAK60:-0}" != 1 ]; then
  for figure in "VmRSS at the end|≤ 30 MB" "threads: peak in the stall|-" "threads 30 s after the stall|≤ steady + 4" \
    "sales answered, on the backend once|all, once"; do
    printf '5\t%s: %s\t-\t-\t-\t%s\tskipped (BELMO_BENCH_SOAK60=1 or BELMO_BENCH_LONG=1)\n' \
      "$soak60_label" "${figure%|*}" "${figure#*|}" | bench_no_cpu
  done
else
  # A till of its own: the hour soak's sales are not in its database. The
  # backend's sales from before it are left out of the counts.
  data60="$work/data60"
  footprint_open_business "$data60" "$business"
  "$seed_exe" "$(footprint_business_dir "$data60" "$business")" --product p1 > /dev/null 2>&1
  backend_ids | sort > "$work/soak60.before"
  read -r stall_start stall_end < <(awk -v s="$soak60_seconds" -v d="$soak60_stall" 'BEGIN { print s / 2, s / 2 + d }')
  expected=$(awk -v s="$soak60_seconds" -v r="$soak60_rate" 'BEGIN { n = 0; while (n / r < s) n++; print n }')
  before=$(wc -l < "$work/soak60.before")
  echo "$name: busy soak: $soak60_rate sales/s for $soak60_seconds s, backend stalled from ${stall_start}s to ${stall_end}s" >&2
  XDG_DATA_HOME="$data60" "$probe_exe" soak --seconds "$soak60_seconds" --sample "$soak60_sample" \
    --rate "$soak60_rate" --first "$sign_in" --every "$sale" \
    --at "$stall_start:curl -s -o /dev/null --max-time 10 -X PUT $hang_url" \
    --at "$stall_end:curl -s -o /dev/null --max-time 10 -X DELETE $hang_url" \
    --until "[ \"\$(curl -s --max-time 60 $sales_url | jq '.result | length')\" -ge $((before + expected)) ]" \
    --replies "$work/soak60.replies" --log "$work/soak60.console" -- "$belmo_exe" --headless |
    tee "$work/soak60.out" | while read -r kind a b c; do
      # Read here line by line: an awk may read its input in blocks and show the progress only at the end.
      case $kind in
        sample) [ $((a % 20)) -ne 0 ] || printf '%s: %6ss  VmRSS %s kB  threads %s\n' "$name" "$a" "$b" "$c" >&2 ;;
        at | sent | answered | until | final) echo "$name: $kind $a $b $c" >&2 ;;
      esac
    done
  sent=$(awk '$1 == "sent" { print $2 }' "$work/soak60.out")
  ok=$(awk '$1 == "replies_ok" { print $2 }' "$work/soak60.out")
  failed=$(awk '$1 == "replies_error" { print $2 }' "$work/soak60.out")
  # The sales the till answered for, against what the backend holds now
  # less what it held before.
  jq -R -r 'fromjson? | select(type == "object" and (.id | type) == "number" and .id >= 1000 and has("ok")) | .ok.id' \
    "$work/soak60.replies" | sort > "$work/soak60.answered"
  backend_ids | sort | comm -23 - "$work/soak60.before" > "$work/soak60.held"
  answered=$(wc -l < "$work/soak60.answered")
  held=$(wc -l < "$work/soak60.held")
  distinct=$(sort -u "$work/soak60.held" | wc -l)
  missing=$(comm -23 "$work/soak60.answered" "$work/soak60.held" | wc -l)
  extra=$(comm -13 "$work/soak60.answered" "$work/soak60.held" | wc -l)
  echo "$name: sales sent $sent, answered with a sale $answered (replies ok $ok, 1 is the sign-in; errors $failed), on the backend $held ($distinct distinct), missing $missing, extra $extra" >&2
  steady=$(awk -v a="$stall_start" '$1 == "sample" && $2 >= a - 60 && $2 < a { print $4 }' "$work/soak60.out" |
    footprint_stats | cut -d' ' -f1)
  read -r rss_first peak after_stall after_peak < <(awk -v a="$stall_start" -v b="$stall_end" '
    $1 == "sample" { n++; if (n == 1) first = $3
      if ($2 >= a && $2 <= b && $4 > peak) peak = $4
      if ($2 > b && $2 <= b + 30 && $4 > after_peak) after_peak = $4
      if ($2 >= b + 30 && at30 == "") at30 = $4 }
    END { print first, peak + 0, (at30 == "" ? "-" : at30), after_peak + 0 }' "$work/soak60.out")
  read -r rss_final threads_final < <(awk '$1 == "final" { print $3, $4 }' "$work/soak60.out")
  rss_hwm=$(awk '$1 == "sample" && $3 > m { m = $3 } END { print m + 0 }' "$work/soak60.out")
  echo "$name: busy soak VmRSS first $rss_first kB, highest sample $rss_hwm kB, final $rss_final kB; threads steady $steady, peak in the stall $peak, highest in the 30 s after $after_peak, at 30 s after $after_stall, final $threads_final" >&2
  rss_mb=$(bench_fmt "%.1f MB" "$(awk -v k="${rss_final:--}" 'BEGIN { if (k == "-") print "-"; else print k / 1024 }')")
  verdict=$(awk -v k="${rss_final:-}" 'BEGIN { print (k != "" && k <= 30 * 1024) ? "met" : "not met" }')
  printf '5\t%s: VmRSS at the end\t%s\t-\t-\t≤ 30 MB\t%s\n' "$soak60_label" "$rss_mb" "$verdict" | bench_no_cpu
  printf '5\t%s: threads: peak in the stall\t%s (steady %s)\t-\t-\t-\t-\n' "$soak60_label" "$peak" "$steady" | bench_no_cpu
  near=$(awk -v s="$steady" 'BEGIN { printf "%d", s + 4 }')
  verdict=$(awk -v t="$after_stall" -v n="$near" 'BEGIN { print (t != "-" && t <= n) ? "met" : "not met" }')
  printf '5\t%s: threads 30 s after the stall\t%s (steady %s)\t-\t-\t≤ steady + 4 (%s)\t%s\n' \
    "$soak60_label" "$after_stall" "$steady" "$near" "$verdict" | bench_no_cpu
  verdict=$( [ "$answered" = "$sent" ] && [ "${failed:-1}" = 0 ] && [ "$missing" = 0 ] && [ "$extra" = 0 ] &&
    [ "$held" = "$distinct" ] && echo met || echo "not met")
  printf '5\t%s: sales answered, on the backend once\t%s of %s answered, %s on the backend, %s missing, %s extra\t-\t-\tall, once\t%s\n' \
    "$soak60_label" "$answered" "$sent" "$held" "$missing" "$extra" "$verdict" | bench_no_cpu
fi

soak_label="soak: RSS growth over ${soak_seconds}s, 1 sale/s, drain uploading"
if [ "${BELMO_BENCH_LONG:-0}" != 1 ]; then
  printf '5\t%s\t-\t-\t-\tno growth\tskipped (BELMO_BENCH_LONG=1)\n' "$soak_label" | bench_no_cpu
  exit 0
fi

echo "$name: soak for $soak_seconds s, a sample every $soak_sample s" >&2
uploaded_before=$(curl -s "$sales_url" | grep -o '"paymentMethod"' | wc -l || true)
XDG_DATA_HOME="$data" "$probe_exe" soak --seconds "$soak_seconds" --sample "$soak_sample" \
  --first "$sign_in" \
  --every "$sale" --replies "$work/soak.replies" --log "$work/soak.console" -- "$belmo_exe" --headless |
  tee "$work/soak.out" | awk -v n="$name" '$1 == "sample" { printf "%s: %6ds  VmRSS %d kB\n", n, $2, $3 > "/dev/stderr"; fflush("/dev/stderr") }'
sent=$(awk '$1 == "sent" { print $2 }' "$work/soak.out")
ok=$(awk '$1 == "replies_ok" { print $2 }' "$work/soak.out")
failed=$(awk '$1 == "replies_error" { print $2 }' "$work/soak.out")
uploaded=$(($(curl -s "$sales_url" | grep -o '"paymentMethod"' | wc -l || true) - uploaded_before))
echo "$name: sales sent $sent, answered ok $ok (1 is the sign-in), errors $failed, on the backend $uploaded" >&2
read -r first base final < <(awk -v s="$soak_seconds" '$1 == "sample" { t[++n] = $2; r[n] = $3 }
  END { b = r[1]; for (i = 1; i <= n; i++) if (t[i] <= s / 6) b = r[i]; print r[1], b, r[n] }' "$work/soak.out")
echo "$name: VmRSS first $first kB, at a sixth $base kB, last $final kB" >&2
growth=$(awk -v a="$final" -v b="$base" 'BEGIN { printf "%+.1f", (a - b) / 1024 }')
verdict=$(awk -v a="$final" -v b="$base" 'BEGIN { print (a - b <= 2048) ? "met" : "not met" }')
printf '5\t%s\t%s MB\t-\t-\tno growth (≤ 2 MB)\t%s\n' "$soak_label" "$growth" "$verdict" | bench_no_cpu
