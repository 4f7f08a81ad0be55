// Helpers shared by the fuzz targets. Each target is one file
// <name>_fuzz.cc defining LLVMFuzzerTestOneInput; the corpus replay test
// compiles every target into one program under a name of its own.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "src/json/json.h"

namespace calvane::fuzz {

// A promise the code under test broke: reported, then the process aborts so
// that the fuzzer keeps the input and the replay test fails.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void Check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// The pieces of `input` between occurrences of `separator`; at most `limit`
// pieces, the last one holding the rest.
inline std::vector<std::string_view> Split(std::string_view input, std::string_view separator, std::size_t limit) {
  std::vector<std::string_view> pieces;
  while (pieces.size() + 1 < limit) {
    std::size_t at = input.find(separator);
    if (at == std::string_view::npos) break;
    pieces.push_back(input.substr(0, at));
    input.remove_prefix(at + separator.size());
  }
  pieces.push_back(input);
  return pieces;
}

// An answer of the API server written as "<three digits> <body>"; without
// the status in front it is a 200 with the whole text as body.
struct Answer {
  long status = 200;
  std::string_view body;
};

inline Answer ParseAnswer(std::string_view text) {
  if (text.size() >= 4 && text[3] == ' ' && text.find_first_not_of("0123456789") == 3) {
    return Answer{(text[0] - '0') * 100L + (text[1] - '0') * 10L + (text[2] - '0'), text.substr(4)};
  }
  return Answer{200, text};
}

// A double -0 encodes as "-0", which decodes as the integer 0: the one value
// that a trip through the encoder changes. Walks without recursion, as
// documents may nest ten thousand levels deep.
inline bool HasNegativeZero(const json::Value& root) {
  std::vector<const json::Value*> work{&root};
  while (!work.empty()) {
    const json::Value* v = work.back();
    work.pop_back();
    if (v->IsDouble() && v->AsDouble() == 0 && std::signbit(v->AsDouble())) return true;
    if (const json::Array* a = v->GetArray()) {
      for (const json::Value& e : *a) work.push_back(&e);
    } else if (const json::Object* o = v->GetObject()) {
      for (const auto& member : *o) work.push_back(&member.second);
    }
  }
  return false;
}

// The same over the members of an object, such as an item's.
inline bool HasNegativeZero(const json::Object& object) {
  for (const auto& member : object) {
    if (HasNegativeZero(member.second)) return true;
  }
  return false;
}

// A decoded document encodes, and its encoding survives decoding and
// encoding again unchanged (from the second trip on when it holds a -0).
// Compares texts: comparing values recurses once per nesting level.
inline void CheckRoundTrip(const json::Value& document) {
  Result<std::string> first = json::Encode(document);
  Check(first.has_value(), "a decoded document does not encode", first ? "" : first.error().Text());
  Result<json::Value> again = json::Parse(*first);
  Check(again.has_value(), "an encoded document does not decode", *first);
  Result<std::string> second = json::Encode(*again);
  Check(second.has_value(), "a re-decoded document does not encode", *first);
  if (HasNegativeZero(document)) {
    Result<json::Value> third = json::Parse(*second);
    Check(third.has_value(), "an encoded document does not decode", *second);
    Result<std::string> fourth = json::Encode(*third);
    Check(fourth.has_value() && *fourth == *second, "encoding has no fixed point", *second);
  } else {
    Check(*second == *first, "encoding is not stable", *first);
  }
}

}  // namespace calvane::fuzz
