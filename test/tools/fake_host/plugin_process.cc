/*
 * Starts a plug-in as a child process and drives it as a host would. Start builds the child's
 * environment, spawns it with standard output and standard error on pipes, and hands each read end
 * to a collector thread that appends to a mutex-guarded buffer and wakes waiters. WaitHandshake
 * must succeed before any connection is made, because Connect, OpenStream and the certificate
 * helpers all read the parsed handshake line. Connect either dials the announced socket directly,
 * in the clear or over TLS, or opens a stream of one lazily made multiplexed session, which may be
 * wrapped by a shared TLS terminator. WaitExit reaps the child, and the destructor kills and reaps
 * whatever is left.
 */
#include "test/tools/fake_host/plugin_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <grpcpp/create_channel_posix.h>

#include "plugin/grpc_controller.grpc.pb.h"
#include "src/base/base64.h"
#include "src/transport/mux/multiplexer.h"
#include "src/transport/tls/trust_pool.h"
#include "test/tools/unix_connect.h"

// The POSIX process environment, copied as the base of the child's.
extern char** environ;

namespace calvane::fakehost {
namespace {

constexpr char kCookieKey[] = "ORMUND_PLUGIN";

// Copies this process's environment, drops the cookie and every PLUGIN_ variable, then applies the
// options in order, so later settings win and a nullopt erases. For example, a parent PLUGIN_FOO=1
// never reaches the child, and an o.env entry {"HOME", nullopt} removes HOME.
std::map<std::string, std::string> childEnvironment(const PluginOptions& o) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    // An entry without '=' has no key to keep, so it is skipped.
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (key == kCookieKey || key.starts_with("PLUGIN_")) continue;
    env[key] = std::string(kv.substr(eq + 1));
  }
  auto set = [&](const std::string& key, const std::optional<std::string>& value) {
    if (value) {
      env[key] = *value;
    } else {
      env.erase(key);
    }
  };
  set(kCookieKey, o.cookie);
  set("PLUGIN_PROTOCOL_VERSIONS", o.protocolVersions);
  set("PLUGIN_UNIX_SOCKET_GROUP", o.socketGroup);
  set("PLUGIN_MULTIPLEX_GRPC", o.multiplex);
  set("PLUGIN_CLIENT_CERT", o.clientCert);
  // Applied last, so these entries can override or unset anything set above, including the cookie.
  for (const auto& [key, value] : o.env) set(key, value);
  return env;
}

}  // namespace

// A code wins when both fields are set; for example, code 3 gives "exit status 3".
std::string DescribeExit(const ExitStatus& s) {
  if (s.code) return fmt::format("exit status {}", *s.code);
  if (s.signal) return fmt::format("killed by signal {}", *s.signal);
  return "unknown";
}

