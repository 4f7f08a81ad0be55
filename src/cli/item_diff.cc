/*
 * Compares an item before and after a change in two ways. FieldChanges walks both JSON values
 * together in sorted member order and emits one FieldChange per added, removed or changed path;
 * DescribeFieldChanges renders these as +, - and ~ lines with values cut to a width. DiffItems
 * instead sorts differences into annotation and field lists, taking metadata.annotations key by
 * key. DescribeChanges prints each non-empty list as wrapped lines.
 */
#include "src/cli/item_diff.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace calvane::cli {
namespace {

constexpr std::string_view kAnnotationsPath = "metadata.annotations";

std::string joinPath(const std::string& parent, std::string_view name) {
  return parent.empty() ? std::string(name) : fmt::format("{}.{}", parent, name);
}

// Strings are shown in double quotes without escaping. Other values are shown as encoded JSON, or
// as ? when encoding fails.
std::string shown(const json::Value& v) {
  if (const std::string* s = v.GetString()) return fmt::format("\"{}\"", *s);
  Result<std::string> encoded = json::Encode(v);
  return encoded ? *encoded : "?";
}

// A missing or non-object side counts as having no annotations, so an annotations map that appears
// whole lists every key as added. Changed and added entries carry the new value, as in team="web".
void diffAnnotations(const json::Value* before, const json::Value* after, ItemChanges& out) {
  static const json::Object kNone;
  const json::Object* b = before != nullptr && before->IsObject() ? &before->AsObject() : &kNone;
  const json::Object* a = after != nullptr && after->IsObject() ? &after->AsObject() : &kNone;
  for (const auto& [key, value] : *b) {
    const json::Value* now = a->Find(key);
    if (now == nullptr) {
      out.annotationsRemoved.push_back(key);
    } else if (!(*now == value)) {
      out.annotationsChanged.push_back(fmt::format("{}={}", key, shown(*now)));
    }
  }
  for (const auto& [key, value] : *a) {
    if (b->Find(key) == nullptr) out.annotationsAdded.push_back(fmt::format("{}={}", key, shown(value)));
  }
}

// Objects only nest as deep as a Kubernetes item does, so recursion is fine.
void diffObjects(const json::Object& before, const json::Object& after, const std::string& path, ItemChanges& out) {
  // metadata.annotations goes to diffAnnotations instead of being listed as one field. Any other
  // object present on both sides is descended into, and an object on one side only is reported as
  // a single dropped or added path.
  for (const auto& [name, value] : before) {
    std::string here = joinPath(path, name);
    const json::Value* now = after.Find(name);
    if (here == kAnnotationsPath) {
      diffAnnotations(&value, now, out);
    } else if (now == nullptr) {
      out.fieldsDropped.push_back(here);
    } else if (value.IsObject() && now->IsObject()) {
      diffObjects(value.AsObject(), now->AsObject(), here, out);
    } else if (!(value == *now)) {
      out.fieldsChanged.push_back(here);
    }
  }
  for (const auto& [name, value] : after) {
    std::string here = joinPath(path, name);
    if (before.Find(name) != nullptr) continue;
    if (here == kAnnotationsPath) {
      diffAnnotations(nullptr, &value, out);
    } else {
      out.fieldsAdded.push_back(here);
    }
  }
}

// "what: a, b, c", continued on lines indented by two spaces once a line
// would grow past `width`.
void appendWrapped(std::vector<std::string>& lines, std::string_view what, const std::vector<std::string>& items,
                   std::size_t width) {
  std::string line = fmt::format("{}:", what);
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string piece = items[i] + (i + 1 < items.size() ? "," : "");
    // A line is broken only when it holds more than its start, so a single over-long item stays on
    // its line. For example, at width 20, "fields dropped:" (15 characters) plus a space and
    // "spec," (5) makes 21, so the first line is pushed and "  spec," starts the next.
    if (line.size() + 1 + piece.size() > width && line.size() > 2) {
      lines.push_back(std::exchange(line, std::string(1, ' ')));
    }
    line += " " + piece;
  }
  lines.push_back(std::move(line));
}

std::string pathOf(const std::string& parent, std::string_view name) {
  // Names containing a dot, slash or bracket are put in brackets with no dot before them, e.g. a/b
  // under metadata.annotations gives metadata.annotations[a/b].
  if (name.find_first_of("./[]") != std::string_view::npos) return fmt::format("{}[{}]", parent, name);
  return joinPath(parent, name);
}

std::string compact(const json::Value& v) {
  Result<std::string> encoded = json::Encode(v);
  return encoded ? *encoded : "?";
}

