// Item decoding must turn any bytes into an item or an error, and an item's
// encoding must be stable: decoding it and encoding again gives it back.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/json/json.h"

namespace {

// A double -0 encodes as "-0", which decodes as the integer 0: the only
// value whose text changes on the second trip.
bool hasNegativeZero(const calvane::json::Object& root) {
  std::vector<const calvane::json::Value*> work;
  for (const auto& member : root) work.push_back(&member.second);
  while (!work.empty()) {
    const calvane::json::Value* v = work.back();
    work.pop_back();
    if (v->IsDouble() && v->AsDouble() == 0 && std::signbit(v->AsDouble())) return true;
    if (const auto* a = v->GetArray()) {
      for (const auto& e : *a) work.push_back(&e);
    } else if (const auto* o = v->GetObject()) {
      for (const auto& member : *o) work.push_back(&member.second);
    }
  }
  return false;
}

[[noreturn]] void failWith(const char* what, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "%s\nfirst:  %.*s\nsecond: %.*s\n", what, static_cast<int>(a.size()), a.data(),
               static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  calvane::Result<calvane::Unstructured> item = calvane::DecodeUnstructured(input);
  if (!item) {
    if (item.error().Text().empty()) failWith("empty error text", input, "");
    return 0;
  }
  calvane::Result<std::string> first = calvane::EncodeUnstructured(*item);
  if (!first) failWith("a decoded item does not encode", input, first.error().Text());
  calvane::Result<calvane::Unstructured> again = calvane::DecodeUnstructured(*first);
  if (!again) failWith("an encoded item does not decode", *first, again.error().Text());
  calvane::Result<std::string> second = calvane::EncodeUnstructured(*again);
  if (!second) failWith("a re-decoded item does not encode", *first, second.error().Text());
  if (*second != *first && !hasNegativeZero(item->Object())) failWith("encoding is not stable", *first, *second);
  // From the second trip on the text never changes.
  calvane::Result<calvane::Unstructured> third = calvane::DecodeUnstructured(*second);
  calvane::Result<std::string> fourth = third ? calvane::EncodeUnstructured(*third) : calvane::Result<std::string>();
  if (!third || !fourth || *fourth != *second) failWith("no fixed point", *second, "");
  return 0;
}
