// calvane-fake-host: starts a plug-in as the host does and runs commands
// against it. See README.md beside this file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "src/base/base64.h"
#include "src/json/json.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::fakehost {
namespace {

// Printed to stdout for --help and to stderr on usage errors.
constexpr char kUsage[] = R"(usage: calvane-fake-host --plugin PATH [options] COMMAND [ARGS] [-- COMMAND [ARGS]]...

Starts PATH as the host would, checks its handshake line, runs each command
on one connection and prints one JSON line per command. Unless a `shutdown`
command ran, the plug-in is shut down through its controller at the end.

options:
  --env K=V            set a variable for the plug-in (KUBECONFIG, ORMUND_NAMESPACE, ...)
  --unset K            remove a variable
  --cookie V           value of ORMUND_PLUGIN (default: the host's cookie)
  --versions V         PLUGIN_PROTOCOL_VERSIONS (default "2")
  --socket-dir D       PLUGIN_UNIX_SOCKET_DIR (default: a fresh temporary directory)
  --group G            PLUGIN_UNIX_SOCKET_GROUP
  --multiplex V        PLUGIN_MULTIPLEX_GRPC; with one of the true spellings the session
                       below is used when the plug-in announces it, as the host does
  --mux                run one multiplexed session over one connection, every command on a
                       stream of it (sets PLUGIN_MULTIPLEX_GRPC to "true" unless --multiplex
                       gives a value)
  --plain              plain connections even when multiplexing was asked for and announced
  --tls                mutual TLS: make a client certificate, pass it in PLUGIN_CLIENT_CERT,
                       and connect over TLS (on every stream when multiplexed) trusting only
                       the announced server certificate
  --timeout SECONDS    for the handshake, each call and the exit (default 30)
  --quiet              do not copy the plug-in's standard error to ours

commands:
  handshake                               the handshake line's fields
  services                                services listed by server reflection
  health [SERVICE]                        grpc.health.v1.Health/Check
  list                                    generated.PluginLister/ListPlugins
  call SERVICE/METHOD JSON                any unary method, request and response as JSON
  backup-applies-to NAME                  generated.BackupItemAction/AppliesTo
  backup-execute NAME ITEM [BACKUP]       generated.BackupItemAction/Execute (files of JSON)
  restore-applies-to NAME                 generated.RestoreItemAction/AppliesTo
  restore-execute NAME ITEM [FROM_BACKUP] [RESTORE]
                                          generated.RestoreItemAction/Execute (FROM_BACKUP defaults to ITEM)
  shutdown                                plugin.GRPCController/Shutdown, then the exit status

Bytes fields (items) travel base64-encoded in the JSON of `call`; the execute
commands read and print items as plain JSON. Exit status: 0 when every command
succeeded, 1 otherwise, 2 for a usage error.
)";

// Returns `s` as a quoted, escaped JSON string. Every string placed into the hand-built JSON
// output goes through this.
std::string quoted(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s);
  return out;
}

// Reads the whole file as raw bytes; only a failure to open it is reported.
Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read {}", path)));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The response with every base64 "item" member shown as the JSON it holds.
std::string itemsAsJSON(const std::string& response) {
  // A response that is not a JSON object comes back unchanged. Otherwise each member is re-encoded
  // in turn, and a failed encode shows as null.
  Result<json::Value> parsed = json::Parse(response);
  if (!parsed || !parsed->IsObject()) return response;
  json::Object& object = parsed->AsObject();
  std::string out = "{";
  for (auto& [key, value] : object) {
    // A comma goes before every member except the first; until then `out` is just "{".
    if (out.size() > 1) out += ",";
    out += quoted(key) + ":";
    if (key == "item" && value.IsString()) {
      // The decoded item is inserted as raw text, not quoted, so a JSON item shows as nested JSON.
      out += Base64Decode(value.AsString()).value_or("<not base64>");
    } else {
      Result<std::string> encoded = json::Encode(value);
      out += encoded ? *encoded : "null";
    }
  }
  return out + "}";
}

// State shared by every command of one run: the plug-in process, the one channel all commands use,
// a reflection client on that channel, the per-call timeout, and whether a shutdown command
// already ran, so main does not shut down again.
struct Session {
  PluginProcess& plugin;
  std::shared_ptr<grpc::Channel> channel;
  ReflectionClient client;
  std::chrono::milliseconds timeout;
  bool shutDown = false;
};

