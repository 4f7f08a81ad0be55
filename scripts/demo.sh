#!/usr/bin/env bash
# The end-to-end demo: the plug-in run the way the host runs it, against a
# stand-in API server with a sample block list (test/tools/demo/main.cc).
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build="${1:-build}"
# Cheap when `make build` ran already; builds the two programs otherwise.
cmake --build "$build" -j"${JOBS:-2}" --target calvane-demo calvane-plugin >/dev/null
exec "$build/calvane-demo" --plugin "$build/calvane-plugin" --log "$build/demo-plugin-stderr.log"
