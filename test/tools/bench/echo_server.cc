#include "test/tools/bench/echo_server.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "src/transport/serve.h"

namespace calvane::bench {

Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  std::unique_ptr<EchoServer> s(new EchoServer);
  char pattern[] = "/tmp/calvane-echo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a directory for the echo socket"));
  s->dir_ = pattern;
  s->socketPath_ = s->dir_ + "/echo.sock";
  // The same runtime settings as the plug-in's server, so that the floor
  // measures gRPC itself and not a difference of configuration.
  grpc::ServerBuilder builder;
  transport::TuneGrpcRuntime(builder);
  builder.AddListeningPort(s->Target(), grpc::InsecureServerCredentials());
  builder.RegisterService(&s->service_);
  s->server_ = builder.BuildAndStart();
  if (s->server_ == nullptr)
    return std::unexpected(Error::New(fmt::format("echo server cannot listen on {}", s->Target())));
  return s;
}

EchoServer::~EchoServer() {
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

int RunEchoProcess(int lifetimeSeconds) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before gRPC starts its threads
  Result<std::unique_ptr<EchoServer>> echo = EchoServer::Start();
  if (!echo) {
    fmt::print(stderr, "{}\n", echo.error().Text());
    return 1;
  }
  fmt::print("1|2|unix|{}|grpc|\n", (*echo)->SocketPath());
  std::fflush(stdout);
  timespec lifetime{lifetimeSeconds, 0};
  (void)sigtimedwait(&stop, nullptr, &lifetime);
  return 0;  // the server shuts down and its directory goes away
}

}  // namespace calvane::bench
