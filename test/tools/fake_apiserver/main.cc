// calvane-fake-apiserver: runs a stand-in Kubernetes API server for the demo
// and for benchmarks. Prints one line, "<url>" or "<url> <kubeconfig path>",
// then serves until SIGTERM or SIGINT, or until its standard input closes
// when that is a pipe or a socket (so a parent that dies takes it along).
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/json/json.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"

namespace {

using calvane::Error;
using calvane::Result;
using calvane::testing::StaticConfigMap;

// Printed after the error text whenever flag parsing fails; main then exits with status 2.
constexpr std::string_view kUsage =
    "usage: calvane-fake-apiserver [--kubeconfig-dir DIR] [--token TOKEN]\n"
    "                              [--configmap NAMESPACE/NAME=FILE]... [--deny VERB:WHAT]...\n"
    "                              [--nginx]\n"
    "\n"
    "FILE holds a ConfigMap as JSON (its \"data\" is used), a JSON object of texts,\n"
    "or key=value lines. --deny refuses a verb on a resource (\"create:configmaps\")\n"
    "or a path (\"get:/apis*\"), also in SelfSubjectAccessReviews. --nginx serves the\n"
    "same documents read-only from nginx.\n";

// Filled by parseFlags; by the time it returns, every --configmap file has already been read, so a
// missing or malformed file stops the program before any server starts.
struct Flags {
  std::string kubeconfigDir;
  std::string token = "calvane-test-token";
  std::vector<StaticConfigMap> configmaps;
  std::vector<calvane::testing::AccessRule> denied;
  bool nginx = false;
};

// Splits at the first colon, and a leading "/" after it picks path over resource:
// "create:configmaps" gives verb "create" and resource "configmaps", while "get:/apis*" gives verb
// "get" and path "/apis*".
Result<calvane::testing::AccessRule> parseDenyFlag(std::string_view value) {
  const std::size_t colon = value.find(':');
  // Rejecting an empty remainder here keeps what.front() below from reading an empty view.
  if (colon == std::string_view::npos || colon + 1 == value.size()) {
    return std::unexpected(Error::New(fmt::format("--deny {:?}: expected VERB:RESOURCE or VERB:/PATH", value)));
  }
  calvane::testing::AccessRule rule;
  rule.verb = std::string(value.substr(0, colon));
  std::string_view what = value.substr(colon + 1);
  (what.front() == '/' ? rule.path : rule.resource) = std::string(what);
  return rule;
}

// Every value must be a JSON string; the first one that is not stops the whole file with an error
// naming its key.
Result<std::map<std::string, std::string>> dataFromObject(const calvane::json::Object& object) {
  std::map<std::string, std::string> data;
  for (const auto& [key, value] : object) {
    if (!value.IsString()) return std::unexpected(Error::New(fmt::format("value of {:?} is not a text", key)));
    data.emplace(key, value.AsString());
  }
  return data;
}

// Tries three formats in order: a ConfigMap object, a plain JSON object of texts, then key=value
// lines. Text that does not parse as JSON, or parses to something other than an object, falls
// through to the line format.
Result<std::map<std::string, std::string>> readData(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read {}", path)));
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();

  if (Result<calvane::json::Value> parsed = calvane::json::Parse(text); parsed && parsed->IsObject()) {
    const calvane::json::Object& object = parsed->AsObject();
    const calvane::json::Value* data = object.Find("data");
    // Both "kind" and "data" are needed to count as a ConfigMap; an object with only "data" is
    // read as a plain map in which "data" is just another key.
    if (data != nullptr && object.Find("kind") != nullptr) {
      // A ConfigMap whose "data" is null yields an empty map rather than an error.
      if (data->IsNull()) return std::map<std::string, std::string>();
      if (!data->IsObject()) return std::unexpected(Error::New(fmt::format("{}: data is not an object", path)));
      return dataFromObject(data->AsObject());
    }
    return dataFromObject(object);
  }
  std::map<std::string, std::string> data;
  std::istringstream lines(text);
  std::string line;
  // The counter advances on skipped comment and blank lines too, so error messages give the real
  // line of the file.
  for (int number = 1; std::getline(lines, line); ++number) {
    // Drops the carriage return of CRLF files so it does not end up in the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Splits at the first "=", so "a=b=c" gives key "a" with value "b=c"; an empty key is refused,
    // an empty value is kept, and a repeated key overwrites the earlier one.
    if (eq == std::string::npos || eq == 0) {
      return std::unexpected(Error::New(fmt::format("{}:{}: expected key=value", path, number)));
    }
    data[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return data;
}

// The slash is searched only before the first "=", so slashes in the file path do not count:
// "kube-system/cfg=/tmp/x.json" gives namespace "kube-system", name "cfg" and file "/tmp/x.json".
// Empty namespaces and names are refused.
Result<StaticConfigMap> parseConfigMapFlag(std::string_view value) {
  const std::size_t eq = value.find('=');
  const std::size_t slash = value.substr(0, eq).find('/');
  if (eq == std::string_view::npos || slash == std::string_view::npos || slash == 0 || slash + 1 == eq) {
    return std::unexpected(Error::New(fmt::format("--configmap {:?}: expected NAMESPACE/NAME=FILE", value)));
  }
  StaticConfigMap cm;
  cm.ns = std::string(value.substr(0, slash));
  cm.name = std::string(value.substr(slash + 1, eq - slash - 1));
  Result<std::map<std::string, std::string>> data = readData(std::string(value.substr(eq + 1)));
  if (!data) return std::unexpected(Error::Wrap(data.error(), fmt::format("--configmap {}", value)));
  cm.data = std::move(*data);
  return cm;
}

// Flags may come in any order and repeat; --token and --kubeconfig-dir keep their last value,
// while --configmap and --deny accumulate. The first bad argument ends parsing.
Result<Flags> parseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the loop index itself, so the consumed value is not seen again as an argument.
    auto next = [&]() -> Result<std::string> {
      if (i + 1 >= argc) return std::unexpected(Error::New(fmt::format("{} needs a value", arg)));
      return std::string(argv[++i]);
    };
    if (arg == "--nginx") {
      flags.nginx = true;
    } else if (arg == "--kubeconfig-dir" || arg == "--token" || arg == "--configmap" || arg == "--deny") {
      Result<std::string> value = next();
      if (!value) return std::unexpected(value.error());
      if (arg == "--deny") {
        Result<calvane::testing::AccessRule> rule = parseDenyFlag(*value);
        if (!rule) return std::unexpected(rule.error());
        flags.denied.push_back(std::move(*rule));
      } else if (arg == "--kubeconfig-dir") {
        flags.kubeconfigDir = *value;
      } else if (arg == "--token") {
        flags.token = *value;
      } else {
        Result<StaticConfigMap> cm = parseConfigMapFlag(*value);
        if (!cm) return std::unexpected(cm.error());
        flags.configmaps.push_back(std::move(*cm));
      }
    } else {
      return std::unexpected(Error::New(fmt::format("unknown argument {:?}", arg)));
    }
  }
  return flags;
}

// Standard input is watched only when it is a pipe or a socket: a terminal or
// /dev/null (a background job's input) would end the server at once.
bool stdinIsPipe() {
  struct stat st {};
  return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// Blocks with no timeout and returns on signal readiness, on end of file or a hard read error on
// standard input, or on any poll failure other than EINTR. Bytes read from standard input are
// discarded.
void serveUntilTold(int signalFd) {
  const bool watchStdin = stdinIsPipe();
  // The standard input entry is always present but only polled when the count passed is 2.
  pollfd fds[2] = {{signalFd, POLLIN, 0}, {0, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, watchStdin ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The pending signal is left unread; returning is enough to end the program.
    if (fds[0].revents != 0) return;
    if (watchStdin && fds[1].revents != 0) {
      char buffer[512];
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
    }
  }
}

// Works for both server types through URL and WriteKubeconfig. The line is printed only after the
// kubeconfig exists, so a reader that sees the path can open it at once.
template <class Server>
int run(const Flags& flags, Server& server, int signalFd) {
  std::string line = server.URL();
  if (!flags.kubeconfigDir.empty()) {
    const std::string path = server.WriteKubeconfig(flags.kubeconfigDir);
    if (path.empty()) {
      fmt::print(stderr, "calvane-fake-apiserver: cannot write a kubeconfig into {}\n", flags.kubeconfigDir);
      return 1;
    }
    line += " " + path;
  }
  fmt::print("{}\n", line);
  // Flushed explicitly because stdout to a pipe is buffered and the program then blocks; the
  // parent would otherwise never see the line.
  std::fflush(stdout);
  serveUntilTold(signalFd);
  return 0;
}

}  // namespace

// Exits with 2 for usage errors and 1 for failures to start.
int main(int argc, char** argv) {
  Result<Flags> flags = parseFlags(argc, argv);
  if (!flags) {
    fmt::print(stderr, "calvane-fake-apiserver: {}\n{}", flags.error().Text(), kUsage);
    return 2;
  }
  // Blocked before any server thread starts, so every thread inherits it and
  // the signals reach only the signalfd.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // SIGHUP is blocked and routed to the signalfd too, so a closing terminal also stops the server
  // through serveUntilTold.
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  const int signalFd = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signalFd < 0) {
    std::perror("calvane-fake-apiserver: signalfd");
    return 1;
  }

  // nginx serves fixed files written at start, so ConfigMaps go in through its options, and access
  // rules have nowhere to apply.
  if (flags->nginx) {
    if (!flags->denied.empty()) {
      fmt::print(stderr, "calvane-fake-apiserver: --deny needs the own server, not --nginx\n");
      return 2;
    }
    calvane::testing::NginxApiServer::Options options;
    options.token = flags->token;
    options.configmaps = flags->configmaps;
    Result<std::unique_ptr<calvane::testing::NginxApiServer>> server =
        calvane::testing::NginxApiServer::Start(std::move(options));
    if (!server) {
      fmt::print(stderr, "calvane-fake-apiserver: {}\n", server.error().Text());
      return 1;
    }
    return run(*flags, **server, signalFd);
  }
  calvane::testing::FakeApiServer::Options options;
  options.token = flags->token;
  Result<std::unique_ptr<calvane::testing::FakeApiServer>> server =
      calvane::testing::FakeApiServer::Start(std::move(options));
  if (!server) {
    fmt::print(stderr, "calvane-fake-apiserver: {}\n", server.error().Text());
    return 1;
  }
  // ConfigMaps and rules are installed before run prints the URL, so no client can reach the
  // server while it is still empty.
  for (const StaticConfigMap& cm : flags->configmaps) (*server)->PutConfigMap(cm.ns, cm.name, cm.data);
  for (const calvane::testing::AccessRule& rule : flags->denied) (*server)->Deny(rule);
  return run(*flags, **server, signalFd);
}
