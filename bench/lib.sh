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
#   bench_workdir NAME   makes the run's temporary folder $work; on exit the
#                        backend is stopped and the folder removed.

BENCH_BACKEND_PID=""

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

bench_cleanup() {
  bench_backend_stop
  if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}

bench_workdir() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/belmo-bench-$1.XXXXXX")
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}
