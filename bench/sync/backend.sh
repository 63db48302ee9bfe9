# Shell helpers of the sync goals: a development backend of their own on a
# free port, started and stopped around each measurement.
#
#   sync_backend_start DIR [ARGS...]  starts belmo-dev-backend --port 0
#                                     --business biz-1 ARGS..., waits for its
#                                     two first lines; sets SYNC_URL,
#                                     SYNC_SESSION, SYNC_TOKEN, SYNC_PID
#   sync_backend_stop                 stops it (SIGTERM, then waits)
#   sync_value FILE NAME              the value of "NAME value" in FILE
#   sync_median V...                  the median of the values

here_sync=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../lib.sh
source "$here_sync/../lib.sh"
SYNC_PID=""

sync_backend_start() {
  local dir=$1
  shift
  bench_backend_start "$dir" biz-1 "$@" || return 1
  SYNC_PID=$BENCH_BACKEND_PID
  SYNC_URL=$BENCH_BACKEND_URL
  SYNC_SESSION=$BENCH_SESSION
  SYNC_TOKEN=$(printf '%s' "$SYNC_SESSION" | sed -E 's/.*"token":"([^"]*)".*/\1/')
}

sync_backend_stop() {
  bench_backend_stop
  SYNC_PID=""
}

sync_value() {
  awk -v name="$2" '$1 == name { print $2 }' "$1"
}

sync_median() { printf '%s
' "$@" | bench_median; }
