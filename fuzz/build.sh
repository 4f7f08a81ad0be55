#!/bin/bash
# Builds the libFuzzer targets into fuzz-build/ with Debian's clang-16 (not
# part of the CMake build):
#   unstructured  the item decoder (fuzz/unstructured_fuzz.cc)
#   session       the multiplexed session's frame decoder and state machine
#                 (fuzz/session_fuzz.cc)
#
#   fuzz/build.sh                           build both
#   fuzz/build.sh run [TARGET] [flags...]   build, then fuzz from the committed
#                                           corpus into fuzz-build/corpus-TARGET
#                                           (libFuzzer flags, e.g.
#                                           -max_total_time=200); TARGET
#                                           defaults to unstructured
#   fuzz/build.sh merge [TARGET]            minimise the committed corpus and
#                                           what the runs found into
#                                           fuzz/corpus/TARGET
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=fuzz-build
mkdir -p "$OUT/obj"

CXX=clang++-16
FLAGS=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -g -O1 -fno-omit-frame-pointer -I.)
COMMON=(src/base/elf_symbolizer.cc src/base/error.cc src/base/stack.cc src/base/sys_error.cc)
UNSTRUCTURED=(src/json/json_value.cc src/json/json_parse.cc src/json/json_encode.cc src/json/unstructured.cc
              fuzz/unstructured_fuzz.cc)
SESSION=(src/transport/mux/frame.cc src/transport/mux/session.cc fuzz/session_fuzz.cc)

compile() {
  local src=$1
  local obj="$OUT/obj/$(echo "${src%.cc}" | tr / _).o"
  if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src -name '*.h' -newer "$obj" | head -1)" ]]; then
    echo "compiling $src" >&2
    "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj"
  fi
  echo "$obj"
}

link() {
  local name=$1
  shift
  local objects=()
  for src in "${COMMON[@]}" "$@"; do objects+=("$(compile "$src")"); done
  "$CXX" "${FLAGS[@]}" -o "$OUT/${name}_fuzz" "${objects[@]}" -lfmt -ldl -lpthread
  echo "built $OUT/${name}_fuzz"
}

link unstructured "${UNSTRUCTURED[@]}"
link session "${SESSION[@]}"

target=unstructured
pick_target() {
  if [[ "${1:-}" == unstructured || "${1:-}" == session ]]; then
    target=$1
    return 0
  fi
  return 1
}

case "${1:-}" in
  run)
    shift
    if pick_target "${1:-}"; then shift; fi
    work="$OUT/corpus-$target"
    mkdir -p "$work"
    dict=()
    [[ -e "fuzz/$target.dict" ]] && dict=(-dict="fuzz/$target.dict")
    "$OUT/${target}_fuzz" "${dict[@]}" "$@" "$work" "fuzz/corpus/$target"
    ;;
  merge)
    shift
    pick_target "${1:-}" || true
    corpus="fuzz/corpus/$target"
    work="$OUT/corpus-$target"
    mkdir -p "$work" "$corpus"
    fresh=$(mktemp -d "$OUT/merge.XXXXXX")
    # Edge coverage only (no hit counts), which keeps the corpus small.
    "$OUT/${target}_fuzz" -merge=1 -use_counters=0 "$fresh" "$corpus" "$work"
    rm -f "$corpus"/*
    cp "$fresh"/* "$corpus"/
    rm -rf "$fresh"
    echo "$(ls "$corpus" | wc -l) files in $corpus"
    ;;
esac
