/*
 * Renders values as log text. AppendQuotedText decodes UTF-8 one rune at a time. Printable runes
 * are copied as their original bytes, and other runes are escaped; an invalid byte is escaped on
 * its own. AppendValueText prints each FieldValue alternative; doubles go through a
 * shortest-round-trip formatter that picks fixed or exponent form by the decimal exponent.
 * QuoteText and ValueText wrap the appenders on a fresh string.
 */
#include "src/log/log_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "src/base/utf8.h"

namespace calvane {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` lowercase hex digits, most significant first and zero-padded. For
// example, 0x1f with 2 gives "1f" and 0xa0 with 4 gives "00a0".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Whether a character outside ASCII prints as itself. Letters, marks, numbers,
// punctuation and symbols do; control and format characters, spaces other
// than U+0020, line and paragraph separators, private-use characters and
// noncharacters do not. Unassigned code points are not told apart.
bool isPrintable(char32_t r) {
  if (r < 0xa1) return false;  // C1 controls and the no-break space
  if (r == 0xad || r == 0x61c || r == 0x6dd || r == 0x70f || r == 0x8e2 || r == 0x1680 || r == 0x180e || r == 0x3000 ||
      r == 0xfeff || r == 0x110bd || r == 0x110cd || r == 0xe0001) {
    return false;
  }
  if ((r >= 0x600 && r <= 0x605) || (r >= 0x890 && r <= 0x891)) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202f) || (r >= 0x205f && r <= 0x2064) ||
      (r >= 0x2066 && r <= 0x206f)) {
    return false;
  }
  if (r >= 0xe000 && r <= 0xf8ff) return false;  // private use
  // The mask test catches the last two code points of every plane (U+FFFE, U+FFFF, U+1FFFE, ...),
  // which are noncharacters.
  if ((r >= 0xfdd0 && r <= 0xfdef) || (r & 0xfffe) == 0xfffe) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  if (r >= 0x1bca0 && r <= 0x1bca3) return false;
  if (r >= 0x1d173 && r <= 0x1d17a) return false;
  if (r >= 0xe0020 && r <= 0xe007f) return false;
  if (r >= 0xf0000) return false;  // private-use planes
  return true;
}

void appendEscapedRune(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  // Remaining C0 controls and DEL take two hex digits; 0x01 becomes \x01.
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    appendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

void appendDoubleText(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The shortest exact digits in exponent form tell the decimal exponent.
  char sci[32];
  // Scientific form with no precision gives the shortest digits that read back exactly, e.g.
  // 1234567 becomes "1.234567e+06".
  auto [end, ec] = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(end - sci));
  int exponent = 0;
  std::string_view exp = s.substr(s.find('e') + 1);
  // from_chars does not accept a leading '+', so it is skipped; a '-' is parsed as part of the
  // exponent.
  std::from_chars(exp.data() + (exp.front() == '+' ? 1 : 0), exp.data() + exp.size(), exponent);
  // 0.0001 has exponent -4 and prints fixed, while 0.00001 (exponent -5) stays "1e-05". 123456
  // (exponent 5) prints fixed, while 1e6 stays "1e+06".
  if (exponent < -4 || exponent >= 6) {
    out += s;
    return;
  }
  char fixed[32];
  // Fixed form with no precision is also shortest round-trip, so 0.1 prints "0.1" rather than its
  // full binary expansion.
  auto fixedEnd = std::to_chars(fixed, fixed + sizeof fixed, d, std::chars_format::fixed).ptr;
  out.append(fixed, fixedEnd);
}

}  // namespace

void AppendQuotedText(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    char32_t r;
    std::size_t width = DecodeUtf8(text, r);
    // A width of 0 marks an invalid sequence. Only its first byte is escaped and decoding resumes
    // at the next byte, so "\xff" "a" gives \xffa.
    if (width == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text.front()), 2);
      text.remove_prefix(1);
      continue;
    }
    // Quote and backslash are printable ASCII, so they must be caught before the printable test
    // copies them unescaped.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if ((r >= ' ' && r < 0x7f) || (r >= 0x80 && isPrintable(r))) {
      out.append(text.substr(0, width));
    } else {
      appendEscapedRune(out, r);
    }
    text.remove_prefix(width);
  }
  out += '"';
}

std::string QuoteText(std::string_view text) {
  std::string out;
  AppendQuotedText(out, text);
  return out;
}

void AppendValueText(std::string& out, const FieldValue& value) {
  struct Visitor {
    std::string& out;
    // Text is appended as it is; any quoting is left to the caller.
    void operator()(const std::string& s) const { out += s; }
    void operator()(std::int64_t i) const {
      char buf[24];
      // The longest int64 text, a sign and 19 digits, fits in 24 bytes.
      out.append(buf, std::to_chars(buf, buf + sizeof buf, i).ptr);
    }
    void operator()(double d) const { appendDoubleText(out, d); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const calvane::Error& e) const { out += e.Text(); }
  };
  std::visit(Visitor{out}, value);
}

std::string ValueText(const FieldValue& value) {
  std::string out;
  AppendValueText(out, value);
  return out;
}

}  // namespace calvane
