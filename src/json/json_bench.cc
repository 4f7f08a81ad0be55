// Decoding and re-encoding a Pod as an API server writes it, beside RapidJSON
// doing the same as the yardstick.
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "src/json/json.h"

namespace calvane {
namespace {

const std::string& podText() {
  // Runs once, on the first call. The heap string is never freed, so the returned reference stays
  // valid for the rest of the process.
  static const std::string* text = [] {
    std::ifstream in(CALVANE_JSON_TESTDATA "/pod.json", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return new std::string(s.str());
  }();
  return *text;
}

void BM_PodRoundTrip(benchmark::State& state) {
  const std::string& text = podText();
  for (auto _ : state) {
    Result<Unstructured> item = DecodeUnstructured(text);
    if (!item) {
      // The decode error ends this benchmark and is reported in its place, so a broken test file
      // never shows up as a timing.
      state.SkipWithError(item.error().Text().c_str());
      break;
    }
    Result<std::string> out = EncodeUnstructured(*item);
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts input bytes per iteration, so all benchmarks that set it compare per byte.
  // For example, 1000 iterations of a 4000-byte pod report 4,000,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PodRoundTrip);

// The whole tree, as reading an item past its kind builds it.
void BM_PodParse(benchmark::State& state) {
  const std::string& text = podText();
  for (auto _ : state) {
    Result<json::Value> value = json::Parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PodParse);

// The check alone, as an item that goes back unread costs.
void BM_PodCheck(benchmark::State& state) {
  const std::string& text = podText();
  for (auto _ : state) {
    Result<json::Outline> outline = json::Check(text);
    benchmark::DoNotOptimize(outline);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PodCheck);

// Decoding an item: checked, its text kept, nothing built yet.
void BM_PodDecode(benchmark::State& state) {
  const std::string& text = podText();
  for (auto _ : state) {
    Result<Unstructured> item = DecodeUnstructured(text);
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PodDecode);

void BM_PodEncode(benchmark::State& state) {
  // The item is decoded once, before timing, so only encoding is measured. No byte count is set
  // here.
  Result<Unstructured> item = DecodeUnstructured(podText());
  for (auto _ : state) {
    Result<std::string> out = EncodeUnstructured(*item);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PodEncode);

void BM_RapidJsonRoundTrip(benchmark::State& state) {
  const std::string& text = podText();
  for (auto _ : state) {
    // A fresh Document on each pass charges parse allocation to every iteration, as the decode in
    // BM_PodRoundTrip does.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) {
      state.SkipWithError("rapidjson parse error");
      break;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    // Holding on to the output pointer keeps the compiler from dropping the write as unused.
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RapidJsonRoundTrip);

}  // namespace
}  // namespace calvane

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
