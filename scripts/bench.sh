#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: whole runs of the real launcher
# against baselines timed in the same run, then the micro benchmarks of the property-list reader
# and the driver-name lookup. Figures only; nothing here passes or fails on a time.
#
#   BENCH_RUNS=30 BENCH_DEVICES=1000 scripts/bench.sh
#
# The machine's state labels the figures: "idle" when the 1-minute load average was below 0.5
# before the benchmark began, else "loaded (load N)". Run it under the lock that every run of the
# real launcher takes on a shared machine: flock /tmp/psl-e2e.lock bash scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
load_before=$(cut -d' ' -f1 /proc/loadavg)
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPSL_BUILD_BENCHMARKS=ON \
  -DPSL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"

echo
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
state=$(awk -v l="$load_before" 'BEGIN { if (l < 0.5) print "idle"; else printf "loaded (load %.1f)\n", l }')
echo "== $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${cpu:-unknown CPU}"
echo "== machine $state: load average $load_before before the benchmark," \
  "$(cut -d' ' -f1-3 /proc/loadavg) now (1, 5, 15 min)"
echo
echo "== the launcher's shared libraries"
ldd build-bench/Launcher.app/Contents/MacOS/Launcher
echo
echo "== whole runs"
build-bench/bench/whole_run_bench --bundle build-bench/Launcher.app \
  --min-reader build-bench/bench/min_reader --load "$load_before" \
  --runs "${BENCH_RUNS:-30}" --devices "${BENCH_DEVICES:-1000}"
echo
echo "== micro benchmarks (ratios use the median CPU time of 5 repetitions)"
build-bench/bench/micro_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false
echo
echo "== load average after the benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