// Runs one command chosen by its first word and returns its single JSON result, or an Error. cmd
// is never empty here, because main skips empty groups.
Result<std::string> run(Session& s, const std::vector<std::string>& cmd) {
  const std::string& name = cmd[0];
  // arg(i) gives "" past the end, so `health` without SERVICE asks about the empty service name,
  // which gRPC health treats as the whole server.
  auto arg = [&](std::size_t i) -> std::string { return i < cmd.size() ? cmd[i] : std::string(); };
  // need(n) counts arguments after the command word. For example, `call` needs 2, so cmd must hold
  // at least 3 entries.
  auto need = [&](std::size_t n) -> Result<> {
    if (cmd.size() < n + 1) return std::unexpected(Error::New(fmt::format("{} needs {} argument(s)", name, n)));
    return Ok();
  };
  if (name == "handshake") {
    // The handshake can be dereferenced because main runs commands only after WaitHandshake
    // succeeded.
    const Handshake& h = *s.plugin.handshake();
    return fmt::format(R"({{"core":{},"version":{},"network":{},"address":{},"protocol":{},"cert":{},"multiplex":{}}})",
                       h.coreVersion, h.appVersion, quoted(h.network), quoted(h.address), quoted(h.protocol),
                       quoted(h.serverCert), h.multiplex ? quoted(*h.multiplex) : "null");
  }
  if (name == "services") {
    Result<std::vector<std::string>> names = s.client.ListServices();
    if (!names) return std::unexpected(names.error());
    std::string out = "[";
    for (const auto& n : *names) out += (out.size() > 1 ? "," : "") + quoted(n);
    return out + "]";
  }
  if (name == "health")
    return s.client.CallJSON("grpc.health.v1.Health/Check", fmt::format(R"({{"service":{}}})", quoted(arg(1))));
  if (name == "list") return s.client.CallJSON("generated.PluginLister/ListPlugins", "{}");
  if (name == "call") {
    if (auto ok = need(2); !ok) return std::unexpected(ok.error());
    return s.client.CallJSON(cmd[1], cmd[2]);
  }
  if (name == "backup-applies-to" || name == "restore-applies-to") {
    if (auto ok = need(1); !ok) return std::unexpected(ok.error());
    std::string service = name.starts_with("backup") ? "generated.BackupItemAction" : "generated.RestoreItemAction";
    return s.client.CallJSON(service + "/AppliesTo", fmt::format(R"({{"plugin":{}}})", quoted(cmd[1])));
  }
  if (name == "backup-execute" || name == "restore-execute") {
    // NAME and ITEM are required. Every argument from cmd[2] on is read as a file, so bodies[0] is
    // always ITEM.
    if (auto ok = need(2); !ok) return std::unexpected(ok.error());
    std::vector<std::string> bodies;
    for (std::size_t i = 2; i < cmd.size(); ++i) {
      Result<std::string> body = readFile(cmd[i]);
      if (!body) return std::unexpected(body.error());
      bodies.push_back(*body);
    }
    std::string request;
    if (name == "backup-execute") {
      // BACKUP defaults to an empty JSON object. File contents go base64-encoded because bytes
      // fields travel as base64 in JSON, and base64 needs no escaping inside the quotes.
      std::string backup = bodies.size() > 1 ? bodies[1] : "{}";
      request = fmt::format(R"({{"plugin":{},"item":"{}","backup":"{}"}})", quoted(cmd[1]), Base64Encode(bodies[0]),
                            Base64Encode(backup));
    } else {
      // Example: `restore-execute NAME item.json` sends item.json as both item and itemFromBackup,
      // and "{}" as restore.
      std::string fromBackup = bodies.size() > 1 ? bodies[1] : bodies[0];
      std::string restore = bodies.size() > 2 ? bodies[2] : "{}";
      request = fmt::format(R"({{"plugin":{},"item":"{}","itemFromBackup":"{}","restore":"{}"}})", quoted(cmd[1]),
                            Base64Encode(bodies[0]), Base64Encode(fromBackup), Base64Encode(restore));
    }
    std::string service = name.starts_with("backup") ? "generated.BackupItemAction" : "generated.RestoreItemAction";
    Result<std::string> response = s.client.CallJSON(service + "/Execute", request);
    if (!response) return std::unexpected(response.error());
    return itemsAsJSON(*response);
  }
  if (name == "shutdown") {
    // shutDown is set before waiting, so main never calls Shutdown a second time, even if the wait
    // fails. An error status from Shutdown is only reported; the command fails only if waiting for
    // the exit fails.
    grpc::Status status = s.plugin.Shutdown();
    s.shutDown = true;
    Result<ExitStatus> exit = s.plugin.WaitExit(s.timeout);
    if (!exit) return std::unexpected(exit.error());
    return fmt::format(R"({{"shutdown":{},"exit":{}}})", quoted(StatusError(status).Text()),
                       quoted(DescribeExit(*exit)));
  }
  return std::unexpected(Error::New(fmt::format("unknown command {:?}", name)));
}

