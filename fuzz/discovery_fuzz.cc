// Discovery: any answers to /api, /apis and the group versions they name give
// a table or an error, and every resource that a served group version lists
// (subresources apart) resolves, under its own version and under none.
// Input: the answers in the order they are asked for, separated by a line
// "--"; each is "<three digits> <body>" (a 200 when the digits are missing).
// Requests beyond the answers given are answered 404. The first two answers
// are those of /api and /apis, the rest those of the group versions in the
// order discovery lists them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "src/kube/api_client.h"
#include "src/kube/discovery.h"

namespace calvane::fuzz {
namespace {

// Answers GET requests from a script, as the real client decodes answers.
// "/api" takes the first answer and "/apis" the second, whichever is asked
// first (they are read side by side); the group versions' lists are read one
// at a time and take the rest in order.
class Script {
 public:
  explicit Script(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}

  Result<json::Value> Get(std::string_view path) {
    std::lock_guard lock(mu_);
    Check(++requests_ <= kMaxRequests, "discovery asks without end");
    Answer answer{404, R"({"kind":"Status","code":404,"reason":"NotFound"})"};
    std::size_t index = path == "/api" ? 0 : path == "/apis" ? 1 : next_++;
    if (index < answers_.size()) answer = ParseAnswer(answers_[index]);
    Result<json::Value> document = kube::DecodeAnswer("GET", path, answer.status, answer.body);
    // Kept as text: copying a value recurses once per nesting level.
    if (document && document->IsObject()) served_.emplace_back(path, answer.body);
    return document;
  }

  // The bodies of answers that decoded to objects, by path.
  const std::vector<std::pair<std::string, std::string_view>>& served() const { return served_; }

 private:
  static constexpr int kMaxRequests = 100000;
  std::mutex mu_;
  std::vector<std::string_view> answers_;
  std::size_t next_ = 2;
  int requests_ = 0;
  std::vector<std::pair<std::string, std::string_view>> served_;
};

const std::string* text(const json::Object& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  return v == nullptr ? nullptr : v->GetString();
}

// Every listed resource of a group version answer resolves.
void checkServed(const kube::DiscoveryTable& table, std::string_view path, const json::Object& list, bool groupsUnique,
                 std::string_view input) {
  std::string_view group;
  std::string_view version;
  if (path.starts_with("/api/")) {
    version = path.substr(5);
  } else if (path.starts_with("/apis/")) {
    std::string_view rest = path.substr(6);
    std::size_t slash = rest.find('/');
    // A group or version with a slash of its own makes the path ambiguous.
    if (slash == std::string_view::npos || rest.find('/', slash + 1) != std::string_view::npos) return;
    group = rest.substr(0, slash);
    version = rest.substr(slash + 1);
  } else {
    return;
  }
  const json::Value* resources = list.Find("resources");
  if (resources == nullptr || !resources->IsArray()) return;
  for (const json::Value& r : resources->AsArray()) {
    const json::Object* o = r.GetObject();
    const std::string* name = o != nullptr ? text(*o, "name") : nullptr;
    const std::string* kind = o != nullptr ? text(*o, "kind") : nullptr;
    if (name == nullptr || kind == nullptr || name->empty() || kind->empty()) continue;
    if (name->find('/') != std::string::npos) continue;
    Result<kube::RESTMapping> exact = table.Resolve(group, *kind, version);
    Check(exact.has_value(), "a listed resource does not resolve", input);
    Check(exact->group == group && exact->version == version && exact->kind == *kind, "resolved to something else",
          input);
    Check(!exact->resource.empty() && exact->resource.find('/') == std::string::npos, "not a resource name", input);
    // A group listed twice keeps the versions of its last entry.
    if (!groupsUnique) continue;
    Result<kube::RESTMapping> preferred = table.Resolve(group, *kind, "");
    Check(preferred.has_value(), "a listed resource does not resolve without a version", input);
    Check(preferred->group == group && preferred->kind == *kind, "resolved to another kind", input);
  }
}

void fetch(std::string_view input) {
  Script script(Split(input, "\n--\n", 64));
  kube::DiscoveryGet get = [&script](std::string_view path, std::chrono::milliseconds) { return script.Get(path); };
  Result<kube::DiscoveryTable> table = kube::FetchDiscovery(get, kube::DiscoveryLimits{.parallelism = 1});
  if (!table) {
    Check(!table.error().Text().empty(), "an error without text", input);
    return;
  }
  bool groupsUnique = true;
  std::set<std::string_view> groups;
  std::vector<std::pair<std::string_view, json::Value>> served;
  for (const auto& [path, body] : script.served()) served.emplace_back(path, json::Parse(body).value());
  for (const auto& [path, document] : served) {
    const json::Value* entries = path == "/apis" ? document.AsObject().Find("groups") : nullptr;
    if (entries == nullptr || !entries->IsArray()) continue;
    for (const json::Value& entry : entries->AsArray()) {
      const std::string* name = entry.IsObject() ? text(entry.AsObject(), "name") : nullptr;
      if (name != nullptr && !groups.insert(*name).second) groupsUnique = false;
    }
  }
  for (const auto& [path, document] : served) {
    checkServed(*table, path, document.AsObject(), groupsUnique, input);
  }
  Result<kube::RESTMapping> none = table->Resolve("no.such.group", "NoSuchKind", "v1");
  Check(!none.has_value() && !none.error().Text().empty(), "an unknown kind resolves", input);
}

}  // namespace
}  // namespace calvane::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  calvane::fuzz::fetch(calvane::fuzz::AsText(data, size));
  return 0;
}
