// A parser that keeps its nesting on explicit stacks rather than the call
// stack, so that request threads with small stacks survive the deepest
// documents it accepts.
#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "src/common/json.h"
#include "src/common/json_internal.h"

namespace calvane::json {
namespace {

// Bytes that a string may hold as they are: printable ASCII other than the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  // Bytes below 0x20 and from 0x80 stay false, so the fast string scan stops on control bytes and
  // on each byte of a multi-byte sequence, which is then checked on its own.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Only the four whitespace bytes JSON allows; a form feed or vertical tab between tokens is
// reported as an invalid character.
constexpr bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Returns -1 for any non-hex byte, which readHex4 and the low-surrogate check treat as a failed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Chooses one to four UTF-8 bytes by the code point's range; for example U+00E9 becomes 0xC3 0xA9.
// Callers pass at most U+10FFFF and never a lone surrogate, since parseEscape turns those into
// U+FFFD first.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A byte as error texts show it: 'x', or an escape for what does not print.
std::string quoteByte(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    default: break;
  }
  // Printable ASCII shows as itself; bytes such as 0x7F or 0xC3 show as '\x7f' and '\xc3'.
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Whether an out-of-range decimal number is too large (rather than too small)
// for a double: its most significant digit's power of ten is positive.
bool tooLarge(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long pointPos = -1, firstNonZero = -1, digitIndex = 0;
  // pointPos and firstNonZero count digit positions only, skipping the point itself.
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    if (number[i] == '.') {
      pointPos = digitIndex;
      continue;
    }
    if (firstNonZero < 0 && number[i] != '0') firstNonZero = digitIndex;
    ++digitIndex;
  }
  if (pointPos < 0) pointPos = digitIndex;
  long long exp = 0;
  bool negExp = false;
  if (i < number.size()) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negExp = number[i++] == '-';
    // The exponent is capped at 2^40 so a long exponent cannot overflow the long long.
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
  }
  // All digits zero means the value is zero, which is never too large.
  if (firstNonZero < 0) return false;
  // Power of ten of the leading digit: "123.4e306" gives 3-0-1+306 = 308, too large; "0.001e-400"
  // has pointPos 1 and firstNonZero 3, giving 1-3-1-400 = -403, too small.
  long long magnitude = pointPos - firstNonZero - 1 + (negExp ? -exp : exp);
  return magnitude > 0;
}

// Reads one input and builds values without recursion: frames_ lists the open containers from
// outermost to innermost, while values_ and members_ each hold the entries of every open array or
// object in one flat stack, so the innermost container's entries are always at the end. Methods
// return false after storing a message in error_, which Run turns into the Error.
class Parser {
 public:
  explicit Parser(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Value> Run();

 private:
  struct Frame {
    bool isObject;
    std::size_t start;  // first entry of this container in values_ or members_
  };

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  // Always returns false so that a check can end with return fail(...).
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool endOfInput() { return fail("unexpected end of JSON input"); }
  // Reports the byte at p_, so it is only called while p_ is before end_; the offset counts from
  // the start of the input.
  bool badChar(std::string_view context) {
    return fail(fmt::format("invalid character {} {} at offset {}", quoteByte(static_cast<unsigned char>(*p_)),
                            context, p_ - begin_));
  }

  bool parseString(std::string& out);
  bool parseStringSlow(std::string& out);
  bool parseEscape(std::string& out);
  bool readHex4(const char* at, std::uint32_t& cp);
  bool parseNumber(Value& v);
  bool parseLiteral(std::string_view word, Value value, Value& v);
  bool beginMember();
  bool openContainer(bool isObject);

  const char* const begin_;
  // The next unread byte; each method advances it past what it consumed.
  const char* p_;
  const char* const end_;
  std::string error_;
  std::vector<Frame> frames_;
  std::vector<Value> values_;            // elements of the open arrays
  std::vector<Object::Member> members_;  // members of the open objects
};

// Called with p_ just after the opening quote; on success p_ is just after the closing quote and
// out holds the decoded text.
bool Parser::parseString(std::string& out) {
  // Most strings need no unescaping and no repair: find the closing quote and
  // copy once.
  const char* start = p_;
  while (p_ < end_) {
    auto c = static_cast<unsigned char>(*p_);
    if (kPlainStringByte[c]) {
      ++p_;
      continue;
    }
    if (c == '"') {
      out.assign(start, p_);
      ++p_;
      return true;
    }
    // A valid multi-byte sequence passes unchanged; an invalid one ends the fast scan like an
    // escape or a control byte.
    if (c >= 0x80) {
      std::size_t n = internal::Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                   reinterpret_cast<const unsigned char*>(end_));
      if (n != 0) {
        p_ += n;
        continue;
      }
    }
    break;
  }
  // Hands over the part already scanned, so the slow path only appends from p_ on.
  out.assign(start, p_);
  return parseStringSlow(out);
}

