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
#   FUZZ_TARGET=session fuzz/build.sh ...
#                                  the same for the multiplexed session's
#                                  frame decoder and state machine
#                                  (fuzz/session_fuzz.cc, fuzz/corpus/session)
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=fuzz-build
TARGET=${FUZZ_TARGET:-unstructured}
CORPUS=fuzz/corpus/$TARGET
WORK=$OUT/corpus
[[ $TARGET == unstructured ]] || WORK=$OUT/corpus-$TARGET
mkdir -p "$OUT/obj" "$WORK"

CXX=clang++-16
FLAGS=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -g -O1 -fno-omit-frame-pointer -I.)
SOURCES=(src/base/elf_symbolizer.cc src/base/error.cc src/base/stack.cc src/base/sys_error.cc src/json/json_value.cc
         src/json/json_parse.cc src/json/json_encode.cc src/json/unstructured.cc
         fuzz/unstructured_fuzz.cc)
DICT=(-dict=fuzz/unstructured.dict)
if [[ $TARGET == session ]]; then
  SOURCES=(src/base/elf_symbolizer.cc src/base/error.cc src/base/stack.cc src/base/sys_error.cc
           src/transport/mux/frame.cc src/transport/mux/session.cc fuzz/session_fuzz.cc)
  DICT=()
fi

objects=()
for src in "${SOURCES[@]}"; do
  obj="$OUT/obj/$(basename "${src%.cc}").o"
  objects+=("$obj")
  if [[ ! -e "$obj" || "$src" -nt "$obj" || -n "$(find src/base src/json src/transport/mux -name '*.h' -newer "$obj")" ]]; then
    echo "compiling $src"
    "$CXX" "${FLAGS[@]}" -c "$src" -o "$obj"
  fi
done
"$CXX" "${FLAGS[@]}" -o "$OUT/${TARGET}_fuzz" "${objects[@]}" -lfmt -ldl -lpthread
echo "built $OUT/${TARGET}_fuzz"

case "${1:-}" in
  run)
    shift
    "$OUT/${TARGET}_fuzz" "${DICT[@]}" "$@" "$WORK" "$CORPUS"
    ;;
  merge)
    fresh=$(mktemp -d "$OUT/merge.XXXXXX")
    # Edge coverage only (no hit counts), which keeps the corpus small.
    "$OUT/${TARGET}_fuzz" -merge=1 -use_counters=0 "$fresh" "$CORPUS" "$WORK"
    rm -f "$CORPUS"/*
    cp "$fresh"/* "$CORPUS"/
    rm -rf "$fresh"
    echo "$(ls "$CORPUS" | wc -l) files in $CORPUS"
    ;;
esac
