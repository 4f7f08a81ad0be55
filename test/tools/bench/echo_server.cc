#include "test/tools/bench/echo_server.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>

namespace calvane::bench {

Result<std::unique_ptr<EchoServer>> EchoServer::Start() {
  std::unique_ptr<EchoServer> s(new EchoServer);
  char pattern[] = "/tmp/calvane-echo-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a directory for the echo socket"));
  s->dir_ = pattern;
  s->socket_path_ = s->dir_ + "/echo.sock";
  grpc::ServerBuilder builder;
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

}  // namespace calvane::bench
