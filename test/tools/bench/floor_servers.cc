/*
 * Builds the two servers a plug-in call is compared against and runs either one as a process of
 * its own. `FloorServer::Start` picks the service by `FloorKind`, makes a private temporary
 * directory for the Unix socket, and starts a gRPC server tuned like the plug-in's. The destructor
 * stops the server and then removes the directory. `RunFloorProcess` blocks the stop signals,
 * starts a server, prints the handshake line on stdout and waits for a signal or for its lifetime
 * to pass; returning from it destroys the server and cleans up.
 */
#include "test/tools/bench/floor_servers.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "BackupItemAction.grpc.pb.h"
#include "src/kube/client_config.h"
#include "src/kube/client_options.h"
#include "src/kube/http_client.h"
#include "src/kube/server_url.h"
#include "src/transport/serve.h"
#include "test/tools/bench/bench_item.h"

namespace calvane::bench {
namespace {

// Copies the request's item into the response and does nothing else, so a call costs only gRPC and
// the socket.
class EchoService final : public generated::BackupItemAction::Service {
  grpc::Status Execute(grpc::ServerContext*, const generated::ExecuteRequest* request,
                       generated::ExecuteResponse* response) override {
    response->set_item(request->item());
    return grpc::Status::OK;
  }
};

// Everything a GET needs is made once; a call is the GET alone.
class GetPerCallService final : public generated::BackupItemAction::Service {
 public:
  // Loads the client configuration and builds the HTTP client once, so each `Execute` only sends
  // the request. The namespace comes from `ORMUND_NAMESPACE` and falls back to `kHostNamespace`
  // when that is unset. Any failure to load, parse or build is returned, and then
  // `FloorServer::Start` fails too.
  static Result<std::unique_ptr<GetPerCallService>> New() {
    Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
    if (!config) return std::unexpected(config.error());
    Result<kube::ServerURL> server = kube::ParseServerURL(config->host);
    if (!server) return std::unexpected(server.error());
    const char* ns = std::getenv("ORMUND_NAMESPACE");
    auto service = std::unique_ptr<GetPerCallService>(new GetPerCallService);
    kube::Endpoint endpoint{
        .server = std::move(*server),
        .tlsServerName = config->tlsServerName,
        .caPem = config->caData,
        .certPem = config->certData,
        .keyPem = config->keyData,
        .insecure = config->insecureSkipTlsVerify,
    };
    Result<kube::HttpClient> http = kube::HttpClient::New(endpoint, kube::RequestOptions{});
    if (!http) return std::unexpected(http.error());
    service->http_ = std::move(*http);
    // With `ORMUND_NAMESPACE` unset this gives
    // `/api/v1/namespaces/ormund/configmaps/ormund-calvane-plugin-blocked-resources-list`.
    service->path_ =
        fmt::format("/api/v1/namespaces/{}/configmaps/{}", ns != nullptr ? ns : kHostNamespace, kBlockListName);
    // Each header ends in CRLF because `Do` takes the headers as whole lines. The Authorization
    // line is added only when the configuration holds a bearer token.
    service->headers_ = "Accept: application/json\r\nUser-Agent: calvane-plugin\r\n";
    if (!config->bearerToken.empty()) service->headers_ += "Authorization: Bearer " + config->bearerToken + "\r\n";
    return service;
  }

  grpc::Status Execute(grpc::ServerContext*, const generated::ExecuteRequest* request,
                       generated::ExecuteResponse* response) override {
    // Makes one GET per call. The body is never read. Any status other than 200 becomes `UNKNOWN`,
    // for example "HTTP 403", so the load counts that call as an error.
    Result<kube::HttpResponse> got = http_->Do("GET", path_, headers_, "");
    if (!got) return grpc::Status(grpc::StatusCode::UNKNOWN, got.error().Text());
    if (got->status != 200) return grpc::Status(grpc::StatusCode::UNKNOWN, fmt::format("HTTP {}", got->status));
    response->set_item(request->item());
    return grpc::Status::OK;
  }

 private:
  GetPerCallService() = default;

  std::optional<kube::HttpClient> http_;  // set by New
  std::string path_;
  std::string headers_;  // whole header lines
};

}  // namespace

// The service is built before the directory, so a configuration failure leaves no directory
// behind.
Result<std::unique_ptr<FloorServer>> FloorServer::Start(FloorKind kind) {
  std::unique_ptr<FloorServer> s(new FloorServer);
  if (kind == FloorKind::kEcho) {
    s->service_ = std::make_unique<EchoService>();
  } else {
    Result<std::unique_ptr<GetPerCallService>> service = GetPerCallService::New();
    if (!service) return std::unexpected(service.error());
    s->service_ = std::move(*service);
  }
  // `mkdtemp` replaces the `XXXXXX` in place and creates a directory that only this user can
  // enter.
  char pattern[] = "/tmp/calvane-floor-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a directory for the socket"));
  s->dir_ = pattern;
  s->socketPath_ = s->dir_ + "/floor.sock";
  // The same runtime settings as the plug-in's server, so that the floor
  // measures gRPC itself and not a difference of configuration.
  grpc::ServerBuilder builder;
  transport::TuneGrpcRuntime(builder);
  builder.AddListeningPort(s->Target(), grpc::InsecureServerCredentials());
  // gRPC keeps a pointer to the service, so `service_` must live as long as `server_`. The
  // destructor shuts the server down before any member goes away.
  builder.RegisterService(s->service_.get());
  s->server_ = builder.BuildAndStart();
  // `BuildAndStart` returns null when, for example, the port cannot be bound.
  if (s->server_ == nullptr) return std::unexpected(Error::New(fmt::format("cannot listen on {}", s->Target())));
  return s;
}

// After 2 s, `Shutdown` cancels calls that are still running. `Wait` then blocks until the server
// has stopped, and only after that is the socket directory removed. Removal errors are ignored.
FloorServer::~FloorServer() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

int RunFloorProcess(FloorKind kind, int lifetimeSeconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Threads that gRPC creates inherit this mask. SIGTERM and SIGINT therefore stay pending for
  // `sigtimedwait` instead of killing the process by their default action, which would skip the
  // cleanup done on return.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC starts its threads
  Result<std::unique_ptr<FloorServer>> floor = FloorServer::Start(kind);
  if (!floor) {
    fmt::print(stderr, "{}\n", floor.error().Text());
    return 1;
  }
  // The parent waits for this line. stdout is a pipe here and so is buffered, which is why the
  // flush that follows is needed.
  fmt::print("1|2|unix|{}|grpc|\n", (*floor)->SocketPath());
  std::fflush(stdout);
  timespec lifetime{lifetimeSeconds, 0};
  (void)sigtimedwait(&stop, nullptr, &lifetime);
  return 0;  // the server shuts down and its directory goes away
}

}  // namespace calvane::bench