int main(int argc, char** argv) {
  PluginOptions options;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  bool quiet = false;
  std::vector<std::vector<std::string>> commands;
  int i = 1;
  // Consumes the next argv entry as the flag's value and exits with 2 when there is none.
  // Advancing `i` here makes the loop's ++i step past that value.
  auto value = [&](std::string_view flag) -> const char* {
    if (i + 1 >= argc) {
      std::cerr << flag << " needs a value\n";
      std::exit(2);
    }
    return argv[++i];
  };
  // Flags are read until the first argument that does not start with "--". That argument begins
  // the commands.
  for (; i < argc && std::string_view(argv[i]).starts_with("--"); ++i) {
    std::string_view flag = argv[i];
    if (flag == "--plugin")
      options.binary = value(flag);
    else if (flag == "--env") {
      std::string kv = value(flag);
      std::size_t eq = kv.find('=');
      if (eq == std::string::npos) {
        std::cerr << "--env wants K=V\n";
        return 2;
      }
      options.env.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else if (flag == "--unset")
      options.env.emplace_back(value(flag), std::nullopt);
    else if (flag == "--cookie")
      options.cookie = value(flag);
    else if (flag == "--versions")
      options.protocolVersions = value(flag);
    else if (flag == "--socket-dir")
      options.socketDir = value(flag);
    else if (flag == "--group")
      options.socketGroup = value(flag);
    else if (flag == "--multiplex")
      options.multiplex = value(flag);
    else if (flag == "--tls")
      options.mutualTls = true;
    else if (flag == "--mux")
      options.multiplexSession = true;
    else if (flag == "--plain")
      options.multiplexSession = false;
    else if (flag == "--timeout")
      timeout = std::chrono::seconds(std::atoi(value(flag)));
    else if (flag == "--quiet")
      quiet = true;
    else if (flag == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "unknown option " << flag << "\n" << kUsage;
      return 2;
    }
  }
  // Commands are split on "--". For example, "health -- list" gives the groups {health} and
  // {list}. An empty group left by a doubled or trailing "--" is skipped when running.
  commands.emplace_back();
  for (; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--")
      commands.emplace_back();
    else
      commands.back().push_back(argv[i]);
  }
  // Both --plugin and at least one word of the first command are required.
  if (options.binary.empty() || commands.front().empty()) {
    std::cerr << kUsage;
    return 2;
  }
  // Only when --mux was given, and --multiplex set no value, is the plug-in asked to multiplex
  // with "true".
  if (options.multiplexSession == true && !options.multiplex) options.multiplex = "true";

  Result<std::unique_ptr<PluginProcess>> started = PluginProcess::Start(options);
  if (!started) {
    std::cerr << started.error().Text() << "\n";
    return 1;
  }
  PluginProcess& plugin = **started;
  int status = 0;
  // If the handshake fails, no command runs and the exit status is 1. The plug-in's stderr is
  // still copied below.
  if (Result<Handshake> h = plugin.WaitHandshake(timeout); !h) {
    std::cerr << h.error().Text() << "\n";
    status = 1;
  } else {
    // One channel serves every command, so they all share one connection.
    std::shared_ptr<grpc::Channel> channel = plugin.Connect();
    Session session{plugin, channel, ReflectionClient(channel, timeout), timeout};
    for (const auto& cmd : commands) {
      if (cmd.empty()) continue;
      Result<std::string> out = run(session, cmd);
      if (out) {
        std::cout << *out << "\n";
      } else {
        // A failed command prints {"error":...} in place of its result, so each command still
        // yields exactly one line. Later commands still run, but the exit status becomes 1.
        std::cout << R"({"error":)" << quoted(out.error().Text()) << "}\n";
        status = 1;
      }
      // Flushing after each line lets a reader act on results as they arrive.
      std::cout.flush();
    }
    if (!session.shutDown) {
      (void)plugin.Shutdown();
      // Unless a shutdown command already ran, the plug-in is shut down here. A failed wait, or
      // any exit status other than ExitStatus{0, std::nullopt}, sets the status to 1.
      if (Result<ExitStatus> exit = plugin.WaitExit(timeout); !exit || *exit != ExitStatus{0, std::nullopt}) status = 1;
    }
  }
  // The plug-in's captured stderr is copied once, after all command output, unless --quiet was
  // given.
  if (!quiet) std::cerr << plugin.Stderr();
  return status;
}

}  // namespace
}  // namespace calvane::fakehost

// The program's main forwards to the one in the anonymous namespace.
int main(int argc, char** argv) { return calvane::fakehost::main(argc, argv); }
