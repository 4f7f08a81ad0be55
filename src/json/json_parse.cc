// A parser that keeps its nesting on explicit stacks rather than the call
// stack, so that request threads with small stacks survive the deepest
// documents it accepts.
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/json/json.h"
#include "src/json/json_internal.h"

namespace calvane::json {
namespace {

// Bytes that a string may hold as they are: printable ASCII other than the
// quote and the backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// The first byte at or after `p` that ends the plain run of a string: a quote,
// a backslash, a control byte or a byte from 0x80 up; `end` when none.
const char* findStringStop(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: control bytes and every byte from 0x80 are below 0x20.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, backslash));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && kPlainStringByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Whether an out-of-range decimal number is too large (rather than too small)
// for a double: its most significant digit's power of ten is positive.
bool tooLarge(std::string_view number) {
  std::size_t i = 0;
  if (i < number.size() && number[i] == '-') ++i;
  long long pointPos = -1, firstNonZero = -1, digitIndex = 0;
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
    for (; i < number.size(); ++i) exp = std::min(exp * 10 + (number[i] - '0'), 1LL << 40);
  }
  if (firstNonZero < 0) return false;
  long long magnitude = pointPos - firstNonZero - 1 + (negExp ? -exp : exp);
  return magnitude > 0;
}

struct Frame {
  bool isObject;
  std::size_t start;  // first entry of this container in values or members
};

// The parser's work stacks, kept per thread between documents so that a
// parse allocates little beyond the values it returns. Empty between parses.
struct Scratch {
  std::vector<Frame> frames;
  std::vector<Value> values;            // elements of the open arrays
  std::vector<Object::Member> members;  // members of the open objects
  std::vector<std::uint32_t> order;     // for sorting members

  // Empties the stacks, and frees them when one document made them large.
  void Reset() {
    constexpr std::size_t kKeep = 1024;
    values.clear();
    members.clear();
    frames.clear();
    if (values.capacity() > kKeep) std::vector<Value>().swap(values);
    if (members.capacity() > kKeep) std::vector<Object::Member>().swap(members);
    if (frames.capacity() > kKeep) std::vector<Frame>().swap(frames);
    if (order.capacity() > kKeep) std::vector<std::uint32_t>().swap(order);
  }
};

thread_local Scratch scratch;

class Parser {
 public:
  Parser(std::string_view text, Scratch& s)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        frames_(s.frames),
        values_(s.values),
        members_(s.members),
        order_(s.order) {}

  Result<Value> Run();
  // Run's checks and errors without building anything.
  Result<Outline> Check();

 private:
  // A string's content: either a range of the input that needs no change, or
  // (when `raw` is null) the unescaped text in `text`.
  struct StringPiece {
    const char* raw = nullptr;
    std::size_t size = 0;
    std::string text;
  };

  void skipSpace() {
    while (p_ < end_ && isSpace(*p_)) ++p_;
  }
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool endOfInput() { return fail("unexpected end of JSON input"); }
  bool badChar(std::string_view context) {
    return fail(fmt::format("invalid character {} {} at offset {}", quoteByte(static_cast<unsigned char>(*p_)), context,
                            p_ - begin_));
  }
  std::unexpected<Error> failure() { return std::unexpected(Error::Plain(std::move(error_))); }

  bool parseString(StringPiece& piece);
  bool parseStringSlow(std::string& out);
  bool parseEscape(std::string& out);
  bool readHex4(const char* at, std::uint32_t& cp);
  bool parseNumber(Value& slot);
  bool parseLiteral(std::string_view word);
  bool readMemberName(StringPiece& name);
  bool beginMember();
  bool openContainer(bool isObject);
  Value& containerSlot(Value& root);
  void closeArray(Value& root);
  void closeObject(Value& root);

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string error_;
  std::vector<Frame>& frames_;
  std::vector<Value>& values_;
  std::vector<Object::Member>& members_;
  std::vector<std::uint32_t>& order_;
};

