#!/usr/bin/env bash
# Builds dist/calvane-plugin, the plug-in as one stripped executable that
# needs nothing at run time but the C library (2.34 or later), and checks
# that it does. Usage: dist.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:-build-dist}
out=${2:-dist}
cd "$(dirname "$0")/.."

# Same commit, same bytes: compilers and archivers that stamp times take
# this one, the commit's own.
if [[ -z "${SOURCE_DATE_EPOCH:-}" ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
export LC_ALL=C TZ=UTC

cmake -S . -B "$build" -DCALVANE_DIST=ON -DCMAKE_BUILD_TYPE=Release ${CALVANE_DIST_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" --target calvane-plugin -j"${JOBS:-$(nproc)}"
mkdir -p "$out"
install -m 0755 "$build/calvane-plugin" "$out/calvane-plugin.tmp"
mv "$out/calvane-plugin.tmp" "$out/calvane-plugin"
bash scripts/check-dist.sh "$out/calvane-plugin"
