// JSON values, the generic Kubernetes object form, and their codec.
//
// Decoding follows the host's rules: one JSON value, integers written without
// fraction or exponent that fit in 64 bits stay integers and every other number
// is a double, the last of duplicate members wins, nesting deeper than 10,000
// levels is refused. Encoding is compact, with the members of every object in
// ascending byte order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, and doubles in the shortest form that reads back exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/error.h"

namespace calvane::json {

class Value;
using Array = std::vector<Value>;

namespace internal {
struct Access;  // lets the parser build values in place
}  // namespace internal

// A JSON object: unique member names kept in ascending byte order, so that
// encoding needs no sort and lookups are binary searches.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // Takes members in any order; of members with the same name the last wins.
  static Object FromMembers(std::vector<Member> members);

  // nullptr when absent.
  Value* Find(std::string_view name);
  const Value* Find(std::string_view name) const;
  // The member's value, inserted as null when absent.
  Value& operator[](std::string_view name);
  // Inserts or replaces.
  void Set(std::string_view name, Value value);
  // True when a member was removed.
  bool Erase(std::string_view name);

  // Defined below, where Value is complete.
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  bool operator==(const Object& other) const;

 private:
  friend struct internal::Access;

  std::vector<Member> members_;
};

// One JSON value. Numbers keep the integer/double distinction of the text
// they came from. Plain data: concurrent reads are safe, writes need the
// caller's lock. Copying, comparing and destroying need little stack at any
// nesting: past a few dozen levels they continue from a work list.
class Value {
 public:
  enum class Type { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(std::int64_t i) : v_(i) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  // Destruction does not recurse once nesting gets deep, so that a decoded
  // document of the deepest accepted nesting is freed safely on small stacks.
  ~Value() {
    if (IsArray() || IsObject()) destroyContainer();
  }
  Value(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(const Value& other);
  Value& operator=(Value&&) noexcept = default;

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::kNull; }
  bool IsBool() const { return type() == Type::kBool; }
  bool IsInt() const { return type() == Type::kInt; }
  bool IsDouble() const { return type() == Type::kDouble; }
  bool IsString() const { return type() == Type::kString; }
  bool IsArray() const { return type() == Type::kArray; }
  bool IsObject() const { return type() == Type::kObject; }

