// The typed-form work of one restore call: convert, change, convert back.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "src/json/json.h"
#include "src/kube/typed/typed_object.h"

namespace calvane::kube {
namespace {

// An unreadable or unparsable file yields an empty item instead of an error, so a missing data
// file shows only in how the benchmarks behave.
Unstructured load(const char* name) {
  std::ifstream in(std::string(CALVANE_TYPED_TESTDATA) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  Result<Unstructured> item = DecodeUnstructured(text.str());
  if (!item) return Unstructured();
  return std::move(*item);
}

// The rebuild path of a pod that carries the virtual-machine annotation.
void BM_PodRebuild(benchmark::State& state) {
  const Unstructured item = load("pod.json");
  // Each iteration times the whole round trip: conversion, the annotation edit and conversion
  // back.
  for (auto _ : state) {
    Result<TypedObject> pod = PodFromUnstructured(item);
    if (!pod) {
      state.SkipWithError(pod.error().Text().c_str());
      return;
    }
    std::map<std::string, std::string> kept = *pod->Annotations();
    // Erasing a key that is not present does nothing, so the loop does the same work on data
    // without these annotations.
    kept.erase("tembro-system-vm-uuid");
    kept.erase("mac");
    // Name, namespace and labels are passed back unchanged; only the annotations differ.
    pod->ReplaceMetadata(pod->Name(), pod->Namespace(), pod->Labels(), std::move(kept));
    // range(0) selects moving the typed object into ToUnstructured or passing it as an lvalue; the
    // two registrations below time each.
    Result<Unstructured> back = state.range(0) ? ToUnstructured(*std::move(pod)) : ToUnstructured(*pod);
    // Keeps the result alive so the conversion back is not optimised away.
    benchmark::DoNotOptimize(back);
  }
  state.SetLabel(state.range(0) ? "moved back" : "copied back");
}
BENCHMARK(BM_PodRebuild)->Arg(0)->Arg(1);

// The claim path: convert, drop the two volume-health annotations, convert back.
void BM_ClaimAnnotations(benchmark::State& state) {
  const Unstructured item = load("pvc.json");
  for (auto _ : state) {
    Result<TypedObject> claim = PersistentVolumeClaimFromUnstructured(item);
    if (!claim) {
      state.SkipWithError(claim.error().Text().c_str());
      return;
    }
    // With no annotations, SetAnnotations is skipped and the claim converts back unchanged.
    std::optional<std::map<std::string, std::string>> annotations = claim->Annotations();
    if (annotations) {
      annotations->erase("volumehealth.storage.kubernetes.io/health");
      annotations->erase("volumehealth.storage.kubernetes.io/health-timestamp");
      claim->SetAnnotations(annotations);
    }
    Result<Unstructured> back = ToUnstructured(*claim);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ClaimAnnotations);

// Conversion alone, for comparison with a plain deep copy of the same item.
void BM_PodConvertOnly(benchmark::State& state) {
  const Unstructured item = load("pod.json");
  for (auto _ : state) {
    Result<TypedObject> pod = PodFromUnstructured(item);
    benchmark::DoNotOptimize(pod);
  }
}
BENCHMARK(BM_PodConvertOnly);

// Baseline for BM_PodConvertOnly: a plain copy of the same parsed item.
void BM_PodDeepCopy(benchmark::State& state) {
  const Unstructured item = load("pod.json");
  for (auto _ : state) {
    Unstructured copy = item;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PodDeepCopy);

}  // namespace
}  // namespace calvane::kube

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
