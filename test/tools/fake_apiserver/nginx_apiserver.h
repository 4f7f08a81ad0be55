// Debian's nginx as a fast, read-only stand-in API server for benchmarks: the
// same discovery documents and ConfigMaps as static JSON over TLS, behind the
// same bearer-token check, so that a benchmark measures the client and not
// the server.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::testing {

struct StaticConfigMap {
  std::string ns;
  std::string name;
  std::map<std::string, std::string> data;
};

// Runs nginx as a child process with a private prefix, configuration and
// certificates in a temporary directory, listening on 127.0.0.1 at a port the
// kernel picked. Serves GET of the discovery paths, of /version and of the
// given ConfigMaps and their namespace lists; a missing ConfigMap gets a
// NotFound Status, a wrong token 401, anything else 404. No writes, no
// counting, no faults. Immutable after Start; safe for concurrent use.
//
// The master process gets SIGTERM if the thread that started it exits, so that
// a crashed test leaves no server behind: start it from a thread that outlives
// the server.
class NginxApiServer {
 public:
  struct Options {
    std::string token = "calvane-test-token";  // letters, digits and "-._~+/=" only
    std::vector<FakeResource> resources;       // empty: the built-in set
    std::vector<StaticConfigMap> configmaps;
    std::string nginx = "/usr/sbin/nginx";
    int workers = 1;  // worker processes beside the master
  };

  // Fails when nginx is missing, refuses the configuration, or does not answer
  // within ten seconds; the error then holds nginx's own messages.
  static Result<std::unique_ptr<NginxApiServer>> Start(Options options);
  // Stops nginx (SIGTERM, SIGKILL after five seconds), reaps it and removes
  // its directory.
  ~NginxApiServer();
  NginxApiServer(const NginxApiServer&) = delete;
  NginxApiServer& operator=(const NginxApiServer&) = delete;

  std::string URL() const { return url_; }
  std::string CAPem() const { return caPem_; }
  std::string Token() const { return token_; }
  // As FakeApiServer::WriteKubeconfig: <dir>/kubeconfig, or "" on failure.
  std::string WriteKubeconfig(const std::string& dir) const;

 private:
  NginxApiServer(std::string dir, pid_t pid, std::string url, std::string caPem, std::string token)
      : dir_(std::move(dir)), pid_(pid), url_(std::move(url)), caPem_(std::move(caPem)), token_(std::move(token)) {}

  const std::string dir_;
  const pid_t pid_;
  const std::string url_;
  const std::string caPem_;
  const std::string token_;
};

}  // namespace calvane::testing
