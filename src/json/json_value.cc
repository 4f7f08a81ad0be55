#include <algorithm>

#include "src/json/json.h"
#include "src/json/json_internal.h"

namespace calvane::json {
namespace {

struct NameLess {
  bool operator()(const Object::Member& m, std::string_view name) const { return m.first < name; }
};

// Nesting that a destructor may still handle by recursion; below it the rest
// is freed from a work list.
constexpr int kMaxRecursiveDestroy = 64;
thread_local int destroyDepth = 0;

}  // namespace

Object Object::FromMembers(std::vector<Member> members) {
  Object o;
  std::size_t n = members.size();
  bool sortedUnique = true;
  for (std::size_t i = 1; i < n && sortedUnique; ++i) sortedUnique = members[i - 1].first < members[i].first;
  if (!sortedUnique) {
    // Stable, so that equal names keep their order and the last can win.
    auto less = [](const Member& a, const Member& b) { return a.first < b.first; };
    if (n <= 16) {
      for (std::size_t i = 1; i < n; ++i) {
        if (!less(members[i], members[i - 1])) continue;
        Member m = std::move(members[i]);
        std::size_t j = i;
        for (; j > 0 && less(m, members[j - 1]); --j) members[j] = std::move(members[j - 1]);
        members[j] = std::move(m);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), less);
    }
    std::size_t w = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (r + 1 < n && members[r].first == members[r + 1].first) continue;
      if (w != r) members[w] = std::move(members[r]);
      ++w;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
  }
  o.members_ = std::move(members);
  return o;
}

Value* Object::Find(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

const Value* Object::Find(std::string_view name) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  return (it != members_.end() && it->first == name) ? &it->second : nullptr;
}

Value& Object::operator[](std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it != members_.end() && it->first == name) return it->second;
  return members_.emplace(it, std::string(name), Value())->second;
}

void Object::Set(std::string_view name, Value value) { (*this)[name] = std::move(value); }

bool Object::Erase(std::string_view name) {
  auto it = std::lower_bound(members_.begin(), members_.end(), name, NameLess{});
  if (it == members_.end() || it->first != name) return false;
  members_.erase(it);
  return true;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

void Value::destroyContainer() {
  if (destroyDepth >= kMaxRecursiveDestroy) {
    destroyFlat();
    return;
  }
  ++destroyDepth;
  v_.emplace<std::monostate>();
  --destroyDepth;
}

// Moves every descendant onto a work list and frees them one at a time, each
// after its own children have been moved out, so no call nests.
void Value::destroyFlat() {
  std::vector<Value> work;
  auto takeChildren = [&work](Value& v) {
    if (Array* a = v.GetArray()) {
      for (Value& child : *a) {
        if (child.IsArray() || child.IsObject()) work.push_back(std::move(child));
      }
      a->clear();
    } else if (Object* o = v.GetObject()) {
      for (auto& [name, child] : *o) {
        if (child.IsArray() || child.IsObject()) work.push_back(std::move(child));
      }
      *o = Object();
    }
  };
  takeChildren(*this);
  while (!work.empty()) {
    Value v = std::move(work.back());
    work.pop_back();
    takeChildren(v);
  }
}

namespace internal {

std::string_view TypeName(const Value& value) {
  switch (value.type()) {
    case Value::Type::kNull:
      return "null";
    case Value::Type::kBool:
      return "bool";
    case Value::Type::kInt:
      return "int64";
    case Value::Type::kDouble:
      return "float64";
    case Value::Type::kString:
      return "string";
    case Value::Type::kArray:
      return "[]interface {}";
    case Value::Type::kObject:
      return "map[string]interface {}";
  }
  return "unknown";
}

}  // namespace internal
}  // namespace calvane::json