// The steps run in a fixed order: the socket directory, then the optional client identity, then
// the environment, pipes and spawn, and last the collector threads. An early failure returns
// before any child exists.
Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(PluginOptions options) {
  std::unique_ptr<PluginProcess> p(new PluginProcess);
  p->multiplexSession_ = options.multiplexSession;
  p->multiplexValue_ = options.multiplex.value_or("");
  if (options.socketDir) {
    p->socketDir_ = *options.socketDir;
  } else {
    // mkdtemp rewrites the XXXXXX in place, so afterwards the pattern holds the new directory's
    // path.
    char pattern[] = "/tmp/fhXXXXXX";
    if (::mkdtemp(pattern) == nullptr)
      return std::unexpected(Error::New(fmt::format("mkdtemp: {}", std::strerror(errno))));
    p->socketDir_ = pattern;
    // Only a directory made here is removed by the destructor; a caller's directory is left alone.
    p->ownsSocketDir_ = true;
  }
  if (options.mutualTls) {
    Result<transport::tls::CertificatePem> identity = transport::tls::NewSelfSignedCertificate();
    if (!identity) return std::unexpected(Error::Wrap(identity.error(), "client certificate"));
    p->clientIdentity_ = std::move(*identity);
    // An explicit clientCert is kept as given; otherwise the child is told of the generated
    // certificate, which connections will present.
    if (!options.clientCert) options.clientCert = p->clientIdentity_->certificate;
  }
  std::map<std::string, std::string> env = childEnvironment(options);
  // Set after childEnvironment, so it overrides any PLUGIN_UNIX_SOCKET_DIR from o.env; an empty
  // socketDir passes an empty value.
  env["PLUGIN_UNIX_SOCKET_DIR"] = p->socketDir_;

  int out[2];
  int err[2];
  // Close-on-exec keeps the pipe ends out of the child. The dup2 file actions clear that flag on
  // descriptors 1 and 2, so the child inherits only those.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::New("pipe failed"));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(Error::New("pipe failed"));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null, so the child never reads this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> argStrings{options.binary};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The argv and envp pointers point into argStrings and envStrings, which must stay alive until
  // posix_spawn returns.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so binary must be a path. It returns the error number
  // instead of setting errno, so rc goes to strerror.
  int rc = ::posix_spawn(&p->pid_, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write ends are closed right after the spawn, so the readers see end of file once
  // the child and its inheritors exit.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    // Resetting the pid keeps the destructor from killing or waiting for a process that never
    // started.
    p->pid_ = -1;
    return std::unexpected(Error::New(fmt::format("start {}: {}", options.binary, std::strerror(rc))));
  }
  // Only standard error is trimmed; standard output stays whole, so the handshake line is always
  // kept.
  p->stderr_.keep = options.keepStderrBytes;
  // Each thread owns its read end and closes it after end of file.
  p->stdout_.thread = std::thread(collect, out[0], std::ref(p->stdout_));
  p->stderr_.thread = std::thread(collect, err[0], std::ref(p->stderr_));
  return p;
}

// The session and terminator are dropped under the lock before the child is killed.
PluginProcess::~PluginProcess() {
  {
    std::lock_guard lock(sessionMu_);
    terminator_.reset();
    session_.reset();
  }
  // A child already reaped by WaitExit is not signalled, because its pid may have been reused.
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    // The wait is retried when a signal interrupts it, so the child is reaped.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A grandchild could hold the pipes open; the process group is the
  // child's own business, so only the child is waited for.
  for (Collector* c : {&stdout_, &stderr_}) {
    // A join returns only once the pipe reaches end of file.
    if (c->thread.joinable()) c->thread.join();
  }
  if (ownsSocketDir_) {
    std::error_code ignored;
    // Removal errors are swallowed, so a failed cleanup never escapes the destructor.
    std::filesystem::remove_all(socketDir_, ignored);
  }
}

// Reads until end of file or a read error, appending each chunk under the lock and waking every
// waiter. Both end of file and an error set eof and stop the loop.
void PluginProcess::collect(int fd, Collector& into) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried without taking the lock.
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard lock(into.mu);
    if (n <= 0) {
      into.eof = true;
      into.cv.notify_all();
      break;
    }
    // With keep = 1000, data grows to just over 2000 bytes and is then cut back to its last 1000.
    into.data.append(buf, static_cast<std::size_t>(n));
    // Trimmed in large steps, so that a long run does not copy the kept
    // tail on every read.
    if (into.keep > 0 && into.data.size() > 2 * into.keep) into.data.erase(0, into.data.size() - into.keep);
    into.cv.notify_all();
  }
  ::close(fd);
}

Result<Handshake> PluginProcess::WaitHandshake(std::chrono::milliseconds timeout) {
  std::string line;
  {
    std::unique_lock lock(stdout_.mu);
    bool got =
        stdout_.cv.wait_for(lock, timeout, [&] { return stdout_.eof || stdout_.data.find('\n') != std::string::npos; });
    // The newline is searched for again, because the wait can also end on eof with no newline.
    std::size_t nl = stdout_.data.find('\n');
    if (!got || nl == std::string::npos) {
      std::string why = got ? "standard output ended" : "timed out";
      // Unlocked first, because Stdout() locks the same non-recursive mutex.
      lock.unlock();
      return std::unexpected(Error::New(
          fmt::format("no handshake line ({}); standard output {:?}; standard error {:?}", why, Stdout(), Stderr())));
    }
    // The line keeps its newline, and the buffer is not consumed, so Stdout() still shows it.
    line = stdout_.data.substr(0, nl + 1);
  }
  Result<Handshake> parsed = ParseHandshake(line);
  if (!parsed) return std::unexpected(parsed.error());
  handshake_ = *parsed;
  return parsed;
}

