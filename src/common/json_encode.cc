// Compact encoding with the escapes and number forms receivers of our items
// expect byte for byte.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/common/json.h"
#include "src/common/json_internal.h"

namespace calvane::json {
namespace {

// Bytes a string literal cannot carry as they are, and bytes that start a
// multi-byte sequence, which must be checked (and may be U+2028 or U+2029).
constexpr std::array<bool, 256> kSpecialByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}();

// The first special byte at or after `p`, or `end`.
const unsigned char* findSpecial(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: control bytes and every byte from 0x80 are below 0x20.
    __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, amp));
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !kSpecialByte[*p]) ++p;
  return p;
}

void appendU00(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(buf, 6);
}

// Shortest text that reads back as `d`: plain decimal for 0 and magnitudes in
// [1e-6, 1e21), else d[.ddd]e±x with no leading zeros in the exponent.
void appendDouble(std::string& out, double d) {
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);

  double mag = std::fabs(d);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    out.append(mantissa);
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    char digits[8];
    auto r = std::to_chars(digits, digits + sizeof digits, exp < 0 ? -exp : exp);
    out.append(digits, r.ptr);
    return;
  }
  // Plain notation from the significant digits and the exponent.
  bool negative = mantissa.front() == '-';
  if (negative) {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digitBuf[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[n++] = c;
  }
  std::string_view digits(digitBuf, n);
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits.substr(0, static_cast<std::size_t>(exp) + 1));
    out.push_back('.');
    out.append(digits.substr(static_cast<std::size_t>(exp) + 1));
  }
}

void appendInt(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

// Writes a scalar, or the opening bracket of a container; false for a
// number JSON cannot hold.
bool appendScalar(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull: out.append("null"); return true;
    case Value::Type::kBool: out.append(v.AsBool() ? "true" : "false"); return true;
    case Value::Type::kInt: appendInt(out, v.AsInt()); return true;
    case Value::Type::kDouble:
      if (!std::isfinite(v.AsDouble())) return false;
      appendDouble(out, v.AsDouble());
      return true;
    case Value::Type::kString: AppendQuoted(out, v.AsString()); return true;
    case Value::Type::kArray: out.push_back('['); return true;
    case Value::Type::kObject: out.push_back('{'); return true;
  }
  return true;
}

Error unsupported(double d) {
  std::string_view what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error::Plain(fmt::format("json: unsupported value: {}", what));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    p = findSpecial(p, end);
    // Well-formed multi-byte sequences other than U+2028 and U+2029 stay in
    // the run.
    while (p < end && *p >= 0x80) {
      std::size_t n = internal::Utf8SequenceLength(p, end);
      if (n == 0 || (n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))) break;
      p = findSpecial(p + n, end);
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= end) break;
    unsigned char c = *p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x80) {
          appendU00(out, c);  // other control bytes, "<", ">" and "&"
        } else if (internal::Utf8SequenceLength(p, end) == 3) {
          out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
          p += 3;
          continue;
        } else {
          out.append(internal::kReplacementChar);
        }
    }
    ++p;
  }
  out.push_back('"');
}

namespace {

// Open containers and the index of their next entry; kept here rather than on
// the call stack, as documents may nest ten thousand levels deep.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out), mark_(out.size()) {}

  Result<> Run(const Value& value) {
    if (!emit(value)) return fail();
    return drain();
  }
  Result<> Run(const Object& object) {
    out_.push_back('{');
    stack_.push_back(Frame{nullptr, &object, 0});
    return drain();
  }

 private:
  struct Frame {
    const Array* array;
    const Object* object;
    std::size_t next;
  };

  bool emit(const Value& v) {
    if (!appendScalar(out_, v)) {
      failed_ = &v;
      return false;
    }
    if (const Array* a = v.GetArray()) stack_.push_back(Frame{a, nullptr, 0});
    if (const Object* o = v.GetObject()) stack_.push_back(Frame{nullptr, o, 0});
    return true;
  }

  Result<> drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.array != nullptr) {
        if (f.next == f.array->size()) {
          out_.push_back(']');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) out_.push_back(',');
        if (!emit((*f.array)[f.next++])) return fail();
      } else {
        if (f.next == f.object->size()) {
          out_.push_back('}');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) out_.push_back(',');
        const auto& [name, v] = *(f.object->begin() + static_cast<std::ptrdiff_t>(f.next++));
        AppendQuoted(out_, name);
        out_.push_back(':');
        if (!emit(v)) return fail();
      }
    }
    return Ok();
  }

  Result<> fail() {
    out_.resize(mark_);
    return std::unexpected(unsupported(failed_->AsDouble()));
  }

  std::string& out_;
  const std::size_t mark_;
  const Value* failed_ = nullptr;
  std::vector<Frame> stack_;
};

}  // namespace

Result<> EncodeTo(std::string& out, const Value& value) { return Encoder(out).Run(value); }

Result<> EncodeTo(std::string& out, const Object& object) { return Encoder(out).Run(object); }

Result<std::string> Encode(const Value& value) {
  std::string out;
  out.reserve(256);
  Result<> r = EncodeTo(out, value);
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace calvane::json
