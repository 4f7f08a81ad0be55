#!/usr/bin/env bash
# The process-level bench: start-up, Execute round trips at concurrency 1, 8
# and 64 beside the design's floor (one pooled GET per call), the echo and GET
# floors, and resident memory over back-to-back runs, in one table
# (test/tools/bench/main.cc). Needs nginx (Debian's nginx-light).
# With CALVANE_MICRO_BENCH=1 the Google Benchmark programs of the build
# (*_bench) run afterwards, briefly each.
# `make bench` measures the self-contained executable (dist/) beside the
# normal build's with --compare.
# Usage: scripts/bench.sh [BUILD_DIR] [calvane-bench options...]
#   e.g. scripts/bench.sh build --seconds 3 --rounds 5 --compare /tmp/old/calvane-plugin
set -euo pipefail
build="${1:-build}"
shift || true
if [ ! -x /usr/sbin/nginx ]; then
  echo "bench: /usr/sbin/nginx is missing; install nginx-light (make bench does)" >&2
  exit 1
fi
cmake --build "$build" -j"${JOBS:-2}" --target calvane-bench calvane-plugin >/dev/null
"$build/calvane-bench" --plugin "$build/calvane-plugin" "$@"

if [ "${CALVANE_MICRO_BENCH:-0}" = 1 ]; then
  while IFS= read -r program; do
    echo
    echo "== ${program#"$build"/}"
    "$program" --benchmark_min_time=0.1
  done < <(find "$build" -type f -name '*_bench' -perm -u+x | sort)
fi
