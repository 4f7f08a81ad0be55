/*
 * Supplies the soak's checks: which block lists could have been in force between two stamps,
 * whether a list blocks a CRD name, the JSON items sent for each kind, order-insensitive JSON
 * comparison, adding the skip annotation, and mapping error texts to causes. Between reads the
 * lists_ that BlockListHistory::Edit appends to, under the same mutex. MakeItem and
 * WithSkipAnnotation build the skip key from the one helper.
 */
#include "test/tools/soak/soak_checks.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "src/base/build_settings.h"
#include "src/json/json.h"

namespace calvane::soak {
namespace {

// Every execute error text must start with this prefix; Classify treats execute texts without it
// as kUnknown.
constexpr std::string_view kExecuteWrap = "Failed during IsObjectBlocked check: ";

// The skip annotation key, kHostDomain followed by "/skip-from-backup".
std::string skipAnnotation() { return std::string(kHostDomain) + "/skip-from-backup"; }

// Returns the text as a quoted JSON string, so names and keys can be spliced into hand-built JSON.
std::string quoted(std::string_view text) {
  std::string out;
  json::AppendQuoted(out, text);
  return out;
}

// Deep equality: the types must match first, objects compare members by name in any order, and
// arrays compare by position, so {"a":1,"b":2} equals {"b":2,"a":1} but [1,2] does not equal
// [2,1].
bool sameValue(const json::Value& a, const json::Value& b) {
  if (a.type() != b.type()) return false;
  if (a.IsObject()) {
    const json::Object& x = a.AsObject();
    const json::Object& y = b.AsObject();
    // Checking sizes first catches a member present only in y, since the loop walks only x.
    if (x.size() != y.size()) return false;
    for (const auto& [name, value] : x) {
      const json::Value* other = y.Find(name);
      if (other == nullptr || !sameValue(value, *other)) return false;
    }
    return true;
  }
  if (a.IsArray()) {
    const json::Array& x = a.AsArray();
    const json::Array& y = b.AsArray();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!sameValue(x[i], y[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace

// A state of s allows lists floor(s/2) through ceil(s/2). For example, start=1 (edit under way)
// and end=4 give first=0 and last=2, so lists 0, 1 and 2 are returned.
std::vector<BlockList> BlockListHistory::Between(std::uint64_t start, std::uint64_t end) const {
  const std::uint64_t first = start / 2;
  const std::uint64_t last = end / 2 + (end % 2);
  // Edit may push_back concurrently, which can reallocate lists_, so reads hold mu_.
  std::lock_guard lock(mu_);
  std::vector<BlockList> out;
  for (std::uint64_t i = first; i <= last && i < lists_.size(); ++i) out.push_back(lists_[i]);
  return out;
}

// Only these exact spellings block; "yes", "on" or " true" do not.
bool BlocksKind(std::string_view value) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  return false;
}

// A nullopt list (no ConfigMap) and a missing key both leave the kind unblocked.
bool Blocked(const BlockList& list, const std::string& crdName) {
  if (!list) return false;
  auto it = list->find(crdName);
  return it != list->end() && BlocksKind(it->second);
}

const std::vector<ItemKind>& ItemKinds() {
  static const std::vector<ItemKind> kinds = {
      {"apps/v1", "Deployment", "deployments.apps", true},
      {"batch/v1", "CronJob", "cronjobs.batch", true},
      {"example.tembro.io/v1", "Widget", "widgets.example.tembro.io", true},
      {"v1", "Pod", "pods", true},  // without the VM annotation: given back as it came
      {"v1", "ConfigMap", "configmaps", true},
      // Restore rebuilds claims through the typed form: backup only.
      {"v1", "PersistentVolumeClaim", "persistentvolumeclaims", false},
      {"imagecontroller.tembro.io/v1alpha1", "Image", "images.imagecontroller.tembro.io", true},
      // Served only under v1alpha1: never resolves.
      {"example.tembro.io/v1", "Gadget", "", true},
  };
  return kinds;
}

// Builds the text with fmt, where doubled braces are literal braces. The id appears in the name
// soak-<id>, the uid u-<id>, the soak-call label and the payload.
std::string MakeItem(const ItemKind& kind, std::uint64_t id, bool withAnnotations, bool skipAnnotation,
                     bool restoredLabel) {
  std::string annotations;
  if (withAnnotations || skipAnnotation) {
    std::string members;
    // The note holds non-ASCII text and an escaped NUL, so escaping must survive the round trip.
    if (withAnnotations) members = fmt::format(R"("soak.example.com/call":"{}","note":"é \u0000 ☃")", id);
    if (skipAnnotation) {
      if (!members.empty()) members += ",";
      members += fmt::format(R"({}:"set by someone")", quoted(::calvane::soak::skipAnnotation()));
    }
    // The annotations object, with a leading comma, goes right after labels inside metadata.
    annotations = fmt::format(R"(,"annotations":{{{}}})", members);
  }
  std::string spec;
  if (kind.kind == "Pod") {
    spec =
        R"(,"spec":{"containers":[{"name":"app","image":"registry.example.com/app:1.2.3","ports":[{"containerPort":8080}]}]})";
  } else if (kind.kind == "ConfigMap") {
    // The 512-character value makes each ConfigMap noticeably larger.
    spec = fmt::format(R"(,"data":{{"call":"{}","big":"{}"}})", id, std::string(512, 'x'));
  } else {
    spec = fmt::format(R"(,"spec":{{"replicas":3,"ratio":0.25,"flags":[true,false,null],"call":{}}})", id);
  }
  // restoredLabel adds "restored":"yes" inside labels, after soak-call.
  return fmt::format(
      R"({{"apiVersion":{},"kind":{},"metadata":{{"name":"soak-{}","namespace":"apps","uid":"u-{}","labels":{{"soak-call":"{}"{}}}{}}}{}}})",
      quoted(kind.apiVersion), quoted(kind.kind), id, id, id, restoredLabel ? R"(,"restored":"yes")" : "", annotations,
      spec);
}

// If either text fails to parse the result is false, even when both texts are identical.
bool SameJSON(std::string_view a, std::string_view b) {
  Result<json::Value> x = json::Parse(a);
  Result<json::Value> y = json::Parse(b);
  return x && y && sameValue(*x, *y);
}

// Returns an empty string when the item is not a JSON object or re-encoding fails.
std::string WithSkipAnnotation(std::string_view item) {
  Result<json::Value> parsed = json::Parse(item);
  if (!parsed || !parsed->IsObject()) return {};
  json::Value& metadata = parsed->AsObject()["metadata"];
  // Replaces a missing or non-object metadata, and likewise annotations, with an empty object, so
  // the key can always be set.
  if (!metadata.IsObject()) metadata = json::Object();
  json::Value& annotations = metadata.AsObject()["annotations"];
  if (!annotations.IsObject()) annotations = json::Object();
  annotations.AsObject().Set(skipAnnotation(), "");
  Result<std::string> text = json::Encode(*parsed);
  return text ? *text : std::string();
}

std::string_view CauseName(Cause cause) {
  switch (cause) {
    case Cause::kInternalError:
      return "500 InternalError";
    case Cause::kForbidden:
      return "403 Forbidden";
    case Cause::kTooManyRequests:
      return "429 after every retry";
    case Cause::kTransport:
      return "dropped, cut or late answer";
    case Cause::kUnauthorized:
      return "401 while the token rotated";
    case Cause::kUntranslatable:
      return "kind not resolved before discovery completed";
    case Cause::kUnservedKind:
      return "kind the server does not serve";
    case Cause::kUnknown:
      return "unexplained";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

Cause Classify(std::string_view message, const std::string& configMapUrl, bool execute) {
  if (execute) {
    if (!message.starts_with(kExecuteWrap)) return Cause::kUnknown;
    message.remove_prefix(kExecuteWrap.size());
    // This cause exists only for execute; other wrapped texts fall through to the shared checks
    // below.
    if (message.starts_with("Could not translate item kind ") && message.ends_with(" to CRD name")) {
      return Cause::kUntranslatable;
    }
  }
  const std::size_t pathStart = configMapUrl.find("/api/");
  const std::string path = pathStart == std::string::npos ? configMapUrl : configMapUrl.substr(pathStart);
  if (message == fmt::format("Internal error occurred: injected fault on {}", path)) return Cause::kInternalError;
  if (message ==
      fmt::format(R"(forbidden: User "system:serviceaccount:calvane:calvane-test" cannot get path "{}")", path)) {
    return Cause::kForbidden;
  }
  if (message == fmt::format("injected fault: 429 TooManyRequests on {}", path)) return Cause::kTooManyRequests;
  if (message == "Unauthorized") return Cause::kUnauthorized;
  // A transport failure is a failed GET of the full URL, whatever reason follows the colon.
  if (message.starts_with(fmt::format("Get \"{}\": ", configMapUrl)) && message.size() > configMapUrl.size() + 7) {
    return Cause::kTransport;
  }
  return Cause::kUnknown;
}

}  // namespace calvane::soak
