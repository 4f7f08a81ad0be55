// A plug-in started the way the host starts it: environment, captured output
// pipes, the handshake line, a connection to its socket, and its exit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "src/base/build_settings.h"
#include "src/base/error.h"
#include "src/transport/mux/session.h"
#include "src/transport/tls/certificate.h"
#include "src/transport/tls/terminator.h"
#include "src/transport/tls/tls_context.h"
#include "test/tools/fake_host/handshake.h"

namespace calvane::fakehost {

struct PluginOptions {
  std::string binary;
  std::vector<std::string> args;  // after argv[0], which is `binary`
  // The variables the host sets; nullopt leaves one unset. The child starts
  // from this process's environment less every variable named here and
  // every "PLUGIN_*" variable.
  std::optional<std::string> cookie = std::string(kHostCookie);  // ORMUND_PLUGIN
  std::optional<std::string> protocolVersions = "2";             // PLUGIN_PROTOCOL_VERSIONS
  // PLUGIN_UNIX_SOCKET_DIR; nullopt: a fresh directory under /tmp, removed
  // when the process object goes away. Empty: the plug-in falls back to
  // TMPDIR, then /tmp.
  std::optional<std::string> socketDir;
  std::optional<std::string> socketGroup;  // PLUGIN_UNIX_SOCKET_GROUP
  std::optional<std::string> multiplex;    // PLUGIN_MULTIPLEX_GRPC
  std::optional<std::string> clientCert;   // PLUGIN_CLIENT_CERT
  // Mutual TLS as the host asks for it: a client certificate is made and
  // passed in PLUGIN_CLIENT_CERT (unless `clientCert` says otherwise), and
  // connections present it.
  bool mutualTls = false;
  // Whether to run one multiplexed session over one connection and give each
  // channel a stream of it. nullopt: as the host decides, when `multiplex`
  // turns the mode on and the handshake line announces it.
  std::optional<bool> multiplexSession;
  // Anything else, such as KUBECONFIG or ORMUND_NAMESPACE; nullopt unsets.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // Keeps only about the last this many bytes of standard error (0: all of
  // it), for runs long enough that the whole log would not fit.
  std::size_t keepStderrBytes = 0;
};

// How the process ended: `code` after a normal exit, `signal` after a kill.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool operator==(const ExitStatus&) const = default;
};
std::string DescribeExit(const ExitStatus& status);

// One running plug-in. Its output is collected by two background threads;
// the child is always reaped, killed first if still running when this object
// goes away. Methods are for one thread at a time, except the output
// accessors, which are safe from any thread.
class PluginProcess {
 public:
  static Result<std::unique_ptr<PluginProcess>> Start(PluginOptions options);
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  pid_t Pid() const { return pid_; }
  const std::string& SocketDir() const { return socketDir_; }

  // Reads the first line of standard output and checks it. Fails when the
  // output ends or the time runs out first, with what standard error said.
  Result<Handshake> WaitHandshake(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // A new channel with its own connection to the announced socket, or in
  // multiplexed mode a new stream of the one session (whose connection is
  // made on first use). Over TLS when the handshake line carries a server
  // certificate (trusting only that certificate, for the name "localhost",
  // and presenting the client certificate when one was made), in the clear
  // otherwise; a multiplexed stream gets its TLS from a terminator of the
  // host's own. A stream that cannot be opened gives a channel whose calls
  // fail as unavailable. REQUIRES: WaitHandshake succeeded.
  std::shared_ptr<grpc::Channel> Connect() const;
  // The same with credentials of the caller's choosing.
  std::shared_ptr<grpc::Channel> Connect(const std::shared_ptr<grpc::ChannelCredentials>& credentials) const;

  // The client certificate and key made for mutual TLS; null without.
  const transport::tls::CertificatePem* ClientIdentity() const { return clientIdentity_ ? &*clientIdentity_ : nullptr; }
  // The server certificate of the handshake line as PEM.
  // REQUIRES: WaitHandshake succeeded.
  Result<std::string> ServerCertificatePem() const;
  // gRPC's TLS credentials that trust only the announced server certificate
  // under the name "localhost" and present `identity` (none when null).
  Result<std::shared_ptr<grpc::ChannelCredentials>> TlsCredentials(
      const transport::tls::CertificatePem* identity) const;
  // The client side of the same mutual TLS for a terminator, for
  // connections that gRPC is given as descriptors (a multiplexed stream).
  Result<std::shared_ptr<const transport::tls::TlsContext>> ClientTlsContext() const;

  // Whether Connect opens streams of a session.
  bool Multiplexed() const;

  // Multiplexed mode: a new stream of the one session as a bare descriptor
  // (non-blocking, the caller's), without TLS even when the plug-in announced
  // it; for tests that speak on a stream by hand.
  Result<int> OpenStream() const;

  // Calls plugin.GRPCController/Shutdown on a fresh connection (in
  // multiplexed mode a fresh stream) and returns the call's status (a
  // connection error when all went well).
  grpc::Status Shutdown() const;
  // The same on a channel of the caller's choosing.
  grpc::Status Shutdown(const std::shared_ptr<grpc::Channel>& channel) const;

  // Multiplexed mode: closes the session's connection at once, as a host
  // that goes away does. Channels made before fail from then on.
  void DropSession() const;

  // The session of multiplexed mode, once Connect made it; else nullptr.
  const transport::mux::Session* MuxSession() const;

  // Waits for the process to end and reaps it.
  Result<ExitStatus> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  void Signal(int signal) const;

  // Output collected so far; complete once the process has ended and its
  // pipes are drained (WaitExit waits for that).
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error contains `text`; false on timeout or EOF.
  bool WaitStderr(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  const std::optional<Handshake>& handshake() const { return handshake_; }

 private:
  struct Collector {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::string data;      // guarded by mu
    bool eof = false;      // guarded by mu
    std::size_t keep = 0;  // set before the thread starts
    std::thread thread;
  };

  PluginProcess() = default;
  static void collect(int fd, Collector& into);

  // The descriptor for a multiplexed channel: a new stream, through TLS when
  // the plug-in announced a certificate.
  int streamDescriptor() const;
  // Takes `fd`; the plaintext end of the host's TLS over it.
  Result<int> wrapTls(int fd) const;

  pid_t pid_ = -1;
  std::optional<bool> multiplexSession_;
  std::string multiplexValue_;
  mutable std::mutex sessionMu_;
  mutable std::unique_ptr<transport::mux::Session> session_;  // guarded by sessionMu_
  // TLS for multiplexed streams, made on first use.
  mutable std::unique_ptr<transport::tls::Terminator> terminator_;  // guarded by sessionMu_
  std::optional<ExitStatus> exit_;
  std::string socketDir_;
  bool ownsSocketDir_ = false;
  std::optional<Handshake> handshake_;
  std::optional<transport::tls::CertificatePem> clientIdentity_;
  Collector stdout_;
  Collector stderr_;
};

}  // namespace calvane::fakehost
