#!/usr/bin/env bash
# The end-to-end demo: the plug-in run the way the host runs it, against a
# stand-in API server with a sample block list (test/tools/demo/main.cc).
# Prints one line per stage of the build; the build's own output goes to a
# log file, shown only when the build fails.
# Usage: scripts/demo.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build="${1:-build}"
jobs="${JOBS:-$(nproc)}"
mkdir -p "$build"
log="$build/demo-build.log"
: >"$log"

# stage TITLE COMMAND...: one line for the stage, its output in the log.
stage() {
  local title="$1"
  shift
  local start=$SECONDS
  printf '%s ... ' "$title"
  if "$@" >>"$log" 2>&1; then
    printf 'done (%ds)\n' $((SECONDS - start))
  else
    printf 'FAILED\n\nThe last lines of %s:\n' "$log"
    tail -n 40 "$log"
    exit 1
  fi
}

stage "Configuring the build in $build (log: $log)" \
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "Building the plug-in and the demo with $jobs jobs" \
  cmake --build "$build" -j"$jobs" --target calvane-demo calvane-plugin
echo
exec "$build/calvane-demo" --plugin "$build/calvane-plugin" --log "$build/demo-plugin-stderr.log"
