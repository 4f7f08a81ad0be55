#include "src/kube/typed/typed_convert.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/base/rfc3339.h"
#include "src/kube/typed/conversion_failure.h"
#include "src/kube/typed/text_formats.h"

namespace calvane::kube {
namespace {

using schema::Field;
using schema::Kind;
using schema::Shape;
using schema::Type;

// What a null element of a list or value of a map becomes.
json::Value zeroOf(Kind kind) {
  switch (kind) {
    case Kind::kString:
      return json::Value("");
    case Kind::kBool:
      return json::Value(false);
    case Kind::kInt32:
    case Kind::kInt64:
    case Kind::kNumber:
    case Kind::kIntOrString:
      return json::Value(0);
    case Kind::kQuantity:
      return json::Value("0");
    case Kind::kObject:
      return json::Value(json::Object());
    case Kind::kTime:
    case Kind::kMicroTime:
    case Kind::kFreeForm:
      return json::Value();
  }
  return json::Value();
}

// The field named `name`, or nullptr. Advances `next` past the fields that
// sort before `name`: members and fields are both sorted by name in byte
// order, so the members of one object are looked up by a single merge. Most
// names differ in their first byte, which is checked first; field names are
// never empty.
const Field* findField(std::span<const Field>::iterator& next, std::span<const Field>::iterator end,
                       std::string_view name) {
  if (name.empty()) return nullptr;
  auto first = static_cast<unsigned char>(name[0]);
  for (; next != end; ++next) {
    auto fieldFirst = static_cast<unsigned char>(next->name[0]);
    if (fieldFirst < first) continue;
    if (fieldFirst > first) return nullptr;
    int order = next->name.compare(name);
    if (order == 0) return &*next;
    if (order > 0) return nullptr;
  }
  return nullptr;
}

// True for the common values that a field takes as they are, without the
// full checks of Walk::scalar.
bool plainlyKept(const Field& field, const json::Value& value) {
  switch (field.kind) {
    case Kind::kString:
      return value.IsString();
    case Kind::kBool:
      return value.IsBool();
    case Kind::kInt64:
      return value.IsInt();
    case Kind::kFreeForm:
      return true;
    default:
      return false;
  }
}

// One conversion of an item, in two kinds of pass. A read-only pass tells
// whether an object stands as it is: every member a defined field, none null,
// no value to normalise. Such an object, the common case, is then copied
// whole, which costs about half of rebuilding it member by member. Only
// objects that lose members or change values are rebuilt, and the rebuild
// copies their clean parts whole in turn.
class Walk {
 public:
  enum class Outcome {
    kFailed,
    kKeep,     // the input value stands as it is
    kChanged,  // the value must be rebuilt; the building pass writes it out
  };

  // The whole item: kKeep or kChanged with `out` written, or kFailed.
  Outcome item(const Type& type, const json::Object& in, json::Value& out) {
    Outcome outcome = inspectObject(type, in);
    if (outcome != Outcome::kChanged) return outcome;
    return rebuild(type, in, out) ? Outcome::kChanged : Outcome::kFailed;
  }

  const Failure& failure() const { return failure_; }

 private:
  Outcome fail(std::string expected, std::string got) {
    failure_.expected = std::move(expected);
    failure_.got = std::move(got);
    return Outcome::kFailed;
  }

  Outcome failAt(Step step) {
    failure_.path.push_back(step);
    return Outcome::kFailed;
  }

  // ---- The read-only pass. It stops at the first change it finds, leaving
  // the rest to the building pass, which checks everything it copies.

  Outcome inspectObject(const Type& type, const json::Object& in) {
    auto next = type.fields.begin();
    for (const auto& [name, value] : in) {
      const Field* field = findField(next, type.fields.end(), name);
      if (field == nullptr || value.IsNull()) return Outcome::kChanged;
      Outcome outcome = inspectWhole(*field, value);
      if (outcome == Outcome::kFailed) return failAt({Step::What::kField, field->name});
      if (outcome == Outcome::kChanged) return outcome;
    }
    return Outcome::kKeep;
  }

