#include <algorithm>

#include "src/json/json.h"
#include "src/json/json_internal.h"

namespace calvane::json {
namespace {

struct NameLess {
  bool operator()(const Object::Member& m, std::string_view name) const { return m.first < name; }
};

// Nesting that copies, comparisons and destructors still handle by
// recursion; below it they go on from a work list, so that the deepest
// document the parser accepts needs no more stack than a shallow one.
constexpr int kMaxRecursion = 64;
thread_local int copyDepth = 0;
thread_local int compareDepth = 0;
thread_local int destroyDepth = 0;

bool isContainer(const Value& v) { return v.IsArray() || v.IsObject(); }

// Compares scalars and strings, and for containers only what can be told
// without looking inside their members: type, size and member names.
bool sameShape(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::Type::kNull:
      return true;
    case Value::Type::kBool:
      return a.AsBool() == b.AsBool();
    case Value::Type::kInt:
      return a.AsInt() == b.AsInt();
    case Value::Type::kDouble:
      return a.AsDouble() == b.AsDouble();
    case Value::Type::kString:
      return a.AsString() == b.AsString();
    case Value::Type::kArray:
      return a.AsArray().size() == b.AsArray().size();
    case Value::Type::kObject: {
      const Object& x = a.AsObject();
      const Object& y = b.AsObject();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return false;
      }
      return true;
    }
  }
  return false;
}

// Walks both values side by side from a work list of pairs still to compare.
bool equalFlat(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!sameShape(*x, *y)) return false;
    if (const Array* xs = x->GetArray()) {
      const Array& ys = y->AsArray();
      for (std::size_t i = 0; i < xs->size(); ++i) work.emplace_back(&(*xs)[i], &ys[i]);
    } else if (const Object* xo = x->GetObject()) {
      for (auto i = xo->begin(), j = y->AsObject().begin(); i != xo->end(); ++i, ++j) {
        work.emplace_back(&i->second, &j->second);
      }
    }
  }
  return true;
}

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

bool Object::operator==(const Object& other) const {
  if (members_.size() != other.members_.size()) return false;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first != other.members_[i].first || !(members_[i].second == other.members_[i].second)) {
      return false;
    }
  }
  return true;
}

Value::Value(const Value& other) {
  if (isContainer(other)) {
    copyContainer(other);
  } else {
    v_ = other.v_;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

void Value::copyContainer(const Value& other) {
  if (copyDepth >= kMaxRecursion) {
    copyFlat(other);
    return;
  }
  ++copyDepth;
  v_ = other.v_;
  --copyDepth;
}

// Builds the copy top down from a work list of (copy, original) pairs: each
// container gets its members' slots first, which are filled when their turn
// comes, so no call nests.
void Value::copyFlat(const Value& other) {
  std::vector<std::pair<Value*, const Value*>> work{{this, &other}};
  while (!work.empty()) {
    auto [to, from] = work.back();
    work.pop_back();
    if (const Array* a = from->GetArray()) {
      Array& copy = to->v_.emplace<Array>(a->size());
      for (std::size_t i = 0; i < a->size(); ++i) work.emplace_back(&copy[i], &(*a)[i]);
    } else if (const Object* o = from->GetObject()) {
      std::vector<Object::Member>& members = internal::Access::Members(to->v_.emplace<Object>());
      members.reserve(o->size());
      for (const auto& [name, value] : *o) members.emplace_back(name, Value());
      std::size_t i = 0;
      for (const auto& member : *o) work.emplace_back(&members[i++].second, &member.second);
    } else {
      to->v_ = from->v_;
    }
  }
}

bool Value::operator==(const Value& other) const {
  if (!isContainer(*this)) return sameShape(*this, other);
  if (compareDepth >= kMaxRecursion) return equalFlat(*this, other);
  ++compareDepth;
  bool equal = v_ == other.v_;
  --compareDepth;
  return equal;
}

void Value::destroyContainer() {
  if (destroyDepth >= kMaxRecursion) {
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