// An explicit multiplexSession option wins. Otherwise multiplexing needs both the
// PLUGIN_MULTIPLEX_GRPC value to request it and the handshake to announce "true".
bool PluginProcess::Multiplexed() const {
  if (multiplexSession_) return *multiplexSession_;
  return transport::mux::MultiplexingRequested(multiplexValue_) && handshake_ && handshake_->multiplex == "true";
}

// Connects to the handshake address and creates and starts the session on the first call only;
// later calls just open another stream on it.
Result<int> PluginProcess::OpenStream() const {
  std::lock_guard lock(sessionMu_);
  if (!session_) {
    int fd = calvane::testing::ConnectUnix(handshake_->address);
    if (fd < 0) {
      return std::unexpected(Error::New(fmt::format("connect {}: {}", handshake_->address, std::strerror(errno))));
    }
    transport::mux::SessionOptions options;
    options.role = transport::mux::SessionRole::kOpening;
    Result<std::unique_ptr<transport::mux::Session>> made = transport::mux::Session::New(fd, std::move(options));
    if (!made) return std::unexpected(made.error());
    session_ = std::move(*made);
    session_->Start();
  }
  return session_->Open();
}

// The session is cut but kept, so MuxSession still returns it and later OpenStream calls open
// streams on the cut session instead of reconnecting.
void PluginProcess::DropSession() const {
  std::lock_guard lock(sessionMu_);
  if (session_) session_->Cut();
}

const transport::mux::Session* PluginProcess::MuxSession() const {
  std::lock_guard lock(sessionMu_);
  return session_.get();
}

std::shared_ptr<grpc::Channel> PluginProcess::Connect() const {
  if (Multiplexed()) return grpc::CreateInsecureChannelFromFd("multiplexed-stream", streamDescriptor());
  // An empty certificate field means the plug-in serves in the clear.
  if (handshake_->serverCert.empty()) return Connect(grpc::InsecureChannelCredentials());
  Result<std::shared_ptr<grpc::ChannelCredentials>> credentials = TlsCredentials(ClientIdentity());
  // A certificate field that is no certificate: nothing can be trusted, so
  // connect with nothing trusted and let the call fail.
  return Connect(credentials ? *credentials : grpc::SslCredentials(grpc::SslCredentialsOptions{}));
}

// Always returns a descriptor that gRPC can use. Any failure to open or wrap a stream yields a
// socket already at end of file, so calls on the channel fail. It returns -1 only if even
// socketpair fails.
int PluginProcess::streamDescriptor() const {
  Result<int> stream = OpenStream();
  if (stream && !handshake_->serverCert.empty()) stream = wrapTls(*stream);
  if (stream) return *stream;
  // A descriptor that is at its end already: every call fails.
  int pair[2];
  // Closing the peer end makes reads on pair[0] see end of file at once.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  ::close(pair[1]);
  return pair[0];
}

// Makes one terminator on first use and shares it across all streams. The function owns fd, so it
// closes fd on every failure path before returning.
Result<int> PluginProcess::wrapTls(int fd) const {
  std::lock_guard lock(sessionMu_);
  if (!terminator_) {
    Result<std::shared_ptr<const transport::tls::TlsContext>> context = ClientTlsContext();
    if (!context) {
      ::close(fd);
      return std::unexpected(context.error());
    }
    Result<std::unique_ptr<transport::tls::Terminator>> made = transport::tls::Terminator::New(std::move(*context));
    if (!made) {
      ::close(fd);
      return std::unexpected(made.error());
    }
    terminator_ = std::move(*made);
  }
  return terminator_->Wrap(fd);
}

// Always dials the announced unix socket directly, even in multiplexed mode.
std::shared_ptr<grpc::Channel> PluginProcess::Connect(
    const std::shared_ptr<grpc::ChannelCredentials>& credentials) const {
  grpc::ChannelArguments args;
  // Every channel gets a connection of its own rather than sharing one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The certificate names localhost, whatever the socket's path.
  args.SetSslTargetNameOverride(transport::tls::kCertificateHostName);
  // The "unix:" scheme makes gRPC treat the handshake address as a filesystem socket path.
  return grpc::CreateCustomChannel("unix:" + handshake_->address, credentials, args);
}