bool Parser::parseString(StringPiece& piece) {
  // Most strings need no unescaping and no repair: they are used as they
  // stand in the input.
  const char* start = p_;
  for (;;) {
    p_ = findStringStop(p_, end_);
    if (p_ >= end_) return endOfInput();
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      piece.raw = start;
      piece.size = static_cast<std::size_t>(p_ - start);
      ++p_;
      return true;
    }
    if (c < 0x80) break;
    std::size_t n = internal::Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                 reinterpret_cast<const unsigned char*>(end_));
    if (n == 0) break;
    p_ += n;
  }
  piece.raw = nullptr;
  piece.text.assign(start, p_);
  return parseStringSlow(piece.text);
}

bool Parser::parseStringSlow(std::string& out) {
  for (;;) {
    if (p_ >= end_) return endOfInput();
    auto c = static_cast<unsigned char>(*p_);
    if (kPlainStringByte[c]) {
      const char* run = p_;
      p_ = findStringStop(p_, end_);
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

bool Parser::parseEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ >= end_) return endOfInput();
  char c = *p_;
  switch (c) {
    case '"':
      out.push_back('"');
      break;
    case '\\':
      out.push_back('\\');
      break;
    case '/':
      out.push_back('/');
      break;
    case 'b':
      out.push_back('\b');
      break;
    case 'f':
      out.push_back('\f');
      break;
    case 'n':
      out.push_back('\n');
      break;
    case 'r':
      out.push_back('\r');
      break;
    case 't':
      out.push_back('\t');
      break;
    case 'u': {
      std::uint32_t cp;
      if (!readHex4(p_ + 1, cp)) return false;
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
    default:
      return badChar("in string escape code");
  }
  ++p_;
  return true;
}

bool Parser::parseNumber(Value& slot) {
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
      internal::Access::Emplace<std::int64_t>(slot, negative ? -n : n);
      return true;
    }
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(start, p_, n);
    if (ec == std::errc() && ptr == p_) {
      internal::Access::Emplace<std::int64_t>(slot, n);
      return true;
    }
    // Too large for 64 bits: a double, as any other number.
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(start, p_, d);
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
  internal::Access::Emplace<double>(slot, d);
  return true;
}

bool Parser::parseLiteral(std::string_view word) {
  ++p_;  // first letter, already matched
  for (std::size_t i = 1; i < word.size(); ++i, ++p_) {
    if (p_ >= end_) return endOfInput();
    if (*p_ != word[i]) return badChar(fmt::format("in literal {} (expecting '{}')", word, word[i]));
  }
  return true;
}

// Reads a member's name and its colon.
bool Parser::readMemberName(StringPiece& name) {
  skipSpace();
  if (p_ >= end_) return endOfInput();
  if (*p_ != '"') return badChar("looking for beginning of object key string");
  ++p_;
  if (!parseString(name)) return false;
  skipSpace();
  if (p_ >= end_) return endOfInput();
  if (*p_ != ':') return badChar("after object key");
  ++p_;
  return true;
}

// Reads a member's name and its colon and opens the member with a null value.
bool Parser::beginMember() {
  StringPiece name;
  if (!readMemberName(name)) return false;
  if (name.raw != nullptr) {
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(name.raw, name.size),
                          std::forward_as_tuple());
  } else {
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(name.text)),
                          std::forward_as_tuple());
  }
  return true;
}

bool Parser::openContainer(bool isObject) {
  if (frames_.size() >= kMaxDepth) {
    return fail(fmt::format("exceeded max depth of {} nested arrays and objects at offset {}", kMaxDepth, p_ - begin_));
  }
  ++p_;
  frames_.push_back(Frame{isObject, isObject ? members_.size() : values_.size()});
  return true;
}

// Where the innermost open container goes once it is closed: the pending
// entry of its parent, or the root. REQUIRES: its frame has been popped and
// its entries removed.
Value& Parser::containerSlot(Value& root) {
  if (frames_.empty()) return root;
  return frames_.back().isObject ? members_.back().second : values_.back();
}

