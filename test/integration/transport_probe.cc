// A stand-in for the plug-in program: serves the transport with one probe
// service that prints on request, or with a plug-in whose registration fails
// when PROBE_FAIL_REGISTRATION is set.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "probe.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/base/exit_now.h"
#include "src/base/write_all.h"
#include "src/transport/serve.h"

namespace {

using calvane::transport::GRPCBroker;

// A copy of descriptor 2 made first thing in main; EARLY_STDERR output goes where stderr pointed
// at start, whatever descriptor 2 refers to later.
int earlyStderr = -1;

class ProbeService final : public probe::Probe::Service {
  grpc::Status Print(grpc::ServerContext*, const probe::PrintRequest* request, probe::PrintResponse*) override {
    // A repeat of zero or less still prints once: repeat 0 gives max(1, 0) = 1.
    int times = std::max(1, request->repeat());
    for (int i = 0; i < times; ++i) {
      const std::string& t = request->text();
      switch (request->via()) {
        case probe::PrintRequest::PRINTF:
          std::printf("%s", t.c_str());
          break;
        case probe::PrintRequest::STDERR_FPUTS:
          std::fputs(t.c_str(), stderr);
          break;
        case probe::PrintRequest::COUT:
          std::cout << t << std::flush;
          break;
        case probe::PrintRequest::CERR:
          std::cerr << t;
          break;
        case probe::PrintRequest::CLOG:
          std::clog << t << std::flush;
          break;
        case probe::PrintRequest::EARLY_STDERR:
          (void)calvane::WriteAll(earlyStderr, t);
          break;
        // An unknown via ends the call with INVALID_ARGUMENT on the first pass, before anything is
        // printed.
        default:
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown via");
      }
    }
    return grpc::Status::OK;
  }

  grpc::Status Echo(grpc::ServerContext*, const probe::EchoRequest* request, probe::EchoResponse* response) override {
    // The delay applies only when positive, so delay_ms 0 or below answers at once.
    if (request->delay_ms() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(request->delay_ms()));
    response->set_data(request->data());
    return grpc::Status::OK;
  }
};

class ProbePlugin final : public calvane::transport::GRPCPlugin {
 public:
  calvane::Result<> GRPCServer(GRPCBroker&, grpc::ServerBuilder& server) override {
    // The variable is read when registration runs, so setting it in the process environment at
    // start is enough to make ServeTransport fail.
    if (std::getenv("PROBE_FAIL_REGISTRATION") != nullptr) {
      return std::unexpected(calvane::Error::New("probe registration refused"));
    }
    server.RegisterService(&service_);
    return calvane::Ok();
  }

 private:
  ProbeService service_;
};

}  // namespace

int main() {
  // F_DUPFD_CLOEXEC with 3 takes the lowest free descriptor of 3 or more and marks it
  // close-on-exec, so programs started later do not inherit it.
  earlyStderr = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  // Static, so the plug-in and its service outlive main's locals while calls may still run.
  static ProbePlugin plugin;
  calvane::transport::ServeConfig config;
  config.Handshake = {
      .ProtocolVersion = 2, .MagicCookieKey = "ORMUND_PLUGIN", .MagicCookieValue = calvane::kHostCookie};
  // Registers the plug-in under the name "Probe".
  config.Plugins["Probe"] = &plugin;
  calvane::transport::ServeTransport(config);
  // As the plug-in does: calls may still run, so nothing is destroyed.
  calvane::ExitNow(0);
}