// The handshake carries the certificate as DER in unpadded base64. A failed or empty decode is
// reported with the raw field.
Result<std::string> PluginProcess::ServerCertificatePem() const {
  std::optional<std::string> der = Base64DecodeUnpadded(handshake_->serverCert);
  if (!der || der->empty()) {
    return std::unexpected(
        Error::New(fmt::format("server certificate {:?} is not unpadded base64", handshake_->serverCert)));
  }
  return transport::tls::CertificatePemFromDer(*der);
}

Result<std::shared_ptr<grpc::ChannelCredentials>> PluginProcess::TlsCredentials(
    const transport::tls::CertificatePem* identity) const {
  Result<std::string> root = ServerCertificatePem();
  if (!root) return std::unexpected(root.error());
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = *root;
  // Without an identity, no client certificate is offered and only the server is verified.
  if (identity != nullptr) {
    options.pem_private_key = identity->privateKey;
    options.pem_cert_chain = identity->certificate;
  }
  return grpc::SslCredentials(options);
}

Result<std::shared_ptr<const transport::tls::TlsContext>> PluginProcess::ClientTlsContext() const {
  Result<std::string> root = ServerCertificatePem();
  if (!root) return std::unexpected(root.error());
  std::optional<transport::tls::KeyPair> identity;
  // A key pair is loaded only when Start generated an identity for mutual TLS.
  if (clientIdentity_) {
    Result<transport::tls::KeyPair> pair = transport::tls::ReadKeyPair(*clientIdentity_);
    if (!pair) return std::unexpected(pair.error());
    identity = std::move(*pair);
  }
  return transport::tls::TlsContext::NewClient(
      identity ? &*identity : nullptr, transport::tls::ParseCertificates(*root), transport::tls::kCertificateHostName);
}

// Each call opens a new channel through Connect, so the request never rides on an existing
// connection.
grpc::Status PluginProcess::Shutdown() const { return Shutdown(Connect()); }

grpc::Status PluginProcess::Shutdown(const std::shared_ptr<grpc::Channel>& channel) const {
  auto stub = plugin::GRPCController::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  plugin::Empty reply;
  return stub->Shutdown(&context, plugin::Empty(), &reply);
}

// The child is polled with WNOHANG every 2 ms until it is reaped or the deadline passes. Once
// reaped, the status is cached and returned at once.
Result<ExitStatus> PluginProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (exit_) return *exit_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      ExitStatus s;
      // A normal exit fills code, and a fatal signal fills signal.
      if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
      exit_ = s;
      break;
    }
    // EINTR just retries; any other waitpid error, such as no such child, is returned.
    if (got < 0 && errno != EINTR) return std::unexpected(Error::New(fmt::format("waitpid: {}", std::strerror(errno))));
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(Error::New(fmt::format("process {} still running after {} ms", pid_, timeout.count())));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The pipes close with the process; take everything it wrote.
  for (Collector* c : {&stdout_, &stderr_}) {
    std::unique_lock lock(c->mu);
    // Waits up to 5 s for each pipe without checking the result, so the status is returned even if
    // something else still holds a pipe open.
    c->cv.wait_for(lock, std::chrono::seconds(5), [&] { return c->eof; });
  }
  return *exit_;
}

// Does nothing before a successful start or after the child has been reaped.
void PluginProcess::Signal(int signal) const {
  if (pid_ > 0 && !exit_) ::kill(pid_, signal);
}

// Returns a copy taken under the lock, so it can race with the collector thread without harm.
std::string PluginProcess::Stdout() const {
  std::lock_guard lock(stdout_.mu);
  return stdout_.data;
}

std::string PluginProcess::Stderr() const {
  std::lock_guard lock(stderr_.mu);
  return stderr_.data;
}

// End of file stops the wait early, but the result is true only when the text is actually present.
bool PluginProcess::WaitStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(stderr_.mu);
  return stderr_.cv.wait_for(lock, timeout, [&] {
    return stderr_.data.find(text) != std::string::npos || stderr_.eof;
  }) && stderr_.data.find(text) != std::string::npos;
}

}  // namespace calvane::fakehost