void Parser::closeArray(Value& root) {
  std::size_t start = frames_.back().start;
  frames_.pop_back();
  auto first = values_.begin() + static_cast<std::ptrdiff_t>(start);
  Array a;
  a.reserve(values_.size() - start);
  a.insert(a.end(), std::make_move_iterator(first), std::make_move_iterator(values_.end()));
  values_.erase(first, values_.end());
  internal::Access::Emplace<Array>(containerSlot(root), std::move(a));
}

void Parser::closeObject(Value& root) {
  std::size_t start = frames_.back().start;
  frames_.pop_back();
  Object::Member* m = members_.data() + start;
  const std::size_t n = members_.size() - start;
  std::vector<Object::Member> sorted;
  sorted.reserve(n);

  bool inOrder = true;
  for (std::size_t i = 1; i < n && inOrder; ++i) inOrder = m[i - 1].first < m[i].first;
  if (inOrder) {
    for (std::size_t i = 0; i < n; ++i) sorted.emplace_back(std::move(m[i]));
  } else {
    // Sort positions rather than members, then move each member once. The
    // sort is stable, so of equal names the last written comes last and wins.
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::uint32_t>(i);
    auto less = [m](std::uint32_t a, std::uint32_t b) { return m[a].first < m[b].first; };
    if (n <= 24) {
      for (std::size_t i = 1; i < n; ++i) {
        std::uint32_t x = order_[i];
        std::size_t j = i;
        for (; j > 0 && less(x, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = x;
      }
    } else {
      std::stable_sort(order_.begin(), order_.end(), less);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (i + 1 < n && m[order_[i]].first == m[order_[i + 1]].first) continue;
      sorted.emplace_back(std::move(m[order_[i]]));
    }
  }
  members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(start), members_.end());
  Object& o = internal::Access::Emplace<Object>(containerSlot(root));
  internal::Access::Members(o) = std::move(sorted);
}

Result<Value> Parser::Run() {
  Value root;
  Value* slot = &root;  // where the next value goes; null until then
  for (;;) {
    // One value starts here, written into *slot. A container opens, and its
    // first entry becomes the slot.
    skipSpace();
    if (p_ >= end_) {
      endOfInput();
      return failure();
    }
    switch (*p_) {
      case '{':
        if (!openContainer(true)) return failure();
        skipSpace();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          frames_.pop_back();
          internal::Access::Emplace<Object>(*slot);
          break;
        }
        if (!beginMember()) return failure();
        slot = &members_.back().second;
        continue;
      case '[':
        if (!openContainer(false)) return failure();
        skipSpace();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          frames_.pop_back();
          internal::Access::Emplace<Array>(*slot);
          break;
        }
        slot = &values_.emplace_back();
        continue;
      case '"': {
        ++p_;
        StringPiece piece;
        if (!parseString(piece)) return failure();
        if (piece.raw != nullptr) {
          internal::Access::Emplace<std::string>(*slot, piece.raw, piece.size);
        } else {
          internal::Access::Emplace<std::string>(*slot, std::move(piece.text));
        }
        break;
      }
      case 't':
        if (!parseLiteral("true")) return failure();
        internal::Access::Emplace<bool>(*slot, true);
        break;
      case 'f':
        if (!parseLiteral("false")) return failure();
        internal::Access::Emplace<bool>(*slot, false);
        break;
      case 'n':
        if (!parseLiteral("null")) return failure();
        break;
      default:
        if (*p_ != '-' && !isDigit(*p_)) {
          badChar("looking for beginning of value");
          return failure();
        }
        if (!parseNumber(*slot)) return failure();
    }

    // The value is complete: go on in its container, closing every container
    // that ends right after it.
    for (;;) {
      skipSpace();
      if (frames_.empty()) {
        if (p_ < end_) {
          badChar("after top-level value");
          return failure();
        }
        return root;
      }
      if (p_ >= end_) {
        endOfInput();
        return failure();
      }
      if (!frames_.back().isObject) {
        if (*p_ == ',') {
          ++p_;
          slot = &values_.emplace_back();
          break;
        }
        if (*p_ != ']') {
          badChar("after array element");
          return failure();
        }
        ++p_;
        closeArray(root);
      } else {
        if (*p_ == ',') {
          ++p_;
          if (!beginMember()) return failure();
          slot = &members_.back().second;
          break;
        }
        if (*p_ != '}') {
          badChar("after object key:value pair");
          return failure();
        }
        ++p_;
        closeObject(root);
      }
    }
  }
}

