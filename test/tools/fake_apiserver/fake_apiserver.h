// A stand-in Kubernetes API server for tests, tools and benchmarks: real HTTPS
// with its own CA, bearer tokens, discovery documents, ConfigMap get and create
// with real Status bodies, request counting and fault injection.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/error.h"

namespace calvane::testing {

// One resource kind that discovery announces.
struct FakeResource {
  std::string group{};  // empty for the core group
  std::string version{};
  std::string kind{};
  std::string plural{};
  bool namespaced = true;
};

// What to do to the next requests on a path.
struct Fault {
  int status = 0;                      // answer with this HTTP status and a Status body
  std::string reason{};                // its reason ("InternalError", ...)
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool dropConnection = false;         // close the connection without answering
  // For clients' handling of broken answers: when set, sent as is (with
  // `status`, 200 if that is 0) instead of the normal answer or a Status.
  std::optional<std::string> body{};
  // Announces the whole answer's length but closes the connection halfway
  // through its body.
  bool truncateBody = false;
  // With `truncateBody`: the cut is a clean TLS close (close_notify), as from
  // a server that shuts its side down in mid-answer, not a bare TCP close.
  bool closeNotify = false;
  // Header lines added to the answer ("Retry-After", "Location", ...).
  std::vector<std::pair<std::string, std::string>> headers{};
  // Instead of the normal answer, a body of this many bytes made as it is
  // sent, so that huge answers cost the server nothing; kEndless never ends.
  // Sent chunked when `chunked` is set, else with its Content-Length.
  std::uint64_t streamBytes = 0;
  bool chunked = false;
  // Sends the head and the first bytes of the body, then says nothing more
  // until the client gives up or the server stops.
  bool stallBody = false;
  // Closes the connection right after a normal answer that promised to keep
  // it open, as servers do with connections they find idle.
  bool closeAfterAnswer = false;

  static constexpr std::uint64_t kEndless = ~std::uint64_t{0};
};

// A request the stand-in's authorizer refuses: matching requests get 403
// Forbidden, and SelfSubjectAccessReviews that ask about them are answered
// "not allowed". Everything else is allowed.
struct AccessRule {
  std::string verb{};        // "get", "list", "create", "delete", ...; empty: any
  std::string resource{};    // "configmaps"; empty: any resource
  std::string namespace_{};  // empty: any namespace
  // A non-resource URL instead of a resource ("/apis", "/version"); a
  // trailing "*" matches every path that starts with what comes before it.
  std::string path{};
};

// Serves on 127.0.0.1 at a random port until destroyed. Safe for concurrent use.
class FakeApiServer {
 public:
  struct Options {
    std::string token = "calvane-test-token";
    // Also accepted when set: HTTP basic authentication with this user
    // name and password.
    std::optional<std::pair<std::string, std::string>> basicAuth;
    // Discovery contents; empty means the built-in set (core, apps, batch,
    // a group served under two versions, and a few custom resources).
    std::vector<FakeResource> resources;
    // How often a watch that asked for bookmarks gets one. Real servers send
    // them about once a minute.
    std::chrono::milliseconds bookmarkInterval{60'000};
  };

  static Result<std::unique_ptr<FakeApiServer>> Start(Options options);
  static Result<std::unique_ptr<FakeApiServer>> Start() { return Start(Options{}); }
  virtual ~FakeApiServer() = default;

  virtual std::string URL() const = 0;    // https://127.0.0.1:<port>
  virtual std::string CAPem() const = 0;  // PEM of the CA that signed the serving certificate
  virtual std::string Token() const = 0;
  // From now on only `token` is accepted, as when a service account's token
  // rotates; kubeconfigs written later carry it.
  virtual void SetToken(std::string token) = 0;
  // Writes a kubeconfig that reaches this server with its token; returns its path.
  virtual std::string WriteKubeconfig(const std::string& dir) const = 0;

  virtual void PutConfigMap(const std::string& ns, const std::string& name,
                            std::map<std::string, std::string> data) = 0;
  virtual void DeleteConfigMap(const std::string& ns, const std::string& name) = 0;
  virtual std::optional<std::map<std::string, std::string>> ConfigMapData(const std::string& ns,
                                                                          const std::string& name) const = 0;
  // The stored object as the server would answer a GET, or nullopt.
  virtual std::optional<std::string> ConfigMapJSON(const std::string& ns, const std::string& name) const = 0;

  // ConfigMap watches (`?watch=1`, with `fieldSelector=metadata.name=...`,
  // `resourceVersion`, `allowWatchBookmarks`, `timeoutSeconds`) stream
  // every change after their version, one JSON event a line.
  // Ends every open watch abruptly, without the end of its body.
  virtual void DropWatches() = 0;
  // While set, open and new watches send nothing at all, as over a
  // connection that hangs; clearing it lets them go on.
  virtual void SetWatchesSilent(bool silent) = 0;
  // Forgets the changes so far: a watch from an earlier version then gets
  // an ERROR event with a 410 Expired Status, as from a real server.
  virtual void CompactHistory() = 0;

  // Requests seen whose path (without query) equals `path`; "" counts all.
  virtual int RequestCount(const std::string& path = "") const = 0;
  // Applies `fault` to the next `times` requests whose path equals `path`.
  // Faults queue up per path: a second injection takes effect after the first
  // is used up. The reason is sent as given, an empty one left out.
  virtual void InjectFault(const std::string& path, Fault fault, int times = 1) = 0;

  // Refuses what `rule` matches from now on, until ClearDenials.
  virtual void Deny(AccessRule rule) = 0;
  virtual void ClearDenials() = 0;
};

}  // namespace calvane::testing
