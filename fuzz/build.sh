#!/bin/bash
# Builds the libFuzzer targets with Debian's clang-16 into fuzz-build/, apart
# from the CMake build. A target is one file fuzz/<name>_fuzz.cc with its
# corpus in fuzz/corpus/<name>/ and, when it helps, a dictionary
# fuzz/<name>.dict.
#
#   fuzz/build.sh [build] [NAME...]   build all targets, or the ones named
#   fuzz/build.sh run [NAME...]       build, then fuzz each target for
#                                     FUZZ_SECONDS (default 300) from its
#                                     committed corpus into
#                                     fuzz-build/corpus/NAME; with FUZZ_MERGE=1
#                                     merge the finds afterwards
#   fuzz/build.sh merge [NAME...]     minimise the committed corpus and what
#                                     the runs found into fuzz/corpus/NAME;
#                                     inputs named regression-* are kept as
#                                     they are
#
# FUZZ_FLAGS adds libFuzzer flags to a run (e.g. "-jobs=2 -workers=2").
# Crashes are written to fuzz-build/crashes/NAME/.
set -euo pipefail
cd "$(dirname "$0")/.."

OUT=fuzz-build
CXX=clang++-16
# clang 16 builds this code's std::expected with libstdc++ 12 only with the
# concepts macro set.
FLAGS=(-std=c++2b -Wno-macro-redefined -D__cpp_concepts=202002L
       -fsanitize=address,undefined -fno-sanitize-recover=all
       -g -O1 -fno-omit-frame-pointer -I.)
LIBS=(-lyaml-cpp -lssl -lcrypto -lfmt -ldl -lpthread)

# The code the targets reach: whole folders that build without the protocol
# code, and single files of the others. Objects go into one archive, so a
# target links only what it uses.
LIB_SOURCES=()
for src in src/base/*.cc src/json/*.cc src/log/*.cc src/kube/*.cc src/kube/typed/*.cc; do
  case "$src" in
    *_test.cc | *_bench.cc) ;;
    *) LIB_SOURCES+=("$src") ;;
  esac
done
# Single files from folders that also hold protocol code; one a line, so that
# a new target's sources are a line each.
LIB_SOURCES+=(
  src/framework/host_resources.cc
  src/transport/handshake_line.cc
  src/transport/mux/frame.cc
  src/transport/mux/session.cc
  src/transport/unix_listener.cc
  src/transport/version.cc
)

mode=build
case "${1:-}" in
  build | run | merge) mode=$1; shift ;;
esac
TARGETS=("$@")
if [[ ${#TARGETS[@]} -eq 0 ]]; then
  for f in fuzz/*_fuzz.cc; do
    name=$(basename "$f" _fuzz.cc)
    TARGETS+=("$name")
  done
fi
for name in "${TARGETS[@]}"; do
  [[ -f fuzz/${name}_fuzz.cc ]] || { echo "no target fuzz/${name}_fuzz.cc" >&2; exit 2; }
done

# Compiles $1 into $2 with coverage flags $3 unless the object is newer than
# the source and every header of the tree.
compile() {
  local src=$1 obj=$2 coverage=$3
  if [[ -e "$obj" && ! "$src" -nt "$obj" && -z "$(find src fuzz -name '*.h' -newer "$obj" -print -quit)" ]]; then
    return 0
  fi
  echo "compiling $src"
  mkdir -p "$(dirname "$obj")"
  # shellcheck disable=SC2086
  $LAUNCHER "$CXX" "${FLAGS[@]}" "$coverage" -c "$src" -o "$obj"
}
export -f compile
LAUNCHER=$(command -v ccache || true)
export CXX LAUNCHER FLAGS_TEXT="${FLAGS[*]}"

build() {
  mkdir -p "$OUT/obj"
  local jobs
  jobs=$(nproc)
  # Library objects in parallel: xargs runs a fresh shell per file.
  printf '%s\n' "${LIB_SOURCES[@]}" | xargs -P "$jobs" -I{} bash -c '
    set -euo pipefail
    read -ra FLAGS <<<"$FLAGS_TEXT"
    src={}; obj='"$OUT"'/obj/${src%.cc}.o
    compile "$src" "$obj" -fsanitize=fuzzer-no-link'
  local objects=()
  for src in "${LIB_SOURCES[@]}"; do objects+=("$OUT/obj/${src%.cc}.o"); done
  if [[ ! -e "$OUT/libcalvane_fuzz.a" || -n "$(find "${objects[@]}" -newer "$OUT/libcalvane_fuzz.a" -print -quit)" ]]; then
    rm -f "$OUT/libcalvane_fuzz.a"
    ar rcs "$OUT/libcalvane_fuzz.a" "${objects[@]}"
  fi
  for name in "${TARGETS[@]}"; do
    local obj="$OUT/obj/fuzz/${name}_fuzz.o"
    compile "fuzz/${name}_fuzz.cc" "$obj" -fsanitize=fuzzer
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer -o "$OUT/${name}_fuzz" "$obj" "$OUT/libcalvane_fuzz.a" "${LIBS[@]}"
    echo "built $OUT/${name}_fuzz"
  done
}

dictFlag() {
  [[ -f fuzz/$1.dict ]] && echo "-dict=fuzz/$1.dict"
  return 0
}

run() {
  local seconds=${FUZZ_SECONDS:-300}
  for name in "${TARGETS[@]}"; do
    mkdir -p "$OUT/corpus/$name" "$OUT/crashes/$name" "fuzz/corpus/$name"
    echo "fuzzing $name for ${seconds}s"
    # shellcheck disable=SC2046,SC2086
    "$OUT/${name}_fuzz" $(dictFlag "$name") -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$OUT/crashes/$name/" ${FUZZ_FLAGS:-} "$OUT/corpus/$name" "fuzz/corpus/$name"
  done
}

merge() {
  for name in "${TARGETS[@]}"; do
    local corpus=fuzz/corpus/$name fresh
    mkdir -p "$corpus" "$OUT/corpus/$name"
    fresh=$(mktemp -d "$OUT/merge.XXXXXX")
    # Edge coverage only (no hit counts), which keeps the corpus small.
    "$OUT/${name}_fuzz" -merge=1 -use_counters=0 "$fresh" "$corpus" "$OUT/corpus/$name"
    # Inputs of past faults stay under their own names, whatever they cover.
    for kept in "$corpus"/regression-*; do
      [[ -e "$kept" ]] || continue
      rm -f "$fresh/$(sha1sum "$kept" | cut -d' ' -f1)"
      mv "$kept" "$fresh/"
    done
    rm -f "$corpus"/*
    if compgen -G "$fresh/*" >/dev/null; then cp "$fresh"/* "$corpus"/; fi
    rm -rf "$fresh"
    echo "$(ls "$corpus" | wc -l) files in $corpus"
  done
}

build
case "$mode" in
  run)
    run
    if [[ "${FUZZ_MERGE:-0}" == 1 ]]; then merge; fi
    ;;
  merge) merge ;;
esac
