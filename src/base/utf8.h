// The one UTF-8 decoder of the program: the JSON codec, the quoter and every
// other reader of outside text agree on what is well-formed.
#pragma once

#include <cstddef>
#include <string_view>

namespace calvane {

// Decodes the well-formed UTF-8 sequence starting at `p`: returns its length
// (1 to 4) and sets `rune` to its code point, or returns 0 when the bytes
// there are not one. Surrogates, overlong forms, values above U+10FFFF and
// truncated sequences are ill-formed; callers treat the first byte of an
// ill-formed sequence on its own and go on with the next.
// REQUIRES: p < end.
inline std::size_t DecodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& rune) {
  unsigned c = p[0];
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) {
    if (avail < 2 || !cont(p[1])) return 0;
    rune = ((c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c < 0xF0) {
    // E0 needs A0..BF next (no overlong forms), ED 80..9F (no surrogates).
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (avail < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return 0;
    rune = ((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c < 0xF5) {
    // F0 needs 90..BF next (no overlong forms), F4 80..8F (up to U+10FFFF).
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (avail < 4 || p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 0;
    rune = ((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The length alone, for scanners that only need to step over characters.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  char32_t ignored;
  return DecodeUtf8(p, end, ignored);
}

inline std::size_t DecodeUtf8(std::string_view text, char32_t& rune) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  return DecodeUtf8(p, p + text.size(), rune);
}

}  // namespace calvane