Result<Outline> Parser::Check() {
  Outline outline;
  Value number;  // where numbers are read to, and dropped
  // Which member of the top-level object the next value is, if one of the
  // two that the outline keeps.
  std::optional<std::string>* member = nullptr;
  auto noteMember = [&](const StringPiece& name) {
    std::string_view text = name.raw != nullptr ? std::string_view(name.raw, name.size) : std::string_view(name.text);
    member = nullptr;
    if (frames_.size() != 1) return;
    if (text == "apiVersion") member = &outline.apiVersion;
    if (text == "kind") member = &outline.kind;
  };
  for (bool first = true;; first = false) {
    skipSpace();
    if (p_ >= end_) {
      endOfInput();
      return failure();
    }
    std::optional<std::string>* slot = std::exchange(member, nullptr);
    if (slot != nullptr) slot->reset();  // a later member of the name wins, whatever its type
    Value::Type type = Value::Type::kNull;
    switch (*p_) {
      case '{':
      case '[': {
        const bool isObject = *p_ == '{';
        type = isObject ? Value::Type::kObject : Value::Type::kArray;
        if (first) outline.type = type;
        if (!openContainer(isObject)) return failure();
        skipSpace();
        if (p_ < end_ && *p_ == (isObject ? '}' : ']')) {
          ++p_;
          frames_.pop_back();
          break;
        }
        if (isObject) {
          StringPiece name;
          if (!readMemberName(name)) return failure();
          noteMember(name);
        }
        continue;
      }
      case '"': {
        ++p_;
        StringPiece piece;
        if (!parseString(piece)) return failure();
        type = Value::Type::kString;
        if (slot != nullptr) {
          *slot = piece.raw != nullptr ? std::string(piece.raw, piece.size) : std::move(piece.text);
        }
        break;
      }
      case 't':
        if (!parseLiteral("true")) return failure();
        type = Value::Type::kBool;
        break;
      case 'f':
        if (!parseLiteral("false")) return failure();
        type = Value::Type::kBool;
        break;
      case 'n':
        if (!parseLiteral("null")) return failure();
        break;
      default:
        if (*p_ != '-' && !isDigit(*p_)) {
          badChar("looking for beginning of value");
          return failure();
        }
        if (!parseNumber(number)) return failure();
        type = number.type();
    }
    if (first) outline.type = type;

    // The value is complete: go on in its container, closing every container
    // that ends right after it.
    for (;;) {
      skipSpace();
      if (frames_.empty()) {
        if (p_ < end_) {
          badChar("after top-level value");
          return failure();
        }
        return outline;
      }
      if (p_ >= end_) {
        endOfInput();
        return failure();
      }
      const bool inObject = frames_.back().isObject;
      if (*p_ == ',') {
        ++p_;
        if (inObject) {
          StringPiece name;
          if (!readMemberName(name)) return failure();
          noteMember(name);
        }
        break;
      }
      if (*p_ != (inObject ? '}' : ']')) {
        badChar(inObject ? "after object key:value pair" : "after array element");
        return failure();
      }
      ++p_;
      frames_.pop_back();
    }
  }
}

}  // namespace

Result<Outline> Check(std::string_view text) {
  Result<Outline> outline = Parser(text, scratch).Check();
  scratch.Reset();
  return outline;
}

Result<Value> Parse(std::string_view text) {
  Result<Value> v = Parser(text, scratch).Run();
  scratch.Reset();
  return v;
}

}  // namespace calvane::json
