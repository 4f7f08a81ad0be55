#!/usr/bin/env bash
# Builds dist/calvane-plugin twice, each time with `make dist` in a fresh
# clone of the current commit at a different path, and checks that the two
# executables are the same bytes. Uncommitted changes are not part of it.
# Takes two full builds of the plug-in.
set -euo pipefail
cd "$(dirname "$0")/.."
commit=$(git rev-parse HEAD)
work=$(mktemp -d /tmp/calvane-repro-XXXXXX)
trap 'rm -rf "$work"' EXIT

sums=()
for side in a second-clone-at-a-longer-path; do
  tree="$work/$side/calvane-plugin"
  git clone -q --no-hardlinks "$PWD" "$tree"
  git -C "$tree" checkout -q --detach "$commit"
  echo "reproducible: make dist in $tree"
  make -C "$tree" dist >"$work/$side.log" 2>&1 || { tail -40 "$work/$side.log" >&2; exit 1; }
  sums+=("$(sha256sum <"$tree/dist/calvane-plugin" | cut -d' ' -f1)")
done
if [[ "${sums[0]}" != "${sums[1]}" ]]; then
  echo "reproducible: NO, the two builds of $commit differ: ${sums[0]} ${sums[1]}" >&2
  cmp -l "$work/a/calvane-plugin/dist/calvane-plugin" \
    "$work/second-clone-at-a-longer-path/calvane-plugin/dist/calvane-plugin" | head -20 >&2 || true
  exit 1
fi
echo "reproducible: yes, both builds of $commit are sha256 ${sums[0]}"
