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
# Both figures are sizes with absolute targets, without a floor program: no
# ratio and no CPU ratio ("-"); the load column is the load of the runs.
#
#   BELMO_BENCH_BUILD            the Release build folder (set by scripts/bench)
#   BELMO_BENCH_MEMORY_RUNS      idle runs (default 3)
#   BELMO_BENCH_MEMORY_SETTLE    seconds after the line (default 5)
#   BELMO_BENCH_LONG=1           run the soak too
#   BELMO_BENCH_SOAK_SECONDS     its length (default 3600)
#   BELMO_BENCH_SOAK_SAMPLE      seconds between samples (default 60)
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

soak_label="soak: RSS growth over ${soak_seconds}s, 1 sale/s, drain uploading"
if [ "${BELMO_BENCH_LONG:-0}" != 1 ]; then
  printf '5\t%s\t-\t-\t-\tno growth\tskipped (BELMO_BENCH_LONG=1)\n' "$soak_label" | bench_no_cpu
  exit 0
fi

echo "$name: soak for $soak_seconds s, a sample every $soak_sample s" >&2
sale='{"id": {n}, "cmd": "create_sale", "args": {"sale": {"items": [{"productId": "p1", "quantity": 2, "productUnitPrice": 1500, "productName": "Café"}], "destination": "Llevar", "paymentMethod": 0}}}'
XDG_DATA_HOME="$data" "$probe_exe" soak --seconds "$soak_seconds" --sample "$soak_sample" \
  --first "{\"id\": 1, \"cmd\": \"set_user_authenticated\", \"args\": {\"user\": $session}}" \
  --every "$sale" --replies "$work/soak.replies" --log "$work/soak.console" -- "$belmo_exe" --headless |
  tee "$work/soak.out" | awk -v n="$name" '$1 == "sample" { printf "%s: %6ds  VmRSS %d kB\n", n, $2, $3 > "/dev/stderr"; fflush("/dev/stderr") }'
sent=$(awk '$1 == "sent" { print $2 }' "$work/soak.out")
ok=$(awk '$1 == "replies_ok" { print $2 }' "$work/soak.out")
failed=$(awk '$1 == "replies_error" { print $2 }' "$work/soak.out")
uploaded=$(curl -s "${BELMO_API_BASE_URL%api/}dev/businesses/$business/sales" | grep -o '"paymentMethod"' | wc -l || true)
echo "$name: sales sent $sent, answered ok $ok (1 is the sign-in), errors $failed, on the backend $uploaded" >&2
read -r first base final < <(awk -v s="$soak_seconds" '$1 == "sample" { t[++n] = $2; r[n] = $3 }
  END { b = r[1]; for (i = 1; i <= n; i++) if (t[i] <= s / 6) b = r[i]; print r[1], b, r[n] }' "$work/soak.out")
echo "$name: VmRSS first $first kB, at a sixth $base kB, last $final kB" >&2
growth=$(awk -v a="$final" -v b="$base" 'BEGIN { printf "%+.1f", (a - b) / 1024 }')
verdict=$(awk -v a="$final" -v b="$base" 'BEGIN { print (a - b <= 2048) ? "met" : "not met" }')
printf '5\t%s\t%s MB\t-\t-\tno growth (≤ 2 MB)\t%s\n' "$soak_label" "$growth" "$verdict" | bench_no_cpu
