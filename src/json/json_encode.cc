// Compact encoding with the escapes and number forms receivers of our items
// expect byte for byte.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "src/json/json.h"
#include "src/json/json_internal.h"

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

#if defined(__SSE2__)
// Bit i set when byte i of `x` is special.
inline unsigned specialMask(__m128i x) {
  // Signed compare: control bytes and every byte from 0x80 are below 0x20.
  __m128i hit = _mm_or_si128(_mm_cmplt_epi8(x, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(x, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

inline unsigned specialMask16(const unsigned char* p) {
  return specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

template <class T>
T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
#endif

// Index of the first special byte of p[0, n), or n. Reads only inside the
// range: short strings are covered by two overlapping loads.
std::size_t firstSpecial(const unsigned char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (unsigned mask = specialMask16(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    }
    if (i == n) return n;
    // The last 16 bytes, of which the first 16 - (n - i) are known clean.
    unsigned mask = specialMask16(p + n - 16) >> (16 - (n - i));
    return mask != 0 ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
  if (n >= 8) {
    unsigned mask = specialMask(_mm_set_epi64x(load<long long>(p + n - 8), load<long long>(p)));
    if (mask & 0xFF) return static_cast<std::size_t>(__builtin_ctz(mask));
    mask >>= 8;
    return mask != 0 ? n - 8 + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
  if (n >= 4) {
    unsigned mask = specialMask(_mm_set_epi32(0, 0, load<int>(p + n - 4), load<int>(p))) & 0xFF;
    if (mask & 0xF) return static_cast<std::size_t>(__builtin_ctz(mask));
    mask >>= 4;
    return mask != 0 ? n - 4 + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
  }
#endif
  std::size_t i = 0;
  while (i < n && !kSpecialByte[p[i]]) ++i;
  return i;
}

// The first special byte at or after `p`, or `end`.
const unsigned char* findSpecial(const unsigned char* p, const unsigned char* end) {
  return p + firstSpecial(p, static_cast<std::size_t>(end - p));
}

// Appends into the string's own storage through a cursor: the string is
// grown ahead (zero-filled) and cut to length at the end, which spares a
// capacity check per byte.
class Writer {
 public:
  // Room kept beyond every write.
  static constexpr std::size_t kSlack = 16;

  Writer(std::string& out, std::size_t expected) : out_(out), pos_(out.size()) {
    out_.resize(pos_ + std::max<std::size_t>(expected, 64) + kSlack);
    buf_ = out_.data();
    room_ = out_.size() - kSlack;
  }
  ~Writer() { out_.resize(pos_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Makes room for n more bytes.
  char* Reserve(std::size_t n) {
    if (room_ - pos_ < n) grow(n);
    return buf_ + pos_;
  }
  void Advance(std::size_t n) { pos_ += n; }
  void Put(char c) {
    Reserve(1)[0] = c;
    ++pos_;
  }
  void Put(std::string_view s) {
    std::memcpy(Reserve(s.size()), s.data(), s.size());
    pos_ += s.size();
  }
  std::size_t Position() const { return pos_; }
  void Truncate(std::size_t pos) { pos_ = pos; }

 private:
  void grow(std::size_t n) {
    out_.resize(std::max(out_.size() * 2, pos_ + n + kSlack));
    buf_ = out_.data();
    room_ = out_.size() - kSlack;
  }

  std::string& out_;
  char* buf_;
  std::size_t pos_;
  std::size_t room_;
};

void putU00(Writer& w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* d = w.Reserve(6);
  d[0] = '\\';
  d[1] = 'u';
  d[2] = '0';
  d[3] = '0';
  d[4] = kHex[c >> 4];
  d[5] = kHex[c & 0xF];
  w.Advance(6);
}

// The part of a string from its first special byte on.
void putQuotedTail(Writer& w, const unsigned char* p, const unsigned char* end) {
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
    w.Put(std::string_view(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run)));
    if (p >= end) break;
    unsigned char c = *p;
    switch (c) {
      case '"':
        w.Put("\\\"");
        break;
      case '\\':
        w.Put("\\\\");
        break;
      case '\n':
        w.Put("\\n");
        break;
      case '\r':
        w.Put("\\r");
        break;
      case '\t':
        w.Put("\\t");
        break;
      default:
        if (c < 0x80) {
          putU00(w, c);  // other control bytes, "<", ">" and "&"
        } else if (internal::Utf8SequenceLength(p, end) == 3) {
          w.Put(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
          p += 3;
          continue;
        } else {
          // The host's encoder writes a byte that is not UTF-8 as an escaped
          // U+FFFD, not as the raw character.
          w.Put("\\ufffd");
        }
    }
    ++p;
  }
}

void putQuoted(Writer& w, std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t clean = firstSpecial(p, n);
  char* d = w.Reserve(n + 2);
  d[0] = '"';
  std::memcpy(d + 1, p, clean);
  w.Advance(1 + clean);
  if (clean < n) putQuotedTail(w, p + clean, p + n);
  w.Put('"');
}

// Shortest text that reads back as `d`: plain decimal for 0 and magnitudes in
// [1e-6, 1e21), else d[.ddd]e±x with no leading zeros in the exponent.
void putDouble(Writer& w, double d) {
  char sci[32];
  auto res = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
  std::size_t e = s.find('e');
  std::string_view mantissa = s.substr(0, e);
  int exp = 0;
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exp);

  double mag = std::fabs(d);
  if (mag != 0 && (mag < 1e-6 || mag >= 1e21)) {
    w.Put(mantissa);
    w.Put(exp < 0 ? "e-" : "e+");
    char* out = w.Reserve(8);
    w.Advance(static_cast<std::size_t>(std::to_chars(out, out + 8, exp < 0 ? -exp : exp).ptr - out));
    return;
  }
  // Plain notation from the significant digits and the exponent.
  if (mantissa.front() == '-') {
    w.Put('-');
    mantissa.remove_prefix(1);
  }
  char digitBuf[24];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.') digitBuf[n++] = c;
  }
  std::string_view digits(digitBuf, n);
  if (exp < 0) {
    w.Put("0.");
    std::memset(w.Reserve(static_cast<std::size_t>(-exp - 1)), '0', static_cast<std::size_t>(-exp - 1));
    w.Advance(static_cast<std::size_t>(-exp - 1));
    w.Put(digits);
  } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
    w.Put(digits);
    std::size_t zeros = static_cast<std::size_t>(exp) + 1 - digits.size();
    std::memset(w.Reserve(zeros), '0', zeros);
    w.Advance(zeros);
  } else {
    w.Put(digits.substr(0, static_cast<std::size_t>(exp) + 1));
    w.Put('.');
    w.Put(digits.substr(static_cast<std::size_t>(exp) + 1));
  }
}

void putInt(Writer& w, std::int64_t i) {
  char* d = w.Reserve(24);
  w.Advance(static_cast<std::size_t>(std::to_chars(d, d + 24, i).ptr - d));
}

Error unsupported(double d) {
  std::string_view what = std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  return Error::Plain(fmt::format("json: unsupported value: {}", what));
}

// Size of the last document encoded on this thread: items of one stream tend
// to be alike, so it is a good first guess for the next buffer.
thread_local std::size_t lastEncodedSize = 0;

// Open containers and the index of their next entry; kept here rather than on
// the call stack, as documents may nest ten thousand levels deep.
class Encoder {
 public:
  Encoder(std::string& out, std::size_t expected) : w_(out, expected), mark_(w_.Position()) {}

  Result<> Run(const Value& value) {
    if (!emit(value)) return fail();
    return drain();
  }
  Result<> Run(const Object& object) {
    w_.Put('{');
    stack_.push_back(Frame{nullptr, &object, 0});
    return drain();
  }
  std::size_t Written() const { return w_.Position() - mark_; }

 private:
  struct Frame {
    const Array* array;
    const Object* object;
    std::size_t next;
  };

  // Writes a scalar, or opens a container; false for a number JSON cannot
  // hold.
  bool emit(const Value& v) {
    switch (v.type()) {
      case Value::Type::kNull:
        w_.Put("null");
        return true;
      case Value::Type::kBool:
        w_.Put(v.AsBool() ? std::string_view("true") : std::string_view("false"));
        return true;
      case Value::Type::kInt:
        putInt(w_, v.AsInt());
        return true;
      case Value::Type::kDouble:
        if (!std::isfinite(v.AsDouble())) {
          failed_ = &v;
          return false;
        }
        putDouble(w_, v.AsDouble());
        return true;
      case Value::Type::kString:
        putQuoted(w_, v.AsString());
        return true;
      case Value::Type::kArray:
        w_.Put('[');
        stack_.push_back(Frame{&v.AsArray(), nullptr, 0});
        return true;
      case Value::Type::kObject:
        w_.Put('{');
        stack_.push_back(Frame{nullptr, &v.AsObject(), 0});
        return true;
    }
    return true;
  }

  Result<> drain() {
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.array != nullptr) {
        if (f.next == f.array->size()) {
          w_.Put(']');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) w_.Put(',');
        if (!emit((*f.array)[f.next++])) return fail();
      } else {
        if (f.next == f.object->size()) {
          w_.Put('}');
          stack_.pop_back();
          continue;
        }
        if (f.next != 0) w_.Put(',');
        const auto& [name, v] = *(f.object->begin() + static_cast<std::ptrdiff_t>(f.next++));
        putQuoted(w_, name);
        w_.Put(':');
        if (!emit(v)) return fail();
      }
    }
    return Ok();
  }

  Result<> fail() {
    w_.Truncate(mark_);
    return std::unexpected(unsupported(failed_->AsDouble()));
  }

  Writer w_;
  const std::size_t mark_;
  const Value* failed_ = nullptr;
  std::vector<Frame> stack_;
};

template <class T>
Result<std::string> encodeNew(const T& value) {
  std::string out;
  Result<> r;
  {
    Encoder e(out, lastEncodedSize + lastEncodedSize / 8);
    r = e.Run(value);
    if (r) lastEncodedSize = e.Written();
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  // Growing `out` would pull the text away from under us if it lies inside.
  std::less_equal<const char*> le;
  if (!text.empty() && le(out.data(), text.data()) && le(text.data(), out.data() + out.size())) {
    std::string copy(text);
    AppendQuoted(out, copy);
    return;
  }
  Writer w(out, text.size() + 2);
  putQuoted(w, text);
}

Result<> EncodeTo(std::string& out, const Value& value) { return Encoder(out, 256).Run(value); }

Result<> EncodeTo(std::string& out, const Object& object) { return Encoder(out, 256).Run(object); }

Result<std::string> Encode(const Value& value) { return encodeNew(value); }

namespace internal {
Result<std::string> EncodeObject(const Object& object) { return encodeNew(object); }
}  // namespace internal

}  // namespace calvane::json
