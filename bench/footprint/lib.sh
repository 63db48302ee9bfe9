# Shell helpers of the start-up, memory, build and list benchmarks (sourced
# by bench/goals/4-startup.sh, 5-memory.sh, 6-build.sh and 8-lists.sh). The caller sets
# `name` (its prefix on the console) and, before `footprint_start`,
# nothing else; everything made here lives in $work and ends with the script.

footprint_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
. "$footprint_lib_dir/../lib.sh"

# The folder of the build and its programs; those named ("belmo", "backend",
# "seed", "probe") must be there.
footprint_check_build() {
  build=${BELMO_BENCH_BUILD:?BELMO_BENCH_BUILD names the build folder}
  belmo_exe="$build/src/app/belmo"
  backend_exe="$build/tools/belmo-dev-backend/belmo-dev-backend"
  seed_exe="$build/bench/footprint/bench_footprint_seed"
  probe_exe="$build/bench/footprint/bench_footprint_probe"
  local which exe
  for which in "$@"; do
    exe="${which}_exe"
    [ -x "${!exe}" ] || { echo "$name: missing ${!exe}" >&2; exit 1; }
  done
}

# A temporary folder for the run and the traps that empty it.
footprint_start() { bench_workdir "$name"; }

# A development backend on a free loopback port for business $1; exports
# BELMO_API_BASE_URL and sets `session` (the user that set_user_authenticated
# takes).
footprint_start_backend() {
  bench_backend_start "$work" "$1" || exit 1
  BELMO_API_BASE_URL=$BENCH_BACKEND_URL
  session=$BENCH_SESSION
  export BELMO_API_BASE_URL
}

# Makes $1 an application data folder (XDG_DATA_HOME) whose settings have
# business $2 open, by asking a till to switch to it once.
footprint_open_business() {
  mkdir -p "$1"
  echo "{\"id\": 1, \"cmd\": \"switch_local_business\", \"args\": {\"businessId\": \"$2\"}}" |
    XDG_DATA_HOME="$1" timeout 60 "$belmo_exe" --headless > "$1/switch.out" 2> "$1/switch.err" || true
  grep -q '"id":1,"ok":null' "$1/switch.out" ||
    { echo "$name: switching to $2 failed" >&2; cat "$1/switch.err" >&2; exit 1; }
}

# The business folder of business $2 in data folder $1.
footprint_business_dir() { echo "$1/com.belmo.dev/businesses/$2"; }

# Median, minimum and maximum of the numbers on standard input.
footprint_stats() { sort -g | awk '{ v[NR] = $1 } END {
  if (NR == 0) { print "- - -"; exit }
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "%.1f %.1f %.1f\n", m, v[1], v[NR] }'; }
