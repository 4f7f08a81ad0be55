/*
 * Starts nginx as a child process that serves precomputed JSON files over TLS on a loopback socket
 * opened here and handed down to it. Start checks the token and the binary, makes certificates, a
 * temporary directory and the listening socket; prepareAndSpawn writes the key pair, one file per
 * document from siteOf and the configuration; spawnNginx forks and execs; awaitReady polls
 * /version until nginx answers 200. Any failure after the directory exists removes it again, and
 * the destructor stops and reaps nginx before removing the directory.
 */
#include "test/tools/fake_apiserver/nginx_apiserver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "test/tools/fake_apiserver/api_status.h"
#include "test/tools/fake_apiserver/configmap_store.h"
#include "test/tools/fake_apiserver/discovery.h"
#include "test/tools/fake_apiserver/kubeconfig_file.h"
#include "test/tools/fake_apiserver/test_certificates.h"
#include "test/tools/fake_apiserver/test_https_client.h"

namespace calvane::testing {
namespace {

// kStartTimeout bounds awaitReady's polling; kStopTimeout is the grace period between SIGTERM and
// SIGKILL.
constexpr auto kStartTimeout = std::chrono::seconds(10);
constexpr auto kStopTimeout = std::chrono::seconds(5);

// Reads errno when called, so it must come before any call that may overwrite errno, which is why
// callers build the Error before close.
Error systemError(std::string_view what) { return Error::New(fmt::format("{}: {}", what, std::strerror(errno))); }

Result<> writeFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  // Checked after close so that both a failed open and a failed flush are reported.
  if (!out) return std::unexpected(Error::New(fmt::format("writing {} failed", path)));
  return Ok();
}

// An unreadable or missing file gives an empty string, which suits the log files that nginx may
// never have written.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx quotes strings with "'" and expands "$name" inside them; Status
// bodies hold neither, and tokens are checked before they get here.
bool safeForConfig(std::string_view text) { return text.find_first_of("'$\\\n\r{};") == std::string_view::npos; }

// The token goes unescaped into a double-quoted string in the configuration, so only this fixed
// character set is accepted; an empty token is refused.
bool validToken(std::string_view token) {
  if (token.empty()) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("-._~+/=").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Non-blocking, as nginx takes inherited sockets to be: a worker that loses
// the race for a connection would otherwise block in accept() and stall the
// connections it already serves.
Result<std::pair<int, int>> listenOnLoopback() {
  // Port 0 in the address lets the kernel pick a free port, which getsockname then reads back.
  // CLOEXEC keeps the socket out of other children; only nginx's child clears it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(systemError("socket"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 511) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Error e = systemError("listening on 127.0.0.1");
    ::close(fd);
    return std::unexpected(e);
  }
  return std::pair{fd, static_cast<int>(ntohs(addr.sin_port))};
}

struct Site {
  std::map<std::string, std::string> documents;  // path to body
};

// Maps each request path to its response body. All ConfigMaps are put in the store before any list
// is rendered, so each namespace list holds every ConfigMap given for it; a namespace with several
// ConfigMaps writes the same list path more than once with the same body.
Site siteOf(const NginxApiServer::Options& options, int port) {
  Site site;
  site.documents = DiscoveryDocuments(options.resources.empty() ? BuiltInCatalog() : CatalogOf(options.resources),
                                      fmt::format("127.0.0.1:{}", port));
  ConfigMapStore store;
  for (const StaticConfigMap& cm : options.configmaps) store.Put(cm.ns, cm.name, cm.data);
  for (const StaticConfigMap& cm : options.configmaps) {
    const std::string list = fmt::format("/api/v1/namespaces/{}/configmaps", cm.ns);
    site.documents[list + "/" + cm.name] = store.Object(cm.ns, cm.name).value_or("{}");
    site.documents[list] = store.List(cm.ns).body;
  }
  return site;
}

// Exact-match locations for the written documents take precedence over the ConfigMap regex, which
// in turn takes precedence over the catch-all "/" prefix, giving 200, NotFound Status and plain
// 404 in that order.
std::string nginxConfig(const std::string& dir, int port, const NginxApiServer::Options& options,
                        const std::vector<std::pair<std::string, std::string>>& locations) {
  std::string c;
  // The master stays in the foreground as our child. It is needed: without
  // one, nginx 1.22 crashes on the inherited listening socket.
  c += fmt::format("daemon off;\nmaster_process on;\nworker_processes {};\n", std::max(options.workers, 1));
  // Workers started by root would switch to "nobody" and lose access to the
  // private directory.
  if (::geteuid() == 0) c += "user root root;\n";
  // The pid file and error log sit in the private directory, so nothing outside it needs to be
  // writable.
  c += fmt::format("pid {0}/nginx.pid;\nerror_log {0}/error.log warn;\n", dir);
  c += "events { worker_connections 4096; }\n";
  c += "http {\n";
  c += "  access_log off;\n  server_tokens off;\n  etag off;\n  default_type application/json;\n";
  // Each temporary path points into dir/temp, which prepareAndSpawn creates before nginx starts.
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    c += fmt::format("  {}_temp_path {}/temp/{};\n", temp, dir, temp);
  }
  c += "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n";
  // The documents never change: keep them open rather than opening each one
  // per request.
  c += "  open_file_cache max=1000 inactive=600s;\n  open_file_cache_valid 3600s;\n";
  c += "  server {\n";
  c += fmt::format("    listen 127.0.0.1:{} ssl;\n", port);
  c += fmt::format("    ssl_certificate {0}/server.crt;\n    ssl_certificate_key {0}/server.key;\n", dir);
  c += "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache builtin:1000;\n";
  // The server-level check runs before any location, so a request without exactly "Bearer <token>"
  // gets the 401 Status body whatever its path.
  c += fmt::format("    if ($http_authorization != \"Bearer {}\") {{ return 401 '{}'; }}\n", options.token,
                   StatusBody(401, "Unauthorized", "Unauthorized"));
  for (const auto& [path, file] : locations) {
    c += fmt::format("    location = {} {{ alias {}; }}\n", path, file);
  }
  // A ConfigMap that was not given; its name is safe to echo, the pattern
  // allows no character that needs escaping in JSON.
  c += "    location ~ \"^/api/v1/namespaces/[a-z0-9.-]+/configmaps/([a-z0-9.-]+)$\" {\n";
  // nginx unescapes \\ and \" inside quotes, so the JSON escapes double up.
  c += R"(      return 404 '{"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
       R"("message":"configmaps \\\"$1\\\" not found","reason":"NotFound",)"
       R"("details":{"name":"$1","kind":"configmaps"},"code":404}';)"
       "\n";
  c += "    }\n";
  c += fmt::format("    location / {{ return 404 '{}'; }}\n",
                   StatusBody(404, "NotFound", "the server could not find the requested resource", StatusDetails{}));
  c += "  }\n}\n";
  return c;
}