// Decodes escapes, rejects raw control bytes and replaces each byte that does not begin a valid
// UTF-8 sequence with U+FFFD, one byte at a time; reaching the end before the closing quote is an
// error.
bool Parser::parseStringSlow(std::string& out) {
  for (;;) {
    if (p_ >= end_) return endOfInput();
    auto c = static_cast<unsigned char>(*p_);
    if (kPlainStringByte[c]) {
      const char* run = p_;
      while (p_ < end_ && kPlainStringByte[static_cast<unsigned char>(*p_)]) ++p_;
      out.append(run, p_);
      continue;
    }
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!parseEscape(out)) return false;
      continue;
    }
    if (c < 0x20) return badChar("in string literal");
    std::size_t n = internal::Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) {
      out.append(internal::kReplacementChar);
      ++p_;
    } else {
      out.append(p_, n);
      p_ += n;
    }
  }
}

// Reads four hex digits starting at `at` without moving p_ on success; on failure it moves p_ to
// the end or to the bad digit, so the error's offset points there.
bool Parser::readHex4(const char* at, std::uint32_t& cp) {
  cp = 0;
  for (int i = 0; i < 4; ++i) {
    if (at + i >= end_) {
      p_ = end_;
      return endOfInput();
    }
    int h = hexValue(at[i]);
    if (h < 0) {
      p_ = at + i;
      return badChar("in \\u hexadecimal character escape");
    }
    cp = cp * 16 + static_cast<std::uint32_t>(h);
  }
  return true;
}

// Starts at the backslash and leaves p_ after the whole escape.
bool Parser::parseEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ >= end_) return endOfInput();
  char c = *p_;
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': {
      std::uint32_t cp;
      if (!readHex4(p_ + 1, cp)) return false;
      // Skips the 'u' and its four digits.
      p_ += 5;
      if (cp >= 0xD800 && cp < 0xE000) {
        // A high surrogate joins a directly following low one; any other
        // surrogate stands for nothing and becomes U+FFFD.
        std::uint32_t low = 0;
        if (cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          bool hexOk = true;
          for (int i = 2; i < 6; ++i) {
            int h = hexValue(p_[i]);
            if (h < 0) {
              hexOk = false;
              break;
            }
            low = low * 16 + static_cast<std::uint32_t>(h);
          }
          if (hexOk && low >= 0xDC00 && low < 0xE000) {
            appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
            p_ += 6;
            return true;
          }
        }
        out.append(internal::kReplacementChar);
        return true;
      }
      appendUtf8(out, cp);
      return true;
    }
    default: return badChar("in string escape code");
  }
  ++p_;
  return true;
}

