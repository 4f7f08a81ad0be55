// Item decoding must turn any bytes into an item or an error, and an item's
// encoding must be stable: decoding it and encoding again gives it back.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/json/json.h"

namespace {

[[noreturn]] void failWith(const char* what, std::string_view a, std::string_view b) {
  calvane::fuzz::Fail(what, std::string("first:  ").append(a).append("\nsecond: ").append(b));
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
  if (*second != *first && !calvane::fuzz::HasNegativeZero(item->Object()))
    failWith("encoding is not stable", *first, *second);
  // From the second trip on the text never changes.
  calvane::Result<calvane::Unstructured> third = calvane::DecodeUnstructured(*second);
  calvane::Result<std::string> fourth = third ? calvane::EncodeUnstructured(*third) : calvane::Result<std::string>();
  if (!third || !fourth || *fourth != *second) failWith("no fixed point", *second, "");
  return 0;
}
