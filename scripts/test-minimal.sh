#!/usr/bin/env bash
# Builds the configuration without the optional parts (no X11 route, no desktop helper, no
# listener, no scanner service) in build-minimal/ and runs the whole test suite there: the build
# that a machine without xcb, libsystemd or libsane makes. Tests that need a missing part skip and
# say which.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh tests programs wayland
exec scripts/run-suite.sh build-minimal -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPSL_X11_ROUTE=OFF -DPSL_DESKTOP_HELPER=OFF -DPSL_LISTENER=OFF -DPSL_SCANNERD=OFF
