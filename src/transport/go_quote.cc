/*
 * Quotes a byte string the way the host's "%q" does. ASCII bytes are escaped by a switch. Other
 * bytes are decoded as UTF-8 and either copied whole or escaped by code point. Bytes that do not
 * decode are escaped one at a time.
 */
#include "src/transport/go_quote.h"

#include <cstdint>

#include <fmt/format.h>

namespace calvane::transport {
namespace {

// Length of the well-formed UTF-8 sequence at `p` and its code point, or 0
// when the bytes there are not one.
std::size_t decodeUtf8(const unsigned char* p, const unsigned char* end, char32_t& cp) {
  unsigned char c = p[0];
  // Lead bytes 0x80 to 0xBF are continuation bytes and give n = 0, so a stray one is escaped
  // alone.
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || static_cast<std::size_t>(end - p) < n) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t v = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (p[i] & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates. For example, C0 80 decodes to 0,
  // which is below 0x80, so both bytes end up as \xc0 and \x80.
  if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  cp = v;
  return n;
}

// Non-ASCII code points shown escaped: C1 controls, the soft hyphen, format
// and separator characters, private-use and unassigned planes' specials.
bool isPrintable(char32_t cp) {
  // Below 0xA0 only C1 controls remain here, since ASCII never reaches this function.
  if (cp < 0xA0) return false;
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E || cp == 0xFEFF) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return cp < 0x200B;  // spaces print, zero-width and marks do not
  if (cp >= 0x2028 && cp <= 0x202F) return cp == 0x202F;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return cp == 0xFFFD;
  if (cp >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string GoQuote(std::string_view text) {
  std::string out;
  // Two extra bytes cover the quotes; escapes may still grow the string.
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // Other C0 controls and DEL get two hex digits: ESC becomes \x1b.
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++p;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeUtf8(p, end, cp);
    if (n == 0) {
      // Only the first byte is escaped; decoding restarts at the next byte, so one bad byte does
      // not swallow the valid ones after it.
      out += fmt::format("\\x{:02x}", c);
      ++p;
      continue;
    }
    // For example, C3 A9 decodes to U+00E9, which is printable, and is copied as its two raw
    // bytes.
    if (isPrintable(cp)) {
      out.append(reinterpret_cast<const char*>(p), n);
    } else if (cp < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp));
    }
    p += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace calvane::transport
