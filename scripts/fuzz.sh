#!/usr/bin/env bash
# Runs each fuzzer for the given number of seconds (default 60) with AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from the seed corpora (fuzz/corpus, plist/fuzz/corpus).
#   bash scripts/fuzz.sh 600          # ten minutes each
#   bash scripts/fuzz.sh 20 plist     # one fuzzer only
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(plist event device session scannerd_wire)
scripts/install-deps.sh sanitizers scannerd
cmake -S . -B build-asan -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DPSL_SANITIZE=ON -DPSL_BUILD_FUZZERS=ON >/dev/null
cmake --build build-asan -j"$(nproc)" --target plist_fuzz event_fuzz device_fuzz session_fuzz scannerd_wire_fuzz >/dev/null
for t in "${targets[@]}"; do
  work=build-asan/fuzz-corpus/$t
  log=build-asan/fuzz-$t.log
  seeds=fuzz/corpus/$t
  [ "$t" != plist ] || seeds=plist/fuzz/corpus
  mkdir -p "$work" build-asan/fuzz-artifacts
  echo "== fuzzing $t for ${seconds}s"
  if ! build-asan/fuzz/${t}_fuzz -max_total_time="$seconds" -max_len=65536 -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix=build-asan/fuzz-artifacts/$t- -print_final_stats=1 \
      "$work" "$seeds" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "fuzzer $t found a fault; the input is in build-asan/fuzz-artifacts" >&2
    exit 1
  fi
  grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)' "$log" || true
done
