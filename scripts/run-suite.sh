#!/usr/bin/env bash
# Configures and builds one build folder and runs its whole test suite, all output into
# BUILD_DIR/test.log; prints what ran, the whole output of each failed test, the skips grouped by
# reason, and last "N passed, N failed, N skipped". Exits non-zero when the build or a test fails.
#   scripts/run-suite.sh BUILD_DIR [CMAKE_CONFIGURE_ARGUMENT...]
# The build runs CMAKE_BUILD_PARALLEL_LEVEL jobs, or one a processor.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1
shift
mkdir -p "$build"
build=$(cd "$build" && pwd)
log="$build/test.log"
: >"$log"

# A build that failed: its errors, from the log.
build_failed() {
  echo "$1 failed; its errors (the whole log: $log):"
  grep -E -A3 'error:|CMake Error|undefined reference|\*\*\*' "$log" | head -n 80
  echo "build failed"
  exit 1
}

echo "Building $build ($*)"
cmake -S . -B "$build" "$@" >>"$log" 2>&1 || build_failed "Configuring"
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >>"$log" 2>&1 ||
  build_failed "The build"
echo "Running the whole test suite (several minutes; ctest's account goes to the log)"
# ctest's JUnit file gives each test's outcome; GoogleTest's own reports, one a test program's
# run, give the reason of each skip.
results="$build/Testing"
rm -rf "$results/gtest"
mkdir -p "$results/gtest"
status=0
GTEST_OUTPUT="xml:$results/gtest/" ctest --test-dir "$build" --output-on-failure \
  --output-junit "$results/junit.xml" --test-output-size-failed 10000000 >>"$log" 2>&1 ||
  status=$?
"$build/psl-test-summary" "$results/junit.xml" "$results/gtest" "$log" || status=$((status ? status : $?))
exit "$status"
