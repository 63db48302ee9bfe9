#!/usr/bin/env bash
# Goal 6: the build. Always: the size of the belmo executable of the bench
# build (Release). With BELMO_BENCH_LONG=1: a clean build of the whole tree
# as scripts/build makes it (RelWithDebInfo, every target: the program, the
# tests, the benchmarks) in a temporary folder, configure plus `ninja -j2`,
# without ccache; its minutes, its executable's size and the folder's size.
# The slowest translation units of that build (from its .ninja_log) go to
# the console.
#
#   BELMO_BENCH_BUILD        the Release build folder (set by scripts/bench)
#   BELMO_BENCH_LONG=1       run the clean build (about a quarter of an hour)
#   BELMO_BENCH_BUILD_TYPE   its build type (default RelWithDebInfo)
#   BELMO_BENCH_BUILD_JOBS   its jobs (default 2)
set -euo pipefail
name=6-build
here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$(cd "$here/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"
footprint_check_build belmo

mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
size_of() { stat -c %s "$1"; }
printf '6\tbelmo executable size (Release, bench build)\t%s\t-\t-\t-\t-\n' "$(mb "$(size_of "$belmo_exe")")"

build_type=${BELMO_BENCH_BUILD_TYPE:-RelWithDebInfo}
jobs=${BELMO_BENCH_BUILD_JOBS:-2}
label="clean build, $jobs cores ($build_type, all targets, no ccache)"
if [ "${BELMO_BENCH_LONG:-0}" != 1 ]; then
  printf '6\t%s\t-\t-\t-\t≤ 8 min\tskipped (BELMO_BENCH_LONG=1)\n' "$label"
  printf '6\tbelmo executable size (%s, clean build)\t-\t-\t-\t-\tskipped (BELMO_BENCH_LONG=1)\n' "$build_type"
  exit 0
fi

footprint_start
clean="$work/build"
echo "$name: clean build in $clean" >&2
start=$(date +%s.%N)
CCACHE_DISABLE=1 cmake -S "$source_dir" -B "$clean" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" > "$work/configure.log" 2>&1 ||
  { tail -30 "$work/configure.log" >&2; exit 1; }
CCACHE_DISABLE=1 ninja -C "$clean" -j "$jobs" > "$work/ninja.log" 2>&1 || { tail -30 "$work/ninja.log" >&2; exit 1; }
end=$(date +%s.%N)
minutes=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 60 }')
verdict=$(awk -v m="$minutes" 'BEGIN { print (m <= 8) ? "met" : "not met" }')
{
  echo "$name: $minutes min; build folder $(du -sh "$clean" | cut -f1); compile steps $(grep -c '^[0-9]' "$clean/.ninja_log")"
  echo "$name: the slowest steps (seconds, output):"
  awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$clean/.ninja_log" | sort -rn | head -25
  echo "$name: compile seconds by folder:"
  awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { d = $4; sub(/CMakeFiles\/[^\/]*\/.*/, "", d); s[d] += ($2 - $1) / 1000 }
    END { for (d in s) printf "%8.1f  %s\n", s[d], d }' "$clean/.ninja_log" | sort -rn | head -20
} >&2
printf '6\t%s\t%s min\t-\t-\t≤ 8 min\t%s\n' "$label" "$minutes" "$verdict"
printf '6\tbelmo executable size (%s, clean build)\t%s\t-\t-\t-\t-\n' "$build_type" "$(mb "$(size_of "$clean/src/app/belmo")")"
