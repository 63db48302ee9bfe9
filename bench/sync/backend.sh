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

SYNC_PID=""

sync_backend_start() {
  local dir=$1
  shift
  local out="$dir/backend.out"
  : > "$out"
  "$BELMO_BENCH_BUILD/tools/belmo-dev-backend/belmo-dev-backend" --port 0 --business biz-1 "$@" \
    > "$out" 2> "$dir/backend.err" &
  SYNC_PID=$!
  local waited=0
  while [ "$(wc -l < "$out")" -lt 2 ]; do
    if ! kill -0 "$SYNC_PID" 2>/dev/null; then
      echo "belmo-dev-backend did not start:" >&2
      cat "$dir/backend.err" >&2
      SYNC_PID=""
      return 1
    fi
    sleep 0.05
    waited=$((waited + 1))
    if [ "$waited" -gt 1200 ]; then
      echo "belmo-dev-backend did not print its session within 60 s" >&2
      return 1
    fi
  done
  SYNC_URL=$(sed -n 1p "$out")
  SYNC_SESSION=$(sed -n 2p "$out")
  SYNC_TOKEN=$(printf '%s' "$SYNC_SESSION" | sed -E 's/.*"token":"([^"]*)".*/\1/')
}

sync_backend_stop() {
  if [ -n "$SYNC_PID" ]; then
    kill -TERM "$SYNC_PID" 2>/dev/null || true
    wait "$SYNC_PID" 2>/dev/null || true
    SYNC_PID=""
  fi
}

sync_value() {
  awk -v name="$2" '$1 == name { print $2 }' "$1"
}

sync_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit 1; if (NR % 2) print v[(NR + 1) / 2]; else printf "%.6f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