// Checks the JSON number grammar first, then converts: a number without fraction or exponent
// becomes an int64 Value when it fits, anything else a double. A leading 0 ends the integer part,
// so in "01" the '1' is left for the caller to reject.
bool Parser::parseNumber(Value& v) {
  const char* start = p_;
  if (*p_ == '-') {
    ++p_;
    if (p_ >= end_) return endOfInput();
  }
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  } else {
    return badChar("in numeric literal");
  }
  bool integral = true;
  if (p_ < end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ >= end_) return endOfInput();
    if (!isDigit(*p_)) return badChar("after decimal point in numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_) return endOfInput();
    if (!isDigit(*p_)) return badChar("in exponent of numeric literal");
    while (p_ < end_ && isDigit(*p_)) ++p_;
  }
  if (integral) {
    bool negative = *start == '-';
    const char* digits = start + (negative ? 1 : 0);
    if (p_ - digits <= 18) {
      // Cannot overflow: at most 18 decimal digits.
      std::int64_t n = 0;
      for (const char* d = digits; d < p_; ++d) n = n * 10 + (*d - '0');
      v = Value(negative ? -n : n);
      return true;
    }
    // Longer digit strings go through from_chars, which rejects values beyond int64 such as
    // 9223372036854775808; those fall through to the double conversion.
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(start, p_, n);
    if (ec == std::errc() && ptr == p_) {
      v = Value(n);
      return true;
    }
    // Too large for 64 bits: a double, as any other number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
  // An out-of-range result leaves d unusable; tooLarge separates overflow, which is an error, from
  // underflow, which keeps only the sign as -0.0 or 0.0.
  if (ec == std::errc::result_out_of_range) {
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (tooLarge(text)) {
      return fail(fmt::format("number {} at offset {} is out of the range of a 64-bit floating-point value", text,
                              start - begin_));
    }
    d = *start == '-' ? -0.0 : 0.0;  // too small: rounds to zero
  } else if (ec != std::errc() || ptr != p_) {
    return fail(fmt::format("invalid number {} at offset {}", std::string_view(start, p_), start - begin_));
  }
  v = Value(d);
  return true;
}

// Run's switch has matched the first letter and each further letter must match, so "nul" at the
// end is an unexpected end and "nulx" reports 'x' with the expected 'l'. Text after a full
// literal, as in "truex", is left for the caller.
bool Parser::parseLiteral(std::string_view word, Value value, Value& v) {
  ++p_;  // first letter, already matched
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ >= end_) return endOfInput();
    if (*p_ != word[i]) return badChar(fmt::format("in literal {} (expecting '{}')", word, word[i]));
  }
  v = std::move(value);
  return true;
}

// Reads a member's name and its colon and opens the member with a null value.
bool Parser::beginMember() {
  skipSpace();
  if (p_ >= end_) return endOfInput();
  if (*p_ != '"') return badChar("looking for beginning of object key string");
  ++p_;
  std::string name;
  if (!parseString(name)) return false;
  skipSpace();
  if (p_ >= end_) return endOfInput();
  if (*p_ != ':') return badChar("after object key");
  ++p_;
  // The value starts as null and is replaced in Run once parsed; being the last entry of members_
  // is how Run finds it.
  members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name)), std::forward_as_tuple());
  return true;
}

// The depth limit is checked before the bracket is consumed, so the error offset is that of the
// bracket; start records where this container's entries will begin in its flat stack.
bool Parser::openContainer(bool isObject) {
  if (frames_.size() >= kMaxDepth) {
    return fail(fmt::format("exceeded max depth of {} nested arrays and objects at offset {}", kMaxDepth,
                            p_ - begin_));
  }
  ++p_;
  frames_.push_back(Frame{isObject, isObject ? members_.size() : values_.size()});
  return true;
}

