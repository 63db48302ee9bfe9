#!/usr/bin/env bash
# Goal 6: the build. Always: the size of the belmo executable of the bench
# build (Release). With BELMO_BENCH_LONG=1: a clean build of the whole tree
# as scripts/build makes it (Release by default: no debug information; the
# shared precompiled headers and the unity batches of cmake/belmo.cmake;
# every target: the program, the tests, the benchmarks) in a temporary
# folder, configure plus `ninja -j2`, without ccache. Its minutes (wall), its
# CPU minutes (user + system of the compilers and linkers) and their half
# (what two otherwise idle cores would take: on a loaded machine the wall
# time is longer, the CPU time much less so), its executable's size and the
# folder's size. The slowest steps (from its .ninja_log) go to the console.
#
#   BELMO_BENCH_BUILD        the Release build folder (set by scripts/bench)
#   BELMO_BENCH_LONG=1       run the clean build (several minutes)
#   BELMO_BENCH_BUILD_TYPE   its build type (default Release, as scripts/build;
#                            RelWithDebInfo is what BELMO_DEBUG=1 builds)
#   BELMO_BENCH_BUILD_JOBS   its jobs (default 2)
#   BELMO_BENCH_BUILD_ARGS   more cmake arguments (e.g. -DBELMO_PCH=OFF
#                            -DBELMO_UNITY=OFF to measure without them)
#   BELMO_BENCH_TEST_CPUS    the cores of the scripts/test run (default 0,1)
#
# Then, with BELMO_BENCH_LONG=1 too: what CI runs, `scripts/test` (the
# install check, scripts/build, every test with ctest -j "$(nproc)", the brief
# fuzz run with its sanitized build), in a fresh clone of the committed tree
# (HEAD) pinned to two cores with taskset, so that nproc, and with it every
# -j of the run, says 2; without ccache (CCACHE_DISABLE and an empty
# CCACHE_DIR). Its minutes against half of CI's 90, split into the build
# (up to ctest's start), the tests and the fuzz run (build-fuzz/ and the
# targets), and its CPU minutes. Uncommitted changes are not in the clone.
# The slowest build steps and tests go to the console.
#
# Sizes and minutes with absolute targets, without a floor: no ratio and no
# CPU ratio ("-"; the build's CPU minutes are rows of their own); the load
# column is the load of the runs (a loaded machine lengthens the wall time).
set -euo pipefail
name=6-build
here=$(cd "$(dirname "$0")/.." && pwd)
source_dir=$(cd "$here/.." && pwd)
# shellcheck source=../footprint/lib.sh
. "$here/footprint/lib.sh"
footprint_check_build belmo

# The first N lines of a listing, reading the rest so that the writer never
# dies of a closed pipe (under pipefail that ended the script).
first() { head -n "$1"; cat > /dev/null; }
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1048576 }'; }
size_of() { stat -c %s "$1"; }
printf '6\tbelmo executable size (Release, bench build)\t%s\t-\t-\t-\t-\n' "$(mb "$(size_of "$belmo_exe")")" | bench_no_cpu

build_type=${BELMO_BENCH_BUILD_TYPE:-Release}
jobs=${BELMO_BENCH_BUILD_JOBS:-2}
label="clean build, $jobs cores ($build_type, all targets, no ccache)"
if [ "${BELMO_BENCH_LONG:-0}" != 1 ]; then
  printf '6\t%s\t-\t-\t-\t≤ 8 min\tskipped (BELMO_BENCH_LONG=1)\n' "$label" | bench_no_cpu
  printf '6\t%s, CPU minutes / 2\t-\t-\t-\t≤ 8 min\tskipped (BELMO_BENCH_LONG=1)\n' "$label" | bench_no_cpu
  printf '6\tbelmo executable size (%s, clean build)\t-\t-\t-\t-\tskipped (BELMO_BENCH_LONG=1)\n' "$build_type" | bench_no_cpu
  printf '6\t%s\t-\t-\t-\t≤ 45 min\tskipped (BELMO_BENCH_LONG=1)\n' "scripts/test from a clean clone, 2 cores" | bench_no_cpu
  exit 0
fi

footprint_start
clean="$work/build"
echo "$name: clean build in $clean" >&2
# shellcheck disable=SC2086 # the extra arguments are split on purpose
CCACHE_DISABLE=1 cmake -S "$source_dir" -B "$clean" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
  ${BELMO_BENCH_BUILD_ARGS:-} > "$work/configure.log" 2>&1 ||
  { tail -30 "$work/configure.log" >&2; exit 1; }
# The wall time and the CPU time of the children (configure excluded: it is
# the same with or without the build's settings, and a few seconds). `times`
# runs in this shell (never in a substitution, whose children are its own)
# and prints the children's user and system time as 1m2.345s 0m6.789s.
children_cpu() { sed -n 2p "$1" | awk '{
  s = 0
  for (i = 1; i <= 2; i++) { split($i, p, "m"); sub(/s$/, "", p[2]); s += p[1] * 60 + p[2] }
  print s }'; }
