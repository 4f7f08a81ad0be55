/*
 * Serves a fake Kubernetes API over HTTPS: FakeApiServer::Start makes test certificates, then
 * Listen starts the HTTPS server and builds the discovery documents for its port. Each request
 * then goes through handle on a connection thread. Under mu_, handle takes a snapshot of the
 * token, denials and documents, counts the request and consumes one queued fault. It then checks,
 * in order, the fault, authentication, denial rules and the access review path. Anything left goes
 * to route, which serves discovery documents and ConfigMaps from configmaps_. Watches end up in
 * streamWatch, which runs on the connection thread and waits on the store for batches of changes.
 */
#include "test/tools/fake_apiserver/fake_apiserver.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>

#include "src/base/base64.h"
#include "src/json/json.h"
#include "test/tools/fake_apiserver/access_rules.h"
#include "test/tools/fake_apiserver/api_status.h"
#include "test/tools/fake_apiserver/configmap_store.h"
#include "test/tools/fake_apiserver/discovery.h"
#include "test/tools/fake_apiserver/https_server.h"
#include "test/tools/fake_apiserver/kubeconfig_file.h"

namespace calvane::testing {
namespace {

constexpr std::string_view kNamespacesPrefix = "/api/v1/namespaces/";
constexpr std::string_view kConfigMaps = "configmaps";

using Documents = std::map<std::string, std::string, std::less<>>;

HttpResponse answer(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse dropped() {
  HttpResponse r;
  r.dropConnection = true;
  return r;
}

HttpResponse answer(ApiAnswer a) { return answer(a.status, std::move(a.body)); }

HttpResponse pathNotFound() {
  return answer(404, StatusBody(404, "NotFound", "the server could not find the requested resource", StatusDetails{}));
}

HttpResponse methodNotAllowed() {
  return answer(405,
                StatusBody(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
}

// For "Forbidden" the method is lowercased into the verb, so a GET on /apis reads 'cannot get path
// "/apis"'. Any other reason gets a generic message naming status, reason and path.
std::string faultMessage(const HttpRequest& request, const Fault& fault) {
  if (fault.reason == "Forbidden") {
    std::string verb = request.method;
    std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::tolower(c); });
    return fmt::format(R"(forbidden: User "system:serviceaccount:calvane:calvane-test" cannot {} path "{}")", verb,
                       request.path);
  }
  if (fault.reason == "InternalError")
    return fmt::format("Internal error occurred: injected fault on {}", request.path);
  return fmt::format("injected fault: {} {} on {}", fault.status, fault.reason, request.path);
}

// The uid ends in 12 hex digits taken from the low 48 bits of the name's hash. The same name
// therefore always gets the same uid within a run.
std::string namespaceObject(std::string_view name) {
  const std::size_t hash = std::hash<std::string_view>{}(name);
  json::Object metadata;
  metadata.Set("name", name);
  metadata.Set("uid", fmt::format("00000000-0000-4000-8000-{:012x}", hash & 0xffffffffffffULL));
  metadata.Set("resourceVersion", "1");
  metadata.Set("creationTimestamp", "2021-01-13T13:20:00Z");
  json::Object spec;
  spec.Set("finalizers", json::Array{json::Value("kubernetes")});
  json::Object status;
  status.Set("phase", "Active");
  json::Object object;
  object.Set("kind", "Namespace");
  object.Set("apiVersion", "v1");
  object.Set("metadata", std::move(metadata));
  object.Set("spec", std::move(spec));
  object.Set("status", std::move(status));
  Result<std::string> text = json::Encode(object);
  return text ? std::move(*text) : std::string("{}");
}

// Both schemes are matched case-insensitively on the first 7 characters of the header. A header
// shorter than 7 characters is refused outright.
bool authorized(const HttpRequest& request, const std::string& token,
                const std::optional<std::pair<std::string, std::string>>& basicAuth) {
  const std::string* header = request.Header("authorization");
  if (header == nullptr || header->size() < 7) return false;
  std::string scheme = header->substr(0, 7);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  // Everything after "bearer " must equal the token exactly, with no trimming.
  if (scheme == "bearer ") return std::string_view(*header).substr(7) == token;
  // "basic " is six characters, so it is matched as a prefix of the seven-character scheme. The
  // rest must decode to exactly "user:password".
  if (scheme.starts_with("basic ") && basicAuth) {
    std::optional<std::string> pair = Base64Decode(std::string_view(*header).substr(6));
    return pair && *pair == basicAuth->first + ":" + basicAuth->second;
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query's parameters, percent-decoded ("+" as a blank); the last of a
// repeated name wins.
std::map<std::string, std::string, std::less<>> parseQuery(std::string_view query) {
  auto decode = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string, std::less<>> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Empty pieces such as those in "a=1&&b=2" are skipped. A name without "=" maps to an empty
    // value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    params[decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return params;
}

std::string_view param(const std::map<std::string, std::string, std::less<>>& params, std::string_view name) {
  auto it = params.find(name);
  return it == params.end() ? std::string_view() : std::string_view(it->second);
}

// Digits only, and not too many for 64 bits.
std::optional<std::uint64_t> parseCount(std::string_view text) {
  // At most 18 digits, so the largest accepted value is below 10^18 and n * 10 + digit cannot
  // overflow 64 bits.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::string watchLine(std::string_view type, std::string_view object) {
  return fmt::format(R"({{"type":"{}","object":{}}})", type, object) + "\n";
}

// A request without a Content-Type is accepted. Otherwise any type containing "json" passes.
bool acceptsBody(const HttpRequest& request) {
  const std::string* type = request.Header("content-type");
  return type == nullptr || type->find("json") != std::string::npos;
}

// Safe for concurrent use; requests run on the server's connection threads.
class FakeApiServerImpl final : public FakeApiServer {
 public:
  FakeApiServerImpl(Options options, TestCertificates certificates)
      : options_(std::move(options)), certificates_(std::move(certificates)), token_(options_.token) {}

  // The HTTPS server goes first: its threads call into the members below.
  // Watches wait on the store, not on their connection: wake them first.
  ~FakeApiServerImpl() override {
    // Stopping the watches first releases connection threads blocked in streamWatch. Without this,
    // the HTTPS server's shutdown could wait on them.
    configmaps_.StopWatches();
    server_.reset();
  }

  Result<> Listen() {
    Result<std::unique_ptr<HttpsServer>> server =
        HttpsServer::Start(certificates_, [this](const HttpRequest& r) { return handle(r); });
    if (!server) return std::unexpected(server.error());
    // The catalog comes from options_.resources when any are given, else the built-in one.
    const ApiCatalog catalog = options_.resources.empty() ? BuiltInCatalog() : CatalogOf(options_.resources);
    // The documents embed the server's address, so they can only be built once the port is known.
    // Until documents_ is set, route has no documents to serve.
    std::map<std::string, std::string> docs =
        DiscoveryDocuments(catalog, fmt::format("127.0.0.1:{}", (*server)->Port()));
    {
      std::lock_guard lock(mu_);
      documents_ = std::make_shared<const Documents>(docs.begin(), docs.end());
    }
    url_ = fmt::format("https://127.0.0.1:{}", (*server)->Port());
    server_ = std::move(*server);
    return Ok();
  }

  std::string URL() const override { return url_; }
  std::string CAPem() const override { return certificates_.caPem; }
  std::string Token() const override {
    std::lock_guard lock(mu_);
    return token_;
  }
  void SetToken(std::string token) override {
    std::lock_guard lock(mu_);
    token_ = std::move(token);
  }

  std::string WriteKubeconfig(const std::string& dir) const override {
    Result<std::string> path = WriteKubeconfigFile(dir, url_, certificates_.caPem, Token());
    return path ? *path : std::string();
  }

  void PutConfigMap(const std::string& ns, const std::string& name, std::map<std::string, std::string> data) override {
    configmaps_.Put(ns, name, std::move(data));
  }
  void DeleteConfigMap(const std::string& ns, const std::string& name) override { configmaps_.Remove(ns, name); }
  std::optional<std::map<std::string, std::string>> ConfigMapData(const std::string& ns,
                                                                  const std::string& name) const override {
    return configmaps_.Data(ns, name);
  }
  std::optional<std::string> ConfigMapJSON(const std::string& ns, const std::string& name) const override {
    return configmaps_.Object(ns, name);
  }

  void DropWatches() override { configmaps_.DropWatches(); }
  void SetWatchesSilent(bool silent) override { configmaps_.SetWatchesSilent(silent); }
  void CompactHistory() override { configmaps_.Compact(); }

  int RequestCount(const std::string& path) const override {
    std::lock_guard lock(mu_);
    if (path.empty()) return totalRequests_;
    auto it = requestCounts_.find(path);
    return it == requestCounts_.end() ? 0 : it->second;
  }

  void InjectFault(const std::string& path, Fault fault, int times) override {
    // A non-positive count queues nothing.
    if (times <= 0) return;
    std::lock_guard lock(mu_);
    // Faults for a path are used front to back. For example, times = 2 answers the next two
    // requests with this fault before a later injection for the same path takes effect.
    faults_[path].push_back(PendingFault{std::move(fault), times});
  }

  void Deny(AccessRule rule) override {
    std::lock_guard lock(mu_);
    denied_.push_back(std::move(rule));
  }
  void ClearDenials() override {
    std::lock_guard lock(mu_);
    denied_.clear();
  }

 private:
  struct PendingFault {
    Fault fault;
    int remaining;
  };

  HttpResponse handle(const HttpRequest& request) {
    std::optional<Fault> fault;
    std::shared_ptr<const Documents> documents;
    std::string token;
    std::vector<AccessRule> denied;
    {
      std::lock_guard lock(mu_);
      token = token_;
      denied = denied_;
      // Every request is counted, including those that then get a fault, a 401 or a 403.
      ++totalRequests_;
      ++requestCounts_[request.path];
      documents = documents_;
      if (auto it = faults_.find(request.path); it != faults_.end()) {
        // Each request on a faulted path uses one application of the front fault. The entry is
        // erased once its deque is empty, so find fails again for that path.
        PendingFault& next = it->second.front();
        fault = next.fault;
        if (--next.remaining == 0) it->second.pop_front();
        if (it->second.empty()) faults_.erase(it);
      }
    }
    HttpResponse response;
    // An injected fault wins over authentication, so even a request with a wrong token gets the
    // fault.
    if (fault && fault->dropConnection) {
      response = dropped();
    } else if (fault && fault->body) {
      response = answer(fault->status > 0 ? fault->status : 200, *fault->body);
    } else if (fault && fault->status > 0) {
      response = answer(fault->status, StatusBody(fault->status, fault->reason, faultMessage(request, *fault)));
    } else if (!authorized(request, token, options_.basicAuth)) {
      response = answer(401, StatusBody(401, "Unauthorized", "Unauthorized"));
    } else if (RequestAttributes attributes = AttributesOf(request); Refused(attributes, denied)) {
      response = answer(ForbiddenAnswer(attributes));
    } else if (request.path == kAccessReviewPath) {
      response = request.method == "POST" ? answer(AnswerAccessReview(request.body, denied)) : methodNotAllowed();
    } else {
      response = route(request, documents.get());
    }
    // These settings also apply when the answer is a normal one, so a fault with only a delay or
    // headers changes how the real answer is sent.
    if (fault) {
      response.delay = fault->delay;
      response.truncateBody = fault->truncateBody;
      response.closeNotify = fault->closeNotify;
      for (const auto& header : fault->headers) response.headers.push_back(header);
      response.streamBytes = fault->streamBytes;
      response.chunked = fault->chunked;
      response.stallBody = fault->stallBody;
      response.closeAfter = fault->closeAfterAnswer;
    }
    return response;
  }

  HttpResponse route(const HttpRequest& request, const Documents* documents) {
    const bool read = request.method == "GET" || request.method == "HEAD";
    if (documents != nullptr) {
      // Discovery paths answer only GET and HEAD; any other method on them gets 405.
      if (auto doc = documents->find(request.path); doc != documents->end()) {
        return read ? answer(200, doc->second) : methodNotAllowed();
      }
    }
    // The cluster-wide list is passed an empty namespace.
    if (request.path == "/api/v1/configmaps") return read ? answer(configmaps_.List("")) : methodNotAllowed();

    // /api/v1/namespaces/<ns>/configmaps[/<name>]
    std::string_view rest = request.path;
    if (!rest.starts_with(kNamespacesPrefix)) return pathNotFound();
    rest.remove_prefix(kNamespacesPrefix.size());
    const std::size_t slash = rest.find('/');
    // A path with a namespace but nothing after it, such as "/api/v1/namespaces/default", gets a
    // Namespace object for any name.
    if (slash == std::string_view::npos && !rest.empty()) {
      // Every namespace exists: clients look theirs up to explain a NotFound.
      return read ? answer(200, namespaceObject(rest)) : methodNotAllowed();
    }
    // An empty namespace, as in "/api/v1/namespaces//configmaps", ends here with 404.
    if (slash == 0 || slash == std::string_view::npos) return pathNotFound();
    const std::string_view ns = rest.substr(0, slash);
    rest.remove_prefix(slash + 1);
    // This is a prefix test, so "configmapsx" passes it. It is then rejected below because "x"
    // does not start with "/".
    if (!rest.starts_with(kConfigMaps)) return pathNotFound();
    rest.remove_prefix(kConfigMaps.size());
    if (rest.empty()) {
      if (read) return listOrWatch(request, ns);
      if (request.method != "POST") return methodNotAllowed();
      if (!acceptsBody(request)) {
        return answer(415, StatusBody(415, "UnsupportedMediaType",
                                      fmt::format("the body of the request was in an unknown format - accepted "
                                                  "media types include: application/json")));
      }
      return answer(configmaps_.Create(ns, request.body));
    }
    // After "configmaps" only "/<name>" with a non-empty name and no further slash is accepted.
    // For example, "/a" gives name "a", while "/", "/a/b" and "/a/" get 404.
    if (rest.front() != '/' || rest.size() == 1 || rest.find('/', 1) != std::string_view::npos) {
      return pathNotFound();
    }
    const std::string_view name = rest.substr(1);
    if (read) return answer(configmaps_.Get(ns, name));
    if (request.method == "DELETE") return answer(configmaps_.Delete(ns, name));
    return methodNotAllowed();
  }

  // A list or a watch of the namespace's ConfigMaps, all or the one a
  // `metadata.name=` field selector names.
  HttpResponse listOrWatch(const HttpRequest& request, std::string_view ns) {
    const auto params = parseQuery(request.query);
    std::string name;
    if (std::string_view selector = param(params, "fieldSelector"); !selector.empty()) {
      constexpr std::string_view kByName = "metadata.name=";
      // Only a single metadata.name term is understood. For example, "metadata.name=a,b" or
      // "metadata.namespace=x" gets 400.
      if (!selector.starts_with(kByName) || selector.find(',') != std::string_view::npos) {
        return answer(400, StatusBody(400, "BadRequest",
                                      fmt::format(R"(unable to parse requested fields selector "{}")", selector)));
      }
      name = selector.substr(kByName.size());
    }
    const std::string_view watch = param(params, "watch");
    // A missing watch parameter or any value other than "1" or "true" means a plain list, filtered
    // by name when a selector gave one.
    if (watch != "1" && watch != "true") return answer(configmaps_.List(ns, name));

    const std::string_view versionText = param(params, "resourceVersion");
    std::optional<std::uint64_t> version;
    // An empty or "0" resourceVersion leaves version unset. streamWatch then sends the current
    // objects first.
    if (!versionText.empty() && versionText != "0") {
      version = parseCount(versionText);
      if (!version) {
        return answer(400, StatusBody(400, "BadRequest", fmt::format(R"(invalid resource version "{}")", versionText)));
      }
    }
    std::chrono::milliseconds timeout = std::chrono::minutes(30);
    // A missing, zero or unparsable timeoutSeconds keeps the 30-minute default. Larger values are
    // capped at an hour, so 7200 becomes 3600 seconds.
    if (std::optional<std::uint64_t> seconds = parseCount(param(params, "timeoutSeconds")); seconds && *seconds > 0) {
      timeout = std::chrono::seconds(std::min<std::uint64_t>(*seconds, 3600));
    }
    const bool bookmarks = param(params, "allowWatchBookmarks") == "true";
    HttpResponse response = answer(200, "");
    // The body is produced later on the connection thread. The namespace is therefore copied into
    // a string, because the string_view points into the request.
    response.produceBody = [this, ns = std::string(ns), name, version, timeout,
                            bookmarks](const std::function<bool(std::string_view)>& write) {
      return streamWatch(ns, name, version, timeout, bookmarks, write);
    };
    return response;
  }

  // Runs on the connection's thread until the watch ends: true when it ends
  // properly (its time is up, or after a 410), false to drop it.
  bool streamWatch(const std::string& ns, const std::string& name, std::optional<std::uint64_t> version,
                   std::chrono::milliseconds timeout, bool bookmarks,
                   const std::function<bool(std::string_view)>& write) {
    using Clock = ConfigMapStore::Clock;
    // The generation is read once at the start and passed to every ChangesAfter call. The store's
    // outcome for it decides when the watch counts as dropped.
    const std::uint64_t generation = configmaps_.WatchGeneration();
    std::uint64_t since = 0;
    if (version) {
      since = *version;
    } else {
      // Without a version, the watch first replays the matching objects as they are now and then
      // follows changes after the store's current version.
      auto [current, existing] = configmaps_.WatchStart(ns, name);
      for (const WatchEvent& event : existing) {
        if (!write(watchLine(event.type, event.object))) return false;
      }
      since = current;
    }
    const Clock::time_point end = Clock::now() + timeout;
    Clock::time_point nextBookmark = Clock::now() + options_.bookmarkInterval;
    for (;;) {
      // With bookmarks, the wait ends at the next bookmark time or at the deadline, whichever
      // comes first. This lets a quiet watch still send its bookmark on time.
      WatchBatch batch = configmaps_.ChangesAfter(since, generation, bookmarks ? std::min(end, nextBookmark) : end);
      switch (batch.outcome) {
        case WatchBatch::kStopped:
        case WatchBatch::kDropped:
          return false;
        case WatchBatch::kGone:
          (void)write(watchLine(
              "ERROR", StatusBody(410, "Expired",
                                  fmt::format("too old resource version: {} ({})", since, batch.resourceVersion))));
          return true;
        case WatchBatch::kChanges:
          break;
      }
      for (const WatchEvent& event : batch.events) {
        // The store's batch covers all namespaces, so events of other namespaces and other names
        // are skipped here.
        if (event.ns != ns || (!name.empty() && event.name != name)) continue;
        if (!write(watchLine(event.type, event.object))) return false;
      }
      // The watch advances even when every event in the batch was filtered out, so those events
      // are not fetched again.
      since = batch.resourceVersion;
      const Clock::time_point now = Clock::now();
      // With a 60 s interval, a batch ending 61 s in sends a bookmark at that version, and the
      // next one is due 60 s after that moment, not at 120 s.
      if (bookmarks && now >= nextBookmark) {
        const std::string bookmark = fmt::format(
            R"({{"kind":"ConfigMap","apiVersion":"v1","metadata":{{"resourceVersion":"{}","creationTimestamp":null}}}})",
            since);
        if (!write(watchLine("BOOKMARK", bookmark))) return false;
        nextBookmark = now + options_.bookmarkInterval;
      }
      if (now >= end) return true;
    }
  }

  const Options options_;
  const TestCertificates certificates_;
  std::string url_;  // set before Start returns, then read-only
  ConfigMapStore configmaps_;

  mutable std::mutex mu_;
  std::shared_ptr<const Documents> documents_;              // guarded by mu_
  std::string token_;                                       // guarded by mu_
  int totalRequests_ = 0;                                   // guarded by mu_
  std::map<std::string, int> requestCounts_;                // guarded by mu_
  std::map<std::string, std::deque<PendingFault>> faults_;  // guarded by mu_
  std::vector<AccessRule> denied_;                          // guarded by mu_

  std::unique_ptr<HttpsServer> server_;  // last member set, first one stopped
};

}  // namespace

// The certificates must exist before Listen, since the HTTPS server serves with them. A failure at
// either step is wrapped with the step that failed.
Result<std::unique_ptr<FakeApiServer>> FakeApiServer::Start(Options options) {
  Result<TestCertificates> certificates = NewTestCertificates();
  if (!certificates) return std::unexpected(Error::Wrap(certificates.error(), "making the test certificates"));
  auto server = std::make_unique<FakeApiServerImpl>(std::move(options), std::move(*certificates));
  if (Result<> listening = server->Listen(); !listening) {
    return std::unexpected(Error::Wrap(listening.error(), "starting the stand-in API server"));
  }
  return std::unique_ptr<FakeApiServer>(std::move(server));
}

}  // namespace calvane::testing