// Example "[1,[2]]": pass one opens the outer array at start 0; pass two reads 1, which the inner
// loop pushes before breaking on ','; pass three opens the inner array at start 1; pass four reads
// 2, the inner loop pushes it, closes [2] on ']', pushes that and closes the outer array, then
// returns at the end.
Result<Value> Parser::Run() {
  values_.reserve(64);
  members_.reserve(64);
  Value v;
  for (;;) {
    // One value starts here; containers open and wait for their entries.
    skipSpace();
    if (p_ >= end_) {
      endOfInput();
      return std::unexpected(Error::Plain(error_));
    }
    bool ok = true;
    bool complete = true;
    switch (*p_) {
      case '{':
        ok = openContainer(true);
        if (!ok) break;
        skipSpace();
        // An empty object is complete at once, so its frame is popped again and it goes to the
        // inner loop like a scalar.
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          frames_.pop_back();
          v = Value(Object());
        } else {
          // beginMember reads the first key and colon; complete stays false so the next pass reads
          // that member's value.
          ok = beginMember();
          complete = false;
        }
        break;
      case '[':
        ok = openContainer(false);
        if (!ok) break;
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          frames_.pop_back();
          v = Value(Array());
        } else {
          complete = false;
        }
        break;
      case '"': {
        ++p_;
        std::string s;
        ok = parseString(s);
        if (ok) v = Value(std::move(s));
        break;
      }
      case 't': ok = parseLiteral("true", Value(true), v); break;
      case 'f': ok = parseLiteral("false", Value(false), v); break;
      case 'n': ok = parseLiteral("null", Value(), v); break;
      default:
        if (*p_ == '-' || isDigit(*p_)) {
          ok = parseNumber(v);
        } else {
          ok = badChar("looking for beginning of value");
        }
    }
    if (!ok) return std::unexpected(Error::Plain(error_));
    if (!complete) continue;

    // Hand the finished value to its container, closing every container that
    // ends right after it.
    for (;;) {
      skipSpace();
      // With no open container the value is the whole document; anything but whitespace after it
      // is an error.
      if (frames_.empty()) {
        if (p_ < end_) {
          badChar("after top-level value");
          return std::unexpected(Error::Plain(error_));
        }
        return v;
      }
      if (p_ >= end_) {
        endOfInput();
        return std::unexpected(Error::Plain(error_));
      }
      const Frame frame = frames_.back();
      if (!frame.isObject) {
        values_.push_back(std::move(v));
        // A comma leaves the array open and returns to the outer loop for the next element, so a
        // trailing comma as in [1,] fails there on ']'.
        if (*p_ == ',') {
          ++p_;
          break;
        }
        if (*p_ != ']') {
          badChar("after array element");
          return std::unexpected(Error::Plain(error_));
        }
        ++p_;
        // The entries from frame.start to the end are exactly this array's, since inner containers
        // removed theirs when they closed.
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.start);
        Array a;
        a.reserve(static_cast<std::size_t>(values_.end() - first));
        a.insert(a.end(), std::make_move_iterator(first), std::make_move_iterator(values_.end()));
        values_.erase(first, values_.end());
        frames_.pop_back();
        v = Value(std::move(a));
      } else {
        // The last member belongs to the innermost open object, whose value beginMember left null.
        members_.back().second = std::move(v);
        if (*p_ == ',') {
          ++p_;
          // A trailing comma as in {"a":1,} fails inside beginMember on the '}'.
          if (!beginMember()) return std::unexpected(Error::Plain(error_));
          break;
        }
        if (*p_ != '}') {
          badChar("after object key:value pair");
          return std::unexpected(Error::Plain(error_));
        }
        ++p_;
        auto first = members_.begin() + static_cast<std::ptrdiff_t>(frame.start);
        std::vector<Object::Member> taken;
        taken.reserve(static_cast<std::size_t>(members_.end() - first));
        taken.insert(taken.end(), std::make_move_iterator(first), std::make_move_iterator(members_.end()));
        members_.erase(first, members_.end());
        frames_.pop_back();
        v = Value(Object::FromMembers(std::move(taken)));
      }
    }
  }
}

}  // namespace

// Each call uses a fresh Parser, so no state carries over between documents.
Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

}  // namespace calvane::json