  // REQUIRES: the value has that type.
  bool AsBool() const { return std::get<bool>(v_); }
  std::int64_t AsInt() const { return std::get<std::int64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  std::string& AsString() { return std::get<std::string>(v_); }
  const Array& AsArray() const { return std::get<Array>(v_); }
  Array& AsArray() { return std::get<Array>(v_); }
  const Object& AsObject() const { return std::get<Object>(v_); }
  Object& AsObject() { return std::get<Object>(v_); }

  // nullptr when the value has another type.
  const std::string* GetString() const { return std::get_if<std::string>(&v_); }
  const Object* GetObject() const { return std::get_if<Object>(&v_); }
  Object* GetObject() { return std::get_if<Object>(&v_); }
  const Array* GetArray() const { return std::get_if<Array>(&v_); }
  Array* GetArray() { return std::get_if<Array>(&v_); }

  bool operator==(const Value& other) const;

 private:
  friend struct internal::Access;

  void copyContainer(const Value& other);
  void copyFlat(const Value& other);
  void destroyContainer();
  void destroyFlat();

  std::variant<std::monostate, bool, std::int64_t, double, std::string, Array, Object> v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }

// Parses exactly one JSON value (surrounding white space allowed). Invalid
// UTF-8 inside strings becomes U+FFFD. Errors name what is wrong and where.
// Needs little stack at any nesting; keeps its work stacks per thread between
// calls. Safe to call from any thread.
Result<Value> Parse(std::string_view text);

// What Check learns of a text without building it.
struct Outline {
  Value::Type type = Value::Type::kNull;  // of the top-level value
  // Of a top-level object: its members "apiVersion" and "kind" (the last
  // written wins), when they are texts.
  std::optional<std::string> apiVersion;
  std::optional<std::string> kind;
};

// Checks that `text` is what Parse accepts, failing exactly as Parse would,
// but builds nothing: a fraction of the work of a parse, for documents that
// are often passed on unread. Safe to call from any thread.
Result<Outline> Check(std::string_view text);

// The deepest nesting of arrays and objects that Parse accepts.
inline constexpr std::size_t kMaxDepth = 10000;

// Compact encoding; fails only on a non-finite number.
Result<std::string> Encode(const Value& value);
// Appends to `out`; on failure `out` is left as it was.
Result<> EncodeTo(std::string& out, const Value& value);
Result<> EncodeTo(std::string& out, const Object& object);

// Appends `text` as a JSON string literal with the escapes described above.
void AppendQuoted(std::string& out, std::string_view text);

}  // namespace calvane::json

namespace calvane {

// The generic form of a Kubernetes object: a JSON object with accessors for
// "apiVersion", "kind" and "metadata".
//
// An item decoded from JSON keeps its text and builds the object from it only
// when something reads past its API version and kind, so that an item passed
// back unchanged costs a check of its text and no tree. Const access is safe
// from many threads at once, like any const object's: the first reader builds
// the object, the others wait for it.
class Unstructured {
 public:
  Unstructured() = default;
  explicit Unstructured(json::Object object) : object_(std::move(object)) {}
  Unstructured(const Unstructured& other) { copyFrom(other); }
  Unstructured(Unstructured&& other) noexcept { moveFrom(other); }
  Unstructured& operator=(const Unstructured& other) {
    if (this != &other) copyFrom(other);
    return *this;
  }
  Unstructured& operator=(Unstructured&& other) noexcept {
    if (this != &other) moveFrom(other);
    return *this;
  }

  json::Object& Object() {
    decodeHeld();
    held_.reset();  // no reader of the text is left once the object may change
    return object_;
  }
  const json::Object& Object() const {
    decodeHeld();
    return object_;
  }

  // Text members; empty when absent or not text.
  std::string GetAPIVersion() const;
  std::string GetKind() const;
  std::string GetName() const;       // metadata.name
  std::string GetNamespace() const;  // metadata.namespace
  void SetKind(std::string_view v);

  // metadata.annotations as text to text: nullopt when absent (or null), an
  // error when it is not an object of texts.
  Result<std::optional<std::map<std::string, std::string>>> GetAnnotations() const;
  // Replaces metadata.annotations as a whole, creating metadata if needed.
  void SetAnnotations(const std::map<std::string, std::string>& annotations);

  bool operator==(const Unstructured& other) const { return Object() == other.Object(); }

 private:
  friend Result<Unstructured> DecodeUnstructured(std::string_view bytes);

  // Builds object_ from held_, if the item still holds its text.
  void decodeHeld() const {
    if (state_.load(std::memory_order_acquire) != State::kBuilt) decodeHeldSlow();
  }
  void decodeHeldSlow() const;
  void copyFrom(const Unstructured& other);
  void moveFrom(Unstructured& other) noexcept;

  // kHeld: only held_ is valid; kBuilding: one const reader is building
  // object_ from it; kBuilt: object_ is the item.
  enum class State : unsigned char { kBuilt, kHeld, kBuilding };

  // The text an item was decoded from, checked, with its API version and
  // kind. Const access never changes it, so readers need no lock; the first
  // non-const access drops it.
  struct Held {
    std::string text;
    std::string apiVersion;
    std::string kind;
  };
  mutable json::Object object_;
  std::optional<Held> held_;
  mutable std::atomic<State> state_{State::kBuilt};
};

// Decodes an item: one JSON object whose "kind" is a non-empty text, else
// "Object 'Kind' is missing in '<the whole text>'".
Result<Unstructured> DecodeUnstructured(std::string_view bytes);
// Encodes an item's object map; "{}" for an empty one.
Result<std::string> EncodeUnstructured(const Unstructured& item);

}  // namespace calvane
