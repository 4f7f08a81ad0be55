#!/bin/bash
# Builds the libFuzzer target for the item decoder into fuzz-build/ with
# Debian's clang-16 (not part of the CMake build).
#
#   fuzz/build.sh                  build only
#   fuzz/build.sh run [flags...]   build, then fuzz from the committed corpus
#                                  into fuzz-build/corpus (libFuzzer flags,
#                                  e.g. -max_total_time=200)
#   fuzz/build.sh merge            minimise the committed corpus and what the
#                                  runs found into fuzz/corpus/unstructured
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=fuzz-build
CORPUS=fuzz/corpus/unstructured
WORK=$OUT/corpus
mkdir -p "$OUT/obj" "$WORK"

CXX=clang++-16
FLAGS=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -g -O1 -fno-omit-frame-pointer -I.)
SOURCES=(src/base/elf_symbolizer.cc src/base/error.cc src/base/stack.cc src/base/sys_error.cc src/json/json_value.cc
         src/json/json_parse.cc src/json/json_encode.cc src/json/unstructured.cc
         fuzz/unstructured_fuzz.cc)

objects=()
for src in "${SOURCES[@]}"; do
  obj="$OUT/obj/$(basename "${src%.cc}").o"
  objects+=("$obj")
  if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src/base src/json -name '*.h' -newer "$obj")" ]]; then
    echo "compiling $src"
    "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj"
  fi
done
"$CXX" "${FLAGS[@]}" -o "$OUT/unstructured_fuzz" "${objects[@]}" -lfmt -ldl -lpthread
echo "built $OUT/unstructured_fuzz"

case "${1:-}" in
  run)
    shift
    "$OUT/unstructured_fuzz" -dict=fuzz/unstructured.dict "$@" "$WORK" "$CORPUS"
    ;;
  merge)
    fresh=$(mktemp -d "$OUT/merge.XXXXXX")
    # Edge coverage only (no hit counts), which keeps the corpus small.
    "$OUT/unstructured_fuzz" -merge=1 -use_counters=0 "$fresh" "$CORPUS" "$WORK"
    rm -f "$CORPUS"/*
    cp "$fresh"/* "$CORPUS"/
    rm -rf "$fresh"
    echo "$(ls "$CORPUS" | wc -l) files in $CORPUS"
    ;;
esac