// fork and exec; between them only async-signal-safe calls.
Result<pid_t> spawnNginx(const std::string& nginx, const std::string& dir, int listenFd) {
  const std::string prefix = dir + "/";
  const std::string conf = dir + "/nginx.conf";
  const std::string errorLog = dir + "/error.log";
  const std::string stderrPath = dir + "/stderr.log";
  // nginx takes listening sockets from its parent through this variable and
  // uses one for the "listen" line with the same address: no port race.
  const std::string inherited = fmt::format("NGINX={};", listenFd);
  // The -e option sends errors to the private directory even before the configuration is read.
  std::vector<std::string> args = {nginx, "-p", prefix, "-c", conf, "-e", errorLog};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {inherited, "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Both files are opened before fork so the child only has to dup2 them onto its standard
  // descriptors.
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const int errFd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (devNull < 0 || errFd < 0) {
    Error e = systemError("opening nginx's standard files");
    if (devNull >= 0) ::close(devNull);
    if (errFd >= 0) ::close(errFd);
    return std::unexpected(e);
  }
  // Recorded before fork: if the parent died before prctl took effect, getppid no longer matches
  // and the child exits instead of outliving it.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
    // The child inherits main's blocked SIGTERM, SIGINT and SIGHUP; clearing the mask lets nginx
    // react to stopAndReap's SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(errFd, 2);
    // Clears close-on-exec only in the child, so execve keeps the listening socket for nginx while
    // the parent's copy stays marked.
    const int flags = ::fcntl(listenFd, F_GETFD);
    ::fcntl(listenFd, F_SETFD, flags & ~FD_CLOEXEC);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Saved because the close calls below may change errno before the fork error is built.
  const int forkErrno = errno;
  ::close(devNull);
  ::close(errFd);
  if (pid < 0) {
    errno = forkErrno;
    return std::unexpected(systemError("fork"));
  }
  return pid;
}

// Polls every 5 ms until the child is reaped or waitpid fails for another reason than EINTR, such
// as the child being already reaped; after five seconds it sends SIGKILL and waits blocking.
void stopAndReap(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Joins the redirected stderr with nginx's error log and trims trailing newlines and spaces,
// falling back to a fixed text when both are empty.
std::string nginxMessages(const std::string& dir) {
  std::string text = readFile(dir + "/stderr.log") + readFile(dir + "/error.log");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text.empty() ? "no messages" : text;
}

// Waits until nginx answers /version with the token. On failure nginx has
// been stopped and reaped.
Result<> awaitReady(pid_t pid, const std::string& url, const std::string& caPem, const std::string& token,
                    const std::string& dir) {
  Result<std::unique_ptr<TestHttpsClient>> client = TestHttpsClient::New(url, caPem, token);
  if (!client) {
    stopAndReap(pid);
    return std::unexpected(client.error());
  }
  (*client)->SetTimeout(std::chrono::milliseconds(1000));
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  for (;;) {
    // The exit check comes first, so a configuration nginx refuses is reported at once with its
    // messages instead of after the timeout; a child killed by signal 11 is reported as status
    // 139.
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return std::unexpected(Error::New(fmt::format("nginx exited with status {}: {}",
                                                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
                                                    nginxMessages(dir))));
    }
    // Each attempt is capped at one second and retried every 20 ms; any reply other than 200,
    // including a 401 for a token mismatch, counts as not ready.
    Result<TestHttpsClient::Reply> reply = (*client)->Get("/version");
    if (reply && reply->status == 200) return Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      std::string last = reply ? fmt::format("HTTP {}", reply->status) : reply.error().Text();
      stopAndReap(pid);
      return std::unexpected(
          Error::New(fmt::format("nginx did not answer in time ({}): {}", last, nginxMessages(dir))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Uses TMPDIR when set and non-empty, otherwise /tmp; mkdtemp replaces the X's and creates the
// directory readable only by its owner.
Result<std::string> makeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/calvane-nginx-XXXXXX", base != nullptr && *base != '\0' ? base : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(systemError("mkdtemp"));
  return pattern;
}

Result<pid_t> prepareAndSpawn(const NginxApiServer::Options& options, const std::string& dir,
                              const TestCertificates& certificates, int listenFd, int port) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/temp", ec);
  std::filesystem::create_directories(dir + "/docs", ec);
  if (ec) return std::unexpected(Error::New(fmt::format("creating {}: {}", dir, ec.message())));
  if (Result<> r = writeFile(dir + "/server.crt", certificates.serverCertPem); !r) return std::unexpected(r.error());
  if (Result<> r = writeFile(dir + "/server.key", certificates.serverKeyPem); !r) return std::unexpected(r.error());

  std::vector<std::pair<std::string, std::string>> locations;
  // Documents are written in the map's path order and numbered by count, so the first path goes to
  // docs/0.json, the next to docs/1.json. Each path goes unquoted into a location line, hence the
  // check.
  for (const auto& [path, body] : siteOf(options, port).documents) {
    if (!safeForConfig(path) || path.find(' ') != std::string::npos) {
      return std::unexpected(Error::New(fmt::format("path {:?} cannot be served by nginx", path)));
    }
    const std::string file = fmt::format("{}/docs/{}.json", dir, locations.size());
    if (Result<> r = writeFile(file, body); !r) return std::unexpected(r.error());
    locations.emplace_back(path, file);
  }
  if (Result<> r = writeFile(dir + "/nginx.conf", nginxConfig(dir, port, options, locations)); !r) {
    return std::unexpected(r.error());
  }
  return spawnNginx(options.nginx, dir, listenFd);
}

}  // namespace

// The cheap checks and certificate creation come before the directory exists, so their failures
// leave nothing to remove.
Result<std::unique_ptr<NginxApiServer>> NginxApiServer::Start(Options options) {
  if (!validToken(options.token)) {
    return std::unexpected(Error::New("the token may hold only letters, digits and \"-._~+/=\""));
  }
  if (::access(options.nginx.c_str(), X_OK) != 0) return std::unexpected(systemError(options.nginx));
  Result<TestCertificates> certificates = NewTestCertificates();
  if (!certificates) return std::unexpected(Error::Wrap(certificates.error(), "making the test certificates"));
  Result<std::string> dir = makeTempDir();
  if (!dir) return std::unexpected(dir.error());
  Result<std::pair<int, int>> listening = listenOnLoopback();
  if (!listening) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return std::unexpected(listening.error());
  }
  const auto [listenFd, port] = *listening;
  Result<pid_t> pid = prepareAndSpawn(options, *dir, *certificates, listenFd, port);
  // nginx holds its own copy of the socket now.
  ::close(listenFd);
  const std::string url = fmt::format("https://127.0.0.1:{}", port);
  // Readiness is only awaited when a child was spawned; otherwise the spawn error is carried on,
  // so one cleanup path serves both.
  Result<> ready =
      pid ? awaitReady(*pid, url, certificates->caPem, options.token, *dir) : Result<>(std::unexpected(pid.error()));
  if (!ready) {
    std::error_code ec;
    std::filesystem::remove_all(*dir, ec);
    return std::unexpected(Error::Wrap(ready.error(), "starting nginx"));
  }
  // The object takes ownership of the child and the directory; its destructor releases both.
  return std::unique_ptr<NginxApiServer>(
      new NginxApiServer(*dir, *pid, url, std::move(certificates->caPem), options.token));
}

// Stops nginx first so it no longer writes into the directory that is then removed.
NginxApiServer::~NginxApiServer() {
  stopAndReap(pid_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Returns an empty string on failure, which main treats as an error and exits with status 1.
std::string NginxApiServer::WriteKubeconfig(const std::string& dir) const {
  Result<std::string> path = WriteKubeconfigFile(dir, url_, caPem_, token_);
  return path ? *path : std::string();
}

}  // namespace calvane::testing
