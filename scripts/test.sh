#!/usr/bin/env bash
# Builds everything and runs the whole test suite in build/; prints a short account (see
# run-suite.sh), the whole log is build/test.log.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tests x11 programs wayland scanbd
exec scripts/run-suite.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