  Outcome inspectWhole(const Field& field, const json::Value& in) {
    switch (field.shape) {
      case Shape::kOne:
        return inspectOne(field, in);
      case Shape::kArray: {
        const json::Array* elements = in.GetArray();
        if (elements == nullptr) return fail(FieldName(field), Describe(in));
        for (std::size_t i = 0; i < elements->size(); ++i) {
          const json::Value& element = (*elements)[i];
          if (element.IsNull()) return Outcome::kChanged;
          Outcome outcome = inspectOne(field, element);
          if (outcome == Outcome::kFailed) return failAt({Step::What::kIndex, {}, i});
          if (outcome == Outcome::kChanged) return outcome;
        }
        return Outcome::kKeep;
      }
      case Shape::kMap: {
        const json::Object* entries = in.GetObject();
        if (entries == nullptr) return fail(FieldName(field), Describe(in));
        for (const auto& [key, entry] : *entries) {
          if (entry.IsNull()) return Outcome::kChanged;
          Outcome outcome = inspectOne(field, entry);
          if (outcome == Outcome::kFailed) return failAt({Step::What::kKey, key});
          if (outcome == Outcome::kChanged) return outcome;
        }
        return Outcome::kKeep;
      }
    }
    return fail(FieldName(field), Describe(in));
  }

  Outcome inspectOne(const Field& field, const json::Value& in) {
    if (plainlyKept(field, in)) return Outcome::kKeep;
    if (field.kind == Kind::kObject) {
      const json::Object* members = in.GetObject();
      if (members == nullptr) return fail(KindName(field.kind, field.ref), Describe(in));
      return inspectObject(schema::Types()[field.ref], *members);
    }
    return scalar(field, in, scratch_);
  }

  // ---- The building pass.

  bool rebuild(const Type& type, const json::Object& in, json::Value& out) {
    std::vector<json::Object::Member> members;
    members.reserve(in.size());
    auto next = type.fields.begin();
    for (const auto& [name, value] : in) {
      const Field* field = findField(next, type.fields.end(), name);
      if (field == nullptr || value.IsNull()) continue;
      json::Value converted;
      Outcome outcome = whole(*field, value, converted);
      if (outcome == Outcome::kFailed) {
        failAt({Step::What::kField, field->name});
        return false;
      }
      if (outcome == Outcome::kKeep) {
        members.emplace_back(name, value);
      } else {
        members.emplace_back(name, std::move(converted));
      }
    }
    out = json::Object::FromMembers(std::move(members));
    return true;
  }

  Outcome whole(const Field& field, const json::Value& in, json::Value& out) {
    if (field.shape == Shape::kOne) return one(field, in, out);
    Outcome outcome = inspectWhole(field, in);
    if (outcome != Outcome::kChanged) return outcome;
    if (field.shape == Shape::kArray) {
      const json::Array& elements = in.AsArray();
      json::Array converted;
      converted.reserve(elements.size());
      for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!element(field, elements[i], converted.emplace_back())) {
          failAt({Step::What::kIndex, {}, i});
          return Outcome::kFailed;
        }
      }
      out = std::move(converted);
      return Outcome::kChanged;
    }
    std::vector<json::Object::Member> converted;
    converted.reserve(in.AsObject().size());
    for (const auto& [key, entry] : in.AsObject()) {
      if (!element(field, entry, converted.emplace_back(key, json::Value()).second)) {
        failAt({Step::What::kKey, key});
        return Outcome::kFailed;
      }
    }
    out = json::Object::FromMembers(std::move(converted));
    return Outcome::kChanged;
  }

