#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench/) and runs them: whole runs of the real launcher
# against baselines timed in the same run, the activation routes, scanbd's poll interval, then the
# micro benchmarks of the property-list reader and the driver-name lookup. Figures only, and no
# test: the exit status says whether every target of the whole runs and of the micro benchmarks
# held (0), one was missed or not measured (1), or the whole runs could not run (2 and up); every
# figure is printed either way.
#
#   BENCH_RUNS=30 BENCH_DEVICES=1000 scripts/bench.sh
#   BENCH_STATE=idle scripts/bench.sh     # first wait (at most 10 min) for a quiet machine
#   BENCH_STATE=loaded scripts/bench.sh   # keep every core busy with a spinning process meanwhile
#   BENCH_ROUTE_RUNS=20 scripts/bench.sh  # runs per activation route (0: leave the routes out)
#   BENCH_SCANBD_PRESSES=20 scripts/bench.sh  # presses per scanbd poll interval (0: leave it out)
#   BENCH_SCANBD_IDLE_S=30 scripts/bench.sh   # the window for scanbd's CPU while it polls
#   BENCH_SCANNERD_RUNS=5 scripts/bench.sh    # scans per server for the scanner service (0: out)
#   BENCH_LISTEN_PRESSES=20 BENCH_LISTEN_SIGNALS=500 scripts/bench.sh  # the listener's (0: out)
#
# The machine's state labels the figures: "idle" when the 1-minute load average is below 0.5 as
# the whole runs begin, else "loaded (load N)". Run as root, the whole runs have a /tmp of their
# own (a mount namespace), so that others' presses meanwhile do not count; otherwise they drop
# event files into the shared /tmp: run it then when nothing else presses the button or runs
# the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh x11 wayland scanbd scannerd
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPSL_BUILD_BENCHMARKS=ON \
  -DPSL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j"$(nproc)"

load_now() { cut -d' ' -f1 /proc/loadavg; }
spinners=()
trap 'if ((${#spinners[@]})); then kill "${spinners[@]}" 2>/dev/null || true; fi' EXIT
case "${BENCH_STATE:-}" in
  idle)
    for _ in $(seq 120); do
      awk -v l="$(load_now)" 'BEGIN { exit !(l < 0.5) }' && break
      sleep 5
    done ;;
  loaded)
    for _ in $(seq "$(nproc)"); do
      sh -c 'while :; do :; done' &
      spinners+=($!)
    done
    sleep 60 ;;  # the 1-minute load average catches up with the spinners
  "") ;;
  *) echo "bench: BENCH_STATE is idle or loaded" >&2; exit 2 ;;
esac
load_before=$(load_now)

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
targets=0
build-bench/bench/whole_run_bench --bundle build-bench/Launcher.app \
  --min-reader build-bench/bench/min_reader --reporter build-bench/bench/reporter --load "$load_before" \
  --runs "${BENCH_RUNS:-30}" --devices "${BENCH_DEVICES:-1000}" || targets=$?
# Stopped (Ctrl-C, or ended by a signal): nothing more to run.
if ((targets >= 128)); then exit "$targets"; fi
echo
echo "== activation routes: from the launcher's start to the window being active, on headless"
echo "   desktops run as uid 65534 (the launcher ends after the route's own answer; the desktop"
echo "   is asked afterwards which window is in front, or whether the notification arrived)"
if [ "${BENCH_ROUTE_RUNS:-10}" -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    build-bench/bench/route_bench --bundle build-bench/Launcher.app --runs "${BENCH_ROUTE_RUNS:-10}"
  else
    echo "(left out: the desktops run as another user, which needs root)"
  fi
fi
echo
echo "== scanbd's poll interval (timeout): from the button's release to the launcher's start"
echo "   through Debian's real scanbd and the action script, and scanbd's CPU while it polls"
if [ "${BENCH_SCANBD_PRESSES:-10}" -gt 0 ]; then
  if [ ! -x build-bench/bench/scanbd_poll_bench ]; then
    echo "(left out: not built, SANE's headers are missing: scripts/install-deps.sh scanbd)"
  elif [ "$(id -u)" -eq 0 ]; then
    build-bench/bench/scanbd_poll_bench --presses "${BENCH_SCANBD_PRESSES:-10}" \
      --idle-seconds "${BENCH_SCANBD_IDLE_S:-20}" || targets=$((targets > 0 ? targets : 1))
  else
    echo "(left out: scanbd runs its scripts only as root, and the press reaches another user)"
  fi
fi
echo
echo "== the scanner service (pushscan-scannerd) on the tests' backend, side by side with Debian's"
echo "   saned (a 64 MiB scan), scanbd (CPU while polling every 100 ms) and a bare program that"
echo "   opens the same backends (memory); press to signal while no program holds the scanner"
echo "   and while one holds it"
if [ "${BENCH_SCANNERD_RUNS:-5}" -gt 0 ]; then
  if [ ! -x build-bench/bench/scannerd_bench ]; then
    echo "(left out: not built, libsane or libsystemd is missing: scripts/install-deps.sh scannerd)"
  elif [ "$(id -u)" -eq 0 ]; then
    build-bench/bench/scannerd_bench --runs "${BENCH_SCANNERD_RUNS:-5}" --presses 20 \
      --idle-seconds 20 --megabytes 64 || targets=$((targets > 0 ? targets : 1))
  else
    echo "(left out: private namespaces and scanbd need root)"
  fi
fi
echo
echo "== the listener: its own share of a press (signal sent -> launcher start), its memory and"
echo "   CPU while waiting; release -> launcher start through Debian's scanbd (stock scanbd.conf)"
echo "   and the listener, run as a throw-away user, with scanbd's own part seen on the bus"
if [ "${BENCH_LISTEN_PRESSES:-40}" -gt 0 ]; then
  if [ ! -x build-bench/bench/listen_bench ]; then
    echo "(left out: not built; libsystemd-dev and SANE's headers: scripts/install-deps.sh scanbd)"
  elif [ "$(id -u)" -eq 0 ]; then
    build-bench/bench/listen_bench --presses "${BENCH_LISTEN_PRESSES:-40}" \
      --signals "${BENCH_LISTEN_SIGNALS:-200}" || targets=$((targets > 0 ? targets : 1))
  else
    echo "(left out: the listener's worlds need root)"
  fi
fi
echo
echo "== micro benchmarks (ratios use the median CPU time of 5 repetitions)"
micro=0
build-bench/bench/micro_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_color=false || micro=$?
echo
echo "== load average after the benchmark: $(cut -d' ' -f1-3 /proc/loadavg)"
case $targets in
  0) echo "== targets of the whole runs: every one held" ;;
  1) echo "== targets of the whole runs: MISSED (see the result column of the table)" ;;
  *) echo "== targets of the whole runs: the whole runs failed (status $targets)" ;;
esac
if ((micro == 0)); then
  echo "== targets of the micro benchmarks: every one held"
else
  echo "== targets of the micro benchmarks: MISSED (see the target column of the ratios)"
  if ((targets == 0)); then targets=1; fi
fi
exit "$targets"