times > "$work/times.before"
start=$(date +%s.%N)
CCACHE_DISABLE=1 ninja -C "$clean" -j "$jobs" > "$work/ninja.log" 2>&1 || { tail -30 "$work/ninja.log" >&2; exit 1; }
end=$(date +%s.%N)
times > "$work/times.after"
cpu_seconds=$(awk -v a="$(children_cpu "$work/times.before")" -v b="$(children_cpu "$work/times.after")" 'BEGIN { print b - a }')
minutes=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.1f", (b - a) / 60 }')
cpu_minutes=$(awk -v s="$cpu_seconds" 'BEGIN { printf "%.1f", s / 60 }')
two_core=$(awk -v s="$cpu_seconds" -v j="$jobs" 'BEGIN { printf "%.1f", s / 60 / j }')
verdict=$(awk -v m="$minutes" 'BEGIN { print (m <= 8) ? "met" : "not met" }')
two_core_verdict=$(awk -v m="$two_core" 'BEGIN { print (m <= 8) ? "met" : "not met" }')
{
  echo "$name: $minutes min wall, $cpu_minutes CPU min; build folder $(du -sh "$clean" | cut -f1); compile steps $(grep -c '^[0-9]' "$clean/.ninja_log")"
  echo "$name: the slowest steps (seconds, output):"
  awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$clean/.ninja_log" | sort -rn | first 25
  echo "$name: compile seconds by folder:"
  awk -F'\t' 'NR > 1 && $4 ~ /\.o$/ { d = $4; sub(/CMakeFiles\/[^\/]*\/.*/, "", d); s[d] += ($2 - $1) / 1000 }
    END { for (d in s) printf "%8.1f  %s\n", s[d], d }' "$clean/.ninja_log" | sort -rn | first 20
} >&2
printf '6\t%s\t%s min\t-\t-\t≤ 8 min\t%s\n' "$label" "$minutes" "$verdict" | bench_no_cpu
printf '6\t%s, CPU minutes / %s\t%s min\t-\t-\t≤ 8 min\t%s\n' "$label" "$jobs" "$two_core" "$two_core_verdict" | bench_no_cpu
printf '6\tbuild folder size (%s, clean build)\t%s\t-\t-\t-\t-\n' "$build_type" "$(du -sh "$clean" | cut -f1)" | bench_no_cpu
printf '6\tbelmo executable size (%s, clean build)\t%s\t-\t-\t-\t-\n' "$build_type" "$(mb "$(size_of "$clean/src/app/belmo")")" | bench_no_cpu

# scripts/test as CI runs it, from a clean clone on two cores. Each line of
# its output is stamped with the time it arrived; ctest's "Test project" line
# ends the build part and its "Total Test time" line the tests part.
test_label="scripts/test from a clean clone, 2 cores"
test_cpus=${BELMO_BENCH_TEST_CPUS:-0,1}
clone="$work/clone"
echo "$name: scripts/test in a clone of $(git -C "$source_dir" rev-parse --short HEAD) in $clone, cores $test_cpus" >&2
git clone -q --no-hardlinks "$source_dir" "$clone"
git -C "$clone" checkout -q --detach "$(git -C "$source_dir" rev-parse HEAD)"
mkdir -p "$work/ccache"
echo "$name: nproc on cores $test_cpus: $(taskset -c "$test_cpus" nproc); load average $(cut -d' ' -f1-3 /proc/loadavg)" >&2
stamp_lines() { while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done; }
times > "$work/times.before"
start=$EPOCHREALTIME
set +e
(cd "$clone" && CCACHE_DISABLE=1 CCACHE_DIR="$work/ccache" taskset -c "$test_cpus" bash scripts/test) 2>&1 |
  stamp_lines > "$work/test.log"
test_status=${PIPESTATUS[0]}
set -e
end=$EPOCHREALTIME
times > "$work/times.after"
echo "$name: load average afterwards $(cut -d' ' -f1-3 /proc/loadavg)" >&2
cpu_seconds=$(awk -v a="$(children_cpu "$work/times.before")" -v b="$(children_cpu "$work/times.after")" 'BEGIN { print b - a }')
tests_start=$(awk '$2 == "Test" && $3 == "project" { print $1; exit }' "$work/test.log")
tests_end=$(awk '/ Total Test time \(real\)/ { print $1; exit }' "$work/test.log")
: "${tests_start:=$end}" "${tests_end:=$end}"
part() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", (b - a) / 60 }'; }
minutes=$(part "$start" "$end")
cpu_minutes=$(awk -v s="$cpu_seconds" 'BEGIN { printf "%.1f", s / 60 }')
if [ "$test_status" -ne 0 ]; then
  verdict="not met (scripts/test failed: $test_status)"
  tail -40 "$work/test.log" >&2
else
  verdict=$(awk -v m="$minutes" 'BEGIN { print (m <= 45) ? "met" : "not met" }')
fi
{
  echo "$name: scripts/test $minutes min wall (build $(part "$start" "$tests_start"), tests $(part "$tests_start" "$tests_end"), fuzz $(part "$tests_end" "$end")), $cpu_minutes CPU min"
  grep -E ' (tests passed|Total Test time)' "$work/test.log" | cut -d' ' -f2- || true
  echo "$name: its slowest build steps (seconds, output):"
  awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$clone/build-test/.ninja_log" | sort -rn | first 15
  if [ -f "$clone/build-fuzz/.ninja_log" ]; then
    echo "$name: its slowest fuzz build steps (seconds, output):"
    awk -F'\t' 'NR > 1 { printf "%8.1f  %s\n", ($2 - $1) / 1000, $4 }' "$clone/build-fuzz/.ninja_log" | sort -rn | first 5
  fi
  # ctest keeps each test's last time (seconds) in its cost data.
  costs="$clone/build-test/Testing/Temporary/CTestCostData.txt"
  if [ -f "$costs" ]; then
    echo "$name: its slowest tests (seconds, test):"
    awk 'NF == 3 { printf "%8.1f  %s\n", $3, $1 }' "$costs" | sort -rn | first 15
  fi
} >&2
printf '6\t%s\t%s min\t-\t-\t≤ 45 min\t%s\n' "$test_label" "$minutes" "$verdict" | bench_no_cpu
printf '6\t%s, CPU minutes\t%s min\t-\t-\t-\t-\n' "$test_label" "$cpu_minutes" | bench_no_cpu
