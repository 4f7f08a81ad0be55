#include "src/transport/serve.h"

#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>
#include <grpc/grpc_posix.h>
#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>

#include "src/base/write_all.h"
#include "src/transport/auto_mtls.h"
#include "src/transport/broker.h"
#include "src/transport/call_order.h"
#include "src/transport/connection_acceptor.h"
#include "src/transport/controller_service.h"
#include "src/transport/cookie.h"
#include "src/transport/handshake_line.h"
#include "src/transport/health_service.h"
#include "src/transport/interrupt_handler.h"
#include "src/transport/mux/multiplexer.h"
#include "src/transport/output_capture.h"
#include "src/transport/reflection_service.h"
#include "src/transport/standard_answers.h"
#include "src/transport/stdio_service.h"
#include "src/transport/tls/terminator.h"
#include "src/transport/transport_log.h"
#include "src/transport/unix_listener.h"
#include "src/transport/version.h"

namespace calvane::transport {
namespace {

// Request threads kept waiting for work once a burst of calls is over.
constexpr int kIdleRequestThreads = 64;

// The exit status when the server certificate cannot be made: no handshake
// line was written, and the status tells this apart from the refusals that
// end with 1.
constexpr int kCertificateFailureStatus = 2;

std::string env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// What the pipe readers and the interrupt thread use for the rest of the
// process. Never freed: those threads never end.
struct Resident {
  std::unique_ptr<TransportLogger> log;
  std::unique_ptr<OutputCapture> capture;
  StdioService stdio;
};

// What serving needs while it runs. Members are destroyed in reverse order,
// so the server goes before the services it calls.
struct Serving {
  HealthService health;
  std::shared_ptr<ServiceNames> serviceNames = std::make_shared<ServiceNames>();
  std::unique_ptr<grpc::Service> reflectionV1;
  std::unique_ptr<grpc::Service> reflectionV1Alpha;
  GRPCBroker broker;
  std::unique_ptr<ControllerService> controller;
  std::unique_ptr<ConnectionAcceptor> acceptor;
  // In front of the server under mutual TLS; null otherwise.
  std::unique_ptr<tls::Terminator> terminator;
  UnknownMethods unknownMethods;
  grpc_server_credentials* credentials = nullptr;
  std::unique_ptr<grpc::Server> server;

  ~Serving() {
    server.reset();
    if (credentials != nullptr) grpc_server_credentials_release(credentials);
  }
};

// Kept reachable so that leak checkers know it was let go on purpose.
Serving* abandonedServing = nullptr;

// Serving ends at once and not gracefully: every connection has been cut,
// and calls still running are abandoned, not waited for. The caller ends the
// process right after, so the server and what its calls use are let go as
// they are rather than destroyed under a running call; cancelling the calls
// only tells their handlers to stop early.
void abandonServer(std::unique_ptr<Serving> serving) {
  if (serving->server) {
    grpc::Server* server = serving->server.get();
    std::thread([server] { server->Shutdown(std::chrono::system_clock::now()); }).detach();
  }
  abandonedServing = serving.release();
}

// The listener itself, or in multiplexed mode the multiplexer in front of it,
// which starts waiting for the host's one connection at once.
Result<std::unique_ptr<ConnectionSource>> newConnectionSource(const UnixListener& listener, std::string_view multiplex,
                                                              TransportLogger& log) {
  if (!mux::MultiplexingRequested(multiplex)) {
    return std::make_unique<ListenerSource>(listener.Fd(), listener.Path());
  }
  Result<std::unique_ptr<mux::Multiplexer>> made = mux::Multiplexer::New(listener.Fd(), listener.Path(), log);
  if (!made) return std::unexpected(made.error());
  return std::unique_ptr<ConnectionSource>(std::move(*made));
}

std::atomic<bool> handshakeSent{false};

void writeHandshake(const std::string& line) {
  handshakeSent.store(true, std::memory_order_relaxed);
  // Anything printed before the handshake goes out ahead of it.
  std::cout.flush();
  std::fflush(stdout);
  (void)WriteAll(STDOUT_FILENO, line);
  // On a pipe this always fails, which changes nothing.
  (void)::fsync(STDOUT_FILENO);
}

}  // namespace

bool HandshakeSent() { return handshakeSent.load(std::memory_order_relaxed); }

void TuneGrpcRuntime(grpc::ServerBuilder& builder) {
  // The distribution's Abseil is built with its debug checks on, and every
  // mutex operation in gRPC then also updates a global lock-order graph. It
  // is a debugging aid, not a safety net: turn it off for serving.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // By default a request thread that finds more than two others idle ends,
  // and the next burst starts new ones: under steady concurrent calls that
  // is a thread made and torn down per call. Keep up to this many idle.
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kIdleRequestThreads);
}

