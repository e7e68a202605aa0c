#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: the micro benchmarks of the
# property-list reader and the driver-name lookup, then whole runs of the real launcher against
# baselines timed in the same run. Figures only; nothing here passes or fails on a time.
#
#   BENCH_RUNS=30 BENCH_DEVICES=1000 scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPSL_BUILD_BENCHMARKS=ON \
  -DPSL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"

echo
cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')
echo "== $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, ${cpu:-unknown CPU}," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "== micro benchmarks (ratios use the median CPU time of 5 repetitions)"
build-bench/bench/micro_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false
echo
echo "== whole runs"
build-bench/bench/whole_run_bench --bundle build-bench/Launcher.app \
  --runs "${BENCH_RUNS:-30}" --devices "${BENCH_DEVICES:-1000}"
