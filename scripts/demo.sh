#!/usr/bin/env bash
# Builds everything, then runs the launcher from build/Launcher.app as a user would:
#   1. a scan-button press starts the scanning application in push-scan mode;
#   2. a second press brings that running instance to the front and starts nothing (with what
#      pushscan-explain says of it beforehand);
#   3. a run with no event starts a UI-mode instance.
# The stand-in scanning application prints the arguments it was given, one a line.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh x11
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null

launcher="$PWD/build/Launcher.app/Contents/MacOS/Launcher"
orlavo="$PWD/build/Launcher.app/Contents/Resources/Orlavo.app/Contents/MacOS/Orlavo"
# The stand-in ends by itself after a minute, so the demo leaves nothing running for long.
export ORLAVO_TIMEOUT=60

instances() { pgrep -f -x "$orlavo.*" | wc -l; }
run_launcher() {
  local start status=0
  start=$(date +%s%N)
  "$launcher" || status=$?
  printf '   (launcher exited with status %d after %d ms; stand-in instances running: %d)\n' \
    "$status" $((($(date +%s%N) - start) / 1000000)) "$(instances)"
}
cleanup() {
  pkill -f -x "$orlavo.*" 2>/dev/null || true
  rm -f "${events[@]}" 2>/dev/null || true
}
events=()
trap cleanup EXIT
pkill -f -x "$orlavo.*" 2>/dev/null || true
sleep 0.2

echo "== 1. Scan button pressed on KV-200 (scan type 2, ADF 1): a new instance starts"
events+=("$(build/pushscan-event --device KV-200 --scan-type 2 --adf-type 1)")
echo "   event file: ${events[-1]}"
run_launcher

echo
echo "== 2. Pressed again: the running push-scan instance is brought to the front"
events+=("$(build/pushscan-event --device KV-200 --scan-type 2 --adf-type 1)")
echo "   what pushscan-explain says the launcher will do, and why:"
build/pushscan-explain | sed -n -e '/^Instance folder/,$s/^/     /p'
run_launcher

echo
echo "== 3. Launcher started with no event (after the last one is 5 s old): UI mode"
sleep 5
run_launcher