void ServeTransport(const ServeConfig& config) {
  if (!CookieMatches(env(config.Handshake.MagicCookieKey), config.Handshake.MagicCookieValue)) {
    (void)WriteAll(STDERR_FILENO, kRefusalText);
    std::exit(1);
  }

  const unsigned offered[] = {config.Handshake.ProtocolVersion};
  VersionChoice version = NegotiateVersion(env("PLUGIN_PROTOCOL_VERSIONS"), offered);
  for (const std::string& piece : version.invalidPieces) (void)WriteAll(STDERR_FILENO, InvalidVersionReport(piece));

  static Resident* resident = new Resident;
  resident->log = std::make_unique<TransportLogger>(STDERR_FILENO);
  TransportLogger& log = *resident->log;

  Result<std::unique_ptr<UnixListener>> made =
      NewUnixListener(SocketDirectory(env("PLUGIN_UNIX_SOCKET_DIR"), env("TMPDIR")), env("PLUGIN_UNIX_SOCKET_GROUP"));
  if (!made) {
    log.Error("plugin init error", {{"error", made.error()}});
    return;
  }
  std::unique_ptr<UnixListener> listener = std::move(*made);

  std::string serverCert;
  std::shared_ptr<const tls::TlsContext> tlsContext;
  if (const std::string clientCert = env("PLUGIN_CLIENT_CERT"); !clientCert.empty()) {
    Result<AutoMTLS> mtls = SetUpAutoMTLS(clientCert, log);
    if (!mtls) {
      // Already logged. Serving in the clear is no option once the host
      // asked for TLS, so the start fails.
      listener->Close();
      std::exit(kCertificateFailureStatus);
    }
    serverCert = std::move(mtls->serverCertField);
    tlsContext = std::move(mtls->context);
  }

  Result<std::unique_ptr<OutputCapture>> capture = OutputCapture::New();
  if (!capture) {
    (void)WriteAll(STDERR_FILENO, fmt::format("Error preparing plugin: {}\n", capture.error().Text()));
    listener->Close();
    std::exit(1);
  }
  resident->capture = std::move(*capture);
  // Replacing the print handles races with any thread that prints, so it
  // happens before the gRPC server starts its threads. Nothing goes to
  // descriptor 1 this way: the handshake line is written to it directly.
  resident->capture->RedirectHandles();

  // Any value announces multiplexing; only the true spellings turn it on.
  const std::string multiplex = env("PLUGIN_MULTIPLEX_GRPC");
  const bool multiplexField = !multiplex.empty();
  Result<std::unique_ptr<ConnectionSource>> source = newConnectionSource(*listener, multiplex, log);
  if (!source) {
    log.Error("plugin init error", {{"error", source.error()}});
    listener->Close();
    return;
  }

  auto serving = std::make_unique<Serving>();
  Serving& s = *serving;
  if (tlsContext) {
    Result<std::unique_ptr<tls::Terminator>> terminator = tls::Terminator::New(tlsContext);
    if (!terminator) {
      log.Error("protocol init", {{"error", terminator.error()}});
      listener->Close();
      return;
    }
    s.terminator = std::move(*terminator);
  }
  // Every connection reaches the server here, a plain one and a multiplexed
  // stream alike. gRPC takes descriptors only in the clear, so under TLS the
  // terminator stands in between and the server gets the plaintext end of a
  // socket pair.
  s.acceptor = std::make_unique<ConnectionAcceptor>(std::move(*source), [&s](int fd) {
    if (s.terminator) {
      Result<int> plain = s.terminator->Wrap(fd);
      // The connection is already closed; the host may connect again.
      if (!plain) return;
      fd = *plain;
    }
    grpc_server_add_channel_from_fd(s.server->c_server(), fd, s.credentials);
  });
  s.controller = std::make_unique<ControllerService>([&s] {
    s.broker.Close();
    s.acceptor->Stop();
    if (s.terminator) s.terminator->Shutdown();
  });
  s.health.SetServingStatus("plugin", grpc::health::v1::HealthCheckResponse::SERVING);
  s.reflectionV1 = NewReflectionServiceV1(s.serviceNames);
  s.reflectionV1Alpha = NewReflectionServiceV1Alpha(s.serviceNames);
  s.credentials = grpc_insecure_server_credentials_create();

  grpc::ServerBuilder builder;
  TuneGrpcRuntime(builder);
  builder.SetOption(NewServiceNamesOption(s.serviceNames));
  // The answers a host's own gRPC stack gives with their texts: the server
  // alone gives unknown methods and undecodable requests none.
  s.unknownMethods.Register(builder);
  std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> interceptors;
  AddCallOrder(interceptors);
  interceptors.push_back(NewUnmarshalErrorInterceptorFactory());
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(&s.health);
  builder.RegisterService(s.reflectionV1.get());
  builder.RegisterService(s.reflectionV1Alpha.get());
  builder.RegisterService(s.broker.Service());
  builder.RegisterService(s.controller.get());
  builder.RegisterService(&resident->stdio);
  for (const auto& [kind, plugin] : config.Plugins) {
    if (Result<> registered = plugin->GRPCServer(s.broker, builder); !registered) {
      log.Error("protocol init", {{"error", registered.error()}});
      s.acceptor.reset();  // a multiplexer waiting on the listener goes first
      listener->Close();
      return;
    }
  }
  s.server = builder.BuildAndStart();
  if (!s.server) {
    log.Error("protocol init", {{"error", Error::Plain("the gRPC server could not be started")}});
    s.acceptor.reset();
    listener->Close();
    return;
  }
  {
    std::vector<std::string> names = s.serviceNames->Get();
    s.unknownMethods.Start({names.begin(), names.end()});
  }
  resident->capture->StartReaders(
      [](plugin::StdioData::Channel channel, std::string_view chunk) { return resident->stdio.Offer(channel, chunk); },
      log);

  log.Debug("plugin address", {{"network", std::string("unix")}, {"address", listener->Path()}});

  // A host may interrupt the process group as soon as it has read the line,
  // so interrupts are caught from just before it is written.
  if (Result<> caught = CatchInterrupts(log); !caught) {
    log.Warn("interrupt signals keep their default effect", {{"error", caught.error()}});
  }

  writeHandshake(FormatHandshakeLine({.appVersion = version.version,
                                      .address = listener->Path(),
                                      .serverCert = serverCert,
                                      .multiplexField = multiplexField}));

  Result<> served = s.acceptor->Start();
  if (served) served = s.acceptor->Wait();
  if (!served) log.Error("grpc server", {{"error", served.error()}});

  s.broker.Close();
  s.acceptor->Stop();
  if (s.terminator) s.terminator->Shutdown();
  abandonServer(std::move(serving));
  listener->Close();
}

}  // namespace calvane::transport
