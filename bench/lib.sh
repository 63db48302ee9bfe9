# Shell helpers shared by the goal scripts (sourced): a development backend of
# the run's own on a free loopback port, and the median of a list of numbers.
#
#   bench_backend_start DIR BUSINESS [ARGS...]
#       starts belmo-dev-backend --port 0 --business BUSINESS ARGS... with its
#       output in DIR, waits (up to 60 s) for its two first lines and sets
#       BENCH_BACKEND_PID, BENCH_BACKEND_URL and BENCH_SESSION (the user that
#       set_user_authenticated takes); fails with the backend's errors.
#   bench_backend_stop   stops it (SIGTERM, then waits); nothing when none runs.
#   bench_median         the median of the numbers on standard input, "-" for none.
#   bench_workdir NAME   makes the run's temporary folder $work and starts the
#                        load sampler; on exit the sampler and the backend are
#                        stopped and the folder removed.
#   bench_load           the load of the goal's runs: the lowest and the
#                        highest 1-minute load average of /proc/loadavg, read
#                        when this file was sourced, every 5 s from
#                        bench_workdir on, and now ("12.1–15.3")
#   bench_fmt FORMAT VALUE  VALUE written by awk's printf FORMAT ("-" stays "-")
#   bench_row GOAL FIGURE MEASURED FLOOR RATIO CPU_RATIO TARGET VERDICT
#                        prints one row of the table (the load put in before
#                        the target); "-" for what a figure has not
#   bench_no_cpu         rows of seven fields (goal figure measured floor ratio
#                        target verdict) on standard input, for figures that
#                        have no CPU ratio, written as rows of the table
#   bench_ratio_row GOAL FIGURE MEASURED FLOOR RATIO CPU_RATIO TARGET [CPU_TARGET]
#                        the same for a figure with a ratio target: RATIO and
#                        CPU_RATIO are numbers (or "-"), TARGET the most the
#                        wall ratio may be ("-": no target), CPU_TARGET the
#                        most the CPU ratio may be (default: TARGET); the
#                        verdict is "met" only when both are met, else "not
#                        met (wall)", "not met (CPU)", "not met (wall, CPU)",
#                        or "wall met, no CPU figure"

BENCH_BACKEND_PID=""
BENCH_LOAD_SAMPLER=""
BENCH_LOAD_FIRST=$(cut -d' ' -f1 /proc/loadavg)

bench_backend_start() {
  local dir=$1 business=$2
  shift 2
  : > "$dir/backend.out"
  "${BELMO_BENCH_BUILD:?BELMO_BENCH_BUILD names the build folder}/tools/belmo-dev-backend/belmo-dev-backend" \
    --port 0 --business "$business" "$@" > "$dir/backend.out" 2> "$dir/backend.err" &
  BENCH_BACKEND_PID=$!
  local waited=0
  while [ "$(wc -l < "$dir/backend.out")" -lt 2 ]; do
    if ! kill -0 "$BENCH_BACKEND_PID" 2>/dev/null || [ "$waited" -gt 1200 ]; then
      echo "belmo-dev-backend did not print its session:" >&2
      cat "$dir/backend.err" >&2
      bench_backend_stop
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
  done
  BENCH_BACKEND_URL=$(sed -n 1p "$dir/backend.out")
  BENCH_SESSION=$(sed -n 2p "$dir/backend.out")
}

bench_backend_stop() {
  if [ -n "$BENCH_BACKEND_PID" ]; then
    kill -TERM "$BENCH_BACKEND_PID" 2>/dev/null || true
    wait "$BENCH_BACKEND_PID" 2>/dev/null || true
    BENCH_BACKEND_PID=""
  fi
}

bench_median() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "-"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

bench_load() {
  { echo "$BENCH_LOAD_FIRST"; cut -d' ' -f1 /proc/loadavg; [ -z "${work:-}" ] || cat "$work/load" 2> /dev/null; } |
    sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { if (lo == hi) print lo; else printf "%s–%s\n", lo, hi }'
}

bench_fmt() { awk -v f="$1" -v v="$2" 'BEGIN { if (v == "-" || v == "") print "-"; else printf f "\n", v }'; }

bench_row() {
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$6" "$(bench_load)" "$7" "$8"
}

bench_no_cpu() {
  local load
  load=$(bench_load)
  awk -F'\t' -v OFS='\t' -v load="$load" '{ print $1, $2, $3, $4, $5, "-", load, $6, $7 }'
}

bench_ratio_row() {
  local ratio cpu target verdict
  IFS=$'\t' read -r ratio cpu target verdict < <(awk -v w="$5" -v c="$6" -v wt="$7" -v ct="${8:-$7}" 'BEGIN {
    shown_w = (w == "-" || w == "") ? "-" : sprintf("%.2f", w)
    shown_c = (c == "-" || c == "") ? "-" : sprintf("%.2f", c)
    if (wt == "-") { printf "%s\t%s\t-\t-\n", shown_w, shown_c; exit }
    target = (ct == wt) ? "≤ " wt : "≤ " wt ", CPU ≤ " ct
    wall_ok = shown_w != "-" && w + 0 <= wt + 0
    cpu_ok = shown_c != "-" && c + 0 <= ct + 0
    if (shown_w == "-") verdict = "no figure"
    else if (wall_ok && cpu_ok) verdict = "met"
    else if (wall_ok && shown_c == "-") verdict = "wall met, no CPU figure"
    else if (wall_ok) verdict = "not met (CPU)"
    else if (cpu_ok || shown_c == "-") verdict = "not met (wall)"
    else verdict = "not met (wall, CPU)"
    printf "%s\t%s\t%s\t%s\n", shown_w, shown_c, target, verdict
  }')
  bench_row "$1" "$2" "$3" "$4" "$ratio" "$cpu" "$target" "$verdict"
}

bench_load_stop() {
  if [ -n "$BENCH_LOAD_SAMPLER" ]; then
    kill -TERM "$BENCH_LOAD_SAMPLER" 2>/dev/null || true
    wait "$BENCH_LOAD_SAMPLER" 2>/dev/null || true
    BENCH_LOAD_SAMPLER=""
  fi
}

bench_cleanup() {
  bench_load_stop
  bench_backend_stop
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/belmo-bench-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  # The sampler's sleep is short-lived: a sampler stopped mid-sleep leaves
  # it to end within the 5 s on its own.
  ( while :; do cut -d' ' -f1 /proc/loadavg >> "$work/load"; sleep 5; done ) < /dev/null > /dev/null 2>&1 &
  BENCH_LOAD_SAMPLER=$!
}