// An object of texts, numbers and booleans only, such as annotations or
// labels: one that comes or goes whole is shown member by member.
bool isFlatObject(const json::Value* v) {
  if (v == nullptr || !v->IsObject()) return false;
  for (const auto& [name, member] : v->AsObject()) {
    if (member.IsObject() || member.IsArray()) return false;
  }
  return true;
}

void flatDiff(const json::Value* before, const json::Value* after, const std::string& path,
              std::vector<FieldChange>& out) {
  // A flat object present on one side only is compared against an empty object, so each member
  // becomes its own add or remove. A nested object or array on one side only is a single change
  // holding the whole value. Names are sorted, so the output order is stable.
  static const json::Value kEmpty{json::Object{}};
  if (before == nullptr && isFlatObject(after)) before = &kEmpty;
  if (after == nullptr && isFlatObject(before)) after = &kEmpty;
  if (before != nullptr && after != nullptr && before->IsObject() && after->IsObject()) {
    const json::Object& b = before->AsObject();
    const json::Object& a = after->AsObject();
    std::vector<std::string> names;
    for (const auto& [name, value] : b) names.push_back(name);
    for (const auto& [name, value] : a) {
      if (b.Find(name) == nullptr) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) flatDiff(b.Find(name), a.Find(name), pathOf(path, name), out);
    return;
  }
  if (before == nullptr && after == nullptr) return;
  if (before == nullptr) {
    out.push_back({FieldChange::Op::kAdded, path, "", compact(*after)});
  } else if (after == nullptr) {
    out.push_back({FieldChange::Op::kRemoved, path, compact(*before), ""});
  } else if (!(*before == *after)) {
    out.push_back({FieldChange::Op::kChanged, path, compact(*before), compact(*after)});
  }
}

std::string cut(const std::string& text, std::size_t width) {
  // Widths under 4 leave the text whole, since the ellipsis needs three characters. For example,
  // at width 10 a 14-character text becomes its first 7 characters plus ....
  if (text.size() <= width || width < 4) return text;
  return text.substr(0, width - 3) + "...";
}

}  // namespace

std::vector<FieldChange> FieldChanges(const json::Value& before, const json::Value& after) {
  std::vector<FieldChange> out;
  flatDiff(&before, &after, "", out);
  return out;
}

std::vector<std::string> DescribeFieldChanges(const std::vector<FieldChange>& changes, std::size_t valueWidth) {
  std::vector<std::string> lines;
  for (const FieldChange& c : changes) {
    switch (c.op) {
      case FieldChange::Op::kRemoved:
        lines.push_back(fmt::format("- {}: {}", c.path, cut(c.before, valueWidth)));
        break;
      case FieldChange::Op::kAdded:
        lines.push_back(fmt::format("+ {}: {}", c.path, cut(c.after, valueWidth)));
        break;
      case FieldChange::Op::kChanged:
        // Each side of a change gets half the width, so 60 gives 30 each.
        lines.push_back(
            fmt::format("~ {}: {} -> {}", c.path, cut(c.before, valueWidth / 2), cut(c.after, valueWidth / 2)));
        break;
    }
  }
  return lines;
}

bool ItemChanges::Empty() const {
  return annotationsRemoved.empty() && annotationsAdded.empty() && annotationsChanged.empty() &&
         fieldsDropped.empty() && fieldsAdded.empty() && fieldsChanged.empty();
}

bool ItemChanges::MetadataDropped() const {
  for (const std::string& path : fieldsDropped) {
    if (path.starts_with("metadata.")) return true;
  }
  return false;
}

// Values that are not objects are compared whole, and a difference is reported as one changed
// field named (whole item).
ItemChanges DiffItems(const json::Value& before, const json::Value& after) {
  ItemChanges out;
  if (before.IsObject() && after.IsObject()) {
    diffObjects(before.AsObject(), after.AsObject(), "", out);
  } else if (!(before == after)) {
    out.fieldsChanged.push_back("(whole item)");
  }
  return out;
}

std::vector<std::string> DescribeChanges(const ItemChanges& c, std::size_t width) {
  std::vector<std::string> lines;
  auto add = [&](std::string_view what, const std::vector<std::string>& items) {
    if (!items.empty()) appendWrapped(lines, what, items, width);
  };
  add("annotations removed", c.annotationsRemoved);
  add("annotations added", c.annotationsAdded);
  add("annotations changed", c.annotationsChanged);
  add("fields dropped", c.fieldsDropped);
  add("fields added", c.fieldsAdded);
  add("fields changed", c.fieldsChanged);
  // A lone - stands for no changes, so the caller always has at least one line.
  if (lines.empty()) lines.push_back("-");
  return lines;
}

}  // namespace calvane::cli