  // Writes one element of a list or map; a null one becomes the zero value of
  // its kind.
  bool element(const Field& field, const json::Value& in, json::Value& out) {
    if (in.IsNull()) {
      out = zeroOf(field.kind);
      return true;
    }
    switch (one(field, in, out)) {
      case Outcome::kFailed:
        return false;
      case Outcome::kKeep:
        out = in;
        return true;
      case Outcome::kChanged:
        return true;
    }
    return false;
  }

  // One non-null value of `field`'s kind: kChanged with `out` written, kKeep,
  // or kFailed.
  Outcome one(const Field& field, const json::Value& in, json::Value& out) {
    if (field.kind != Kind::kObject) return scalar(field, in, out);
    const json::Object* members = in.GetObject();
    if (members == nullptr) return fail(KindName(field.kind, field.ref), Describe(in));
    return item(schema::Types()[field.ref], *members, out);
  }

  // A value of any kind but kObject: kChanged with `out` written, kKeep, or kFailed.
  Outcome scalar(const Field& field, const json::Value& in, json::Value& out) {
    auto mismatch = [&] { return fail(KindName(field.kind, field.ref), Describe(in)); };
    auto invalid = [&] { return fail(KindName(field.kind, field.ref), "invalid " + Describe(in)); };
    switch (field.kind) {
      case Kind::kString:
        return in.IsString() ? Outcome::kKeep : mismatch();
      case Kind::kBool:
        return in.IsBool() ? Outcome::kKeep : mismatch();
      case Kind::kNumber:
        return in.IsInt() || in.IsDouble() ? Outcome::kKeep : mismatch();
      case Kind::kIntOrString:
        if (in.IsString()) return Outcome::kKeep;
        [[fallthrough]];
      case Kind::kInt32:
      case Kind::kInt64:
        if (!in.IsInt() && !in.IsDouble()) return mismatch();
        return integer(field.kind, in, out);
      case Kind::kQuantity:
        if (const std::string* text = in.GetString()) return IsQuantity(*text) ? Outcome::kKeep : invalid();
        if (in.IsInt()) {
          out = fmt::format("{}", in.AsInt());
        } else if (in.IsDouble()) {
          out = fmt::format("{}", in.AsDouble());
        } else {
          return mismatch();
        }
        return Outcome::kChanged;
      case Kind::kTime:
      case Kind::kMicroTime: {
        const std::string* text = in.GetString();
        if (text == nullptr) return mismatch();
        return ParseRfc3339(*text) ? Outcome::kKeep : invalid();
      }
      case Kind::kFreeForm:
        return Outcome::kKeep;
      case Kind::kObject:
        break;
    }
    return mismatch();
  }

  // An integer: a JSON integer, or a double with an integral value, within
  // the field's range.
  Outcome integer(Kind kind, const json::Value& in, json::Value& out) {
    std::int64_t n = 0;
    if (in.IsInt()) {
      n = in.AsInt();
    } else {
      double d = in.AsDouble();
      if (std::trunc(d) != d) return fail(KindName(kind, 0), "non-integral " + Describe(in));
      // -2^63 and 2^63 are exact as doubles; every integral double between fits.
      if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        return fail(KindName(kind, 0), "out-of-range " + Describe(in));
      }
      n = static_cast<std::int64_t>(d);
    }
    if (kind != Kind::kInt64 &&
        (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())) {
      return fail(KindName(kind, 0), "out-of-range " + Describe(in));
    }
    if (in.IsInt()) return Outcome::kKeep;
    out = n;
    return Outcome::kChanged;
  }

  Failure failure_;
  json::Value scratch_;  // where the read-only pass lets normalised values fall
};

}  // namespace

Result<json::Object> ConvertToType(const schema::Type& type, const json::Object& object) {
  Walk walk;
  json::Value converted;
  switch (walk.item(type, object, converted)) {
    case Walk::Outcome::kKeep:
      return object;
    case Walk::Outcome::kChanged:
      return std::move(converted.AsObject());
    case Walk::Outcome::kFailed:
      break;
  }
  return std::unexpected(Error::New(FailureText(type, walk.failure())));
}

}  // namespace calvane::kube
