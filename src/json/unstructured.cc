#include <fmt/format.h>

#include "src/json/json.h"
#include "src/json/json_internal.h"

namespace calvane {
namespace {

std::string textMember(const json::Object& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  const std::string* s = v != nullptr ? v->GetString() : nullptr;
  return s != nullptr ? *s : std::string();
}

const json::Object* metadata(const json::Object& o) {
  const json::Value* v = o.Find("metadata");
  return v != nullptr ? v->GetObject() : nullptr;
}

std::string shown(const json::Value& v) {
  Result<std::string> text = json::Encode(v);
  return text ? *text : std::string(json::internal::TypeName(v));
}

}  // namespace

void Unstructured::decodeHeldSlow() const {
  State expected = State::kHeld;
  if (!state_.compare_exchange_strong(expected, State::kBuilding, std::memory_order_acquire)) {
    // Another reader is building it; kBuilt is only ever left by a non-const
    // member, which no reader runs beside.
    while (expected == State::kBuilding) {
      state_.wait(State::kBuilding, std::memory_order_acquire);
      expected = state_.load(std::memory_order_acquire);
    }
    return;
  }
  // The text was checked when the item was decoded, so it parses.
  Result<json::Value> parsed = json::Parse(held_->text);
  if (parsed && parsed->IsObject()) object_ = std::move(parsed->AsObject());
  state_.store(State::kBuilt, std::memory_order_release);
  state_.notify_all();
}

void Unstructured::copyFrom(const Unstructured& other) {
  // A copy of an item not yet built holds the same text and builds its own
  // object when read; the source's held_ is not changed by readers.
  if (other.state_.load(std::memory_order_acquire) != State::kBuilt) {
    held_ = other.held_;
    object_ = json::Object();
    state_.store(State::kHeld, std::memory_order_relaxed);
    return;
  }
  object_ = other.object_;
  held_.reset();
  state_.store(State::kBuilt, std::memory_order_relaxed);
}

void Unstructured::moveFrom(Unstructured& other) noexcept {
  object_ = std::move(other.object_);
  held_ = std::move(other.held_);
  state_.store(other.state_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  other.held_.reset();
  other.object_ = json::Object();
  other.state_.store(State::kBuilt, std::memory_order_relaxed);
}

std::string Unstructured::GetAPIVersion() const {
  return state_.load(std::memory_order_acquire) != State::kBuilt ? held_->apiVersion
                                                                 : textMember(object_, "apiVersion");
}
std::string Unstructured::GetKind() const {
  return state_.load(std::memory_order_acquire) != State::kBuilt ? held_->kind : textMember(object_, "kind");
}

std::string Unstructured::GetName() const {
  const json::Object* m = metadata(Object());
  return m != nullptr ? textMember(*m, "name") : std::string();
}

std::string Unstructured::GetNamespace() const {
  const json::Object* m = metadata(Object());
  return m != nullptr ? textMember(*m, "namespace") : std::string();
}

void Unstructured::SetKind(std::string_view v) { Object().Set("kind", json::Value(v)); }

Result<std::optional<std::map<std::string, std::string>>> Unstructured::GetAnnotations() const {
  constexpr std::string_view kPath = ".metadata.annotations";
  const json::Value* meta = Object().Find("metadata");
  if (meta == nullptr || meta->IsNull()) return std::nullopt;
  const json::Object* m = meta->GetObject();
  if (m == nullptr) {
    return std::unexpected(
        Error::New(fmt::format("{} accessor error: {} is of the type {}, expected {}", kPath, shown(*meta),
                               json::internal::TypeName(*meta), "map[string]interface {}")));
  }
  const json::Value* annotations = m->Find("annotations");
  if (annotations == nullptr || annotations->IsNull()) return std::nullopt;
  const json::Object* a = annotations->GetObject();
  if (a == nullptr) {
    return std::unexpected(
        Error::New(fmt::format("{} accessor error: {} is of the type {}, expected {}", kPath, shown(*annotations),
                               json::internal::TypeName(*annotations), "map[string]interface {}")));
  }
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : *a) {
    const std::string* s = value.GetString();
    if (s == nullptr) {
      return std::unexpected(Error::New(
          fmt::format("{} accessor error: contains non-string value in the map under key \"{}\": {} is of the type "
                      "{}, expected string",
                      kPath, name, shown(value), json::internal::TypeName(value))));
    }
    out.emplace_hint(out.end(), name, *s);
  }
  return out;
}

void Unstructured::SetAnnotations(const std::map<std::string, std::string>& annotations) {
  std::vector<json::Object::Member> members;
  members.reserve(annotations.size());
  for (const auto& [k, v] : annotations) members.emplace_back(k, json::Value(v));
  json::Value& meta = Object()["metadata"];
  if (!meta.IsObject()) meta = json::Value(json::Object());
  meta.AsObject().Set("annotations", json::Value(json::Object::FromMembers(std::move(members))));
}

Result<Unstructured> DecodeUnstructured(std::string_view bytes) {
  // Checked now, with the errors a parse gives; built when first read.
  Result<json::Outline> outline = json::Check(bytes);
  if (!outline) return std::unexpected(std::move(outline.error()));
  using Type = json::Value::Type;
  if (outline->type != Type::kObject && outline->type != Type::kNull) {
    std::string_view what = outline->type == Type::kArray    ? "array"
                            : outline->type == Type::kString ? "string"
                            : outline->type == Type::kBool   ? "bool"
                                                             : "number";
    return std::unexpected(Error::Plain(fmt::format("json: cannot unmarshal {} into an object", what)));
  }
  if (outline->type != Type::kObject || !outline->kind || outline->kind->empty()) {
    return std::unexpected(Error::Plain(fmt::format("Object 'Kind' is missing in '{}'", bytes)));
  }
  Unstructured item;
  item.held_.emplace(Unstructured::Held{
      .text = std::string(bytes),
      .apiVersion = std::move(outline->apiVersion).value_or(std::string()),
      .kind = std::move(*outline->kind),
  });
  item.state_.store(Unstructured::State::kHeld, std::memory_order_relaxed);
  return item;
}

Result<std::string> EncodeUnstructured(const Unstructured& item) { return json::internal::EncodeObject(item.Object()); }

}  // namespace calvane
