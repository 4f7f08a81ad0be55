/*
 * Runs exec credential plug-ins and keeps their credentials in memory, one slot for each distinct
 * plug-in configuration. GetExecCredential finds the slot through slotFor and returns its
 * credential while it has not expired. Otherwise it runs the plug-in while holding the slot's
 * runMu, through runPlugin. runPlugin builds argv and the environment, runs the command with a
 * timeout and an output cap, and passes its standard output to ParseExecCredential. Each slot's mu
 * guards the credential and its expiry, while runMu only keeps runs one at a time.
 * ForgetExecCredential clears a slot still holding a refused credential, so the next
 * GetExecCredential runs the plug-in again.
 */
#include "src/kube/exec_credential.h"

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "src/base/rfc3339.h"
#include "src/json/json.h"
#include "src/kube/file_util.h"
#include "src/kube/run_command.h"

// The process environment, which pluginEnvironment copies in full before adding the configured
// variables.
extern char** environ;

namespace calvane::kube {
namespace {

// Output cap passed to RunCommand: 1 << 20 is 1,048,576 bytes.
constexpr std::size_t kMaxPluginOutput = 1 << 20;

// One plug-in configuration's credential. Safe for concurrent use: run_mu
// makes concurrent askers wait for one run instead of starting their own.
struct Slot {
  // Held for a whole plug-in run, so callers that miss the cache queue here and afterwards find
  // the stored result instead of starting a run.
  std::mutex runMu;
  std::mutex mu;
  std::optional<ExecCredential> credential;  // guarded by mu
  // Compared with WallClockNs() using '>', so a credential is still good at exactly this instant
  // and stale one nanosecond later.
  std::int64_t expiresNs = 0;                // guarded by mu; 0: never
};

// Lives until exit.
struct Slots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> byKey;  // guarded by mu
};

Slots& slots() {
  // Allocated once and never deleted, so no destructor tears the map down while other threads may
  // still use it at exit.
  static Slots* const instance = new Slots;
  return *instance;
}

// Every configuration field goes into the key, so configurations that differ in any of them get
// separate slots. Args and env entries carry their length: one arg "x\ny" gives "a3\nx\ny\n",
// while the two args "x" and "y" give "a1\nx\na1\ny\n".
std::string slotKey(const ExecConfig& exec) {
  std::string key = fmt::format("{}\n{}\n{}\n{}\n", exec.apiVersion, exec.command, exec.baseDir, exec.interactiveMode);
  for (const auto& arg : exec.args) key += fmt::format("a{}\n{}\n", arg.size(), arg);
  for (const auto& [name, value] : exec.env) key += fmt::format("e{}\n{}={}\n", name.size(), name, value);
  return key;
}

std::shared_ptr<Slot> slotFor(const ExecConfig& exec) {
  Slots& all = slots();
  std::lock_guard lock(all.mu);
  // operator[] inserts an empty pointer for a new key, and the next line fills it. Nothing here
  // erases an entry, so a slot lives until exit and all callers with the same key share it.
  std::shared_ptr<Slot>& slot = all.byKey[slotKey(exec)];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// Returns a copy taken under mu, so the caller never reads the slot after unlocking. Returns
// nullopt when nothing is cached or the expiry has passed.
std::optional<ExecCredential> unexpired(Slot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.credential) return std::nullopt;
  if (slot.expiresNs != 0 && WallClockNs() > slot.expiresNs) return std::nullopt;
  return slot.credential;
}

// Later insert_or_assign calls win: exec.env overrides inherited variables, and
// KUBERNETES_EXEC_INFO overrides both. The map also leaves the result sorted by name, with one
// entry for each name.
std::vector<std::string> pluginEnvironment(const ExecConfig& exec) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    // An entry with no '=' has no name to key on, so it is dropped.
    if (eq == std::string_view::npos) continue;
    vars.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [name, value] : exec.env) vars.insert_or_assign(name, value);
  // This process never has a terminal to offer, so plug-ins must not prompt.
  vars.insert_or_assign(
      "KUBERNETES_EXEC_INFO",
      fmt::format(R"({{"kind":"ExecCredential","apiVersion":"{}","spec":{{"interactive":false}}}})", exec.apiVersion));
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(fmt::format("{}={}", name, value));
  return out;
}

// Returns nullptr when the member is absent; otherwise returns whatever GetString yields for it.
const std::string* textMember(const json::Object& object, std::string_view name) {
  const json::Value* v = object.Find(name);
  return v == nullptr ? nullptr : v->GetString();
}

}  // namespace

// Errors never quote the output: it holds the credential.
Result<ParsedExecCredential> ParseExecCredential(const ExecConfig& exec, std::string_view output) {
  const std::string& cmd = exec.command;
  Result<json::Value> doc = json::Parse(output);
  if (!doc || !doc->IsObject()) {
    return std::unexpected(
        Error::Plain(fmt::format("exec plugin \"{}\": output is not an ExecCredential JSON object", cmd)));
  }
  const json::Object& root = doc->AsObject();
  const std::string* kind = textMember(root, "kind");
  const std::string* apiVersion = textMember(root, "apiVersion");
  if (kind == nullptr || *kind != "ExecCredential") {
    return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\": output is not of kind ExecCredential", cmd)));
  }
  if (apiVersion == nullptr || *apiVersion != exec.apiVersion) {
    return std::unexpected(
        Error::Plain(fmt::format("exec plugin is configured to use API version {}, plugin returned version {}",
                                 exec.apiVersion, apiVersion == nullptr ? std::string() : *apiVersion)));
  }
  const json::Value* status = root.Find("status");
  if (status == nullptr || !status->IsObject()) {
    return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\" didn't return a status field", cmd)));
  }
  const json::Object& st = status->AsObject();
  ParsedExecCredential parsed;
  // A missing or null member stays empty; any other value that is not text fails the whole parse.
  for (auto [name, out] :
       {std::pair{"token", &parsed.credential.token}, std::pair{"clientCertificateData", &parsed.credential.certPem},
        std::pair{"clientKeyData", &parsed.credential.keyPem}}) {
    const json::Value* v = st.Find(name);
    if (v == nullptr || v->IsNull()) continue;
    if (!v->IsString()) {
      return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\": status.{} is not a text", cmd, name)));
    }
    *out = v->AsString();
  }
  const ExecCredential& c = parsed.credential;
  // Certificate and key come as a pair, so having exactly one of them set is an error.
  if (c.certPem.empty() != c.keyPem.empty()) {
    return std::unexpected(
        Error::Plain(fmt::format("exec plugin \"{}\" returned only certificate or key, not both", cmd)));
  }
  // Together with the pair check, the output must hold a token, a cert/key pair, or both.
  if (c.token.empty() && c.certPem.empty()) {
    return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\" didn't return a token or cert/key pair", cmd)));
  }
  if (c.token.find_first_of("\r\n") != std::string::npos) {
    return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\" returned a token with a line break", cmd)));
  }
  // A missing or null expiry leaves expiresNs at 0, which the cache reads as never expiring.
  if (const json::Value* exp = st.Find("expirationTimestamp"); exp != nullptr && !exp->IsNull()) {
    std::optional<Rfc3339Time> expires = exp->IsString() ? ParseRfc3339(exp->AsString()) : std::nullopt;
    if (!expires) {
      std::string why = exp->IsString() ? fmt::format("not an RFC 3339 time: \"{}\"", exp->AsString()) : "not a text";
      return std::unexpected(Error::Plain(fmt::format("exec plugin \"{}\": status.expirationTimestamp: {}", cmd, why)));
    }
    // Saturates instead of wrapping, so a time beyond the int64 nanosecond range, such as
    // 2300-01-01, still compares as the future.
    parsed.expiresNs = expires->SaturatedUnixNanos();
  }
  return parsed;
}

namespace {

Result<ParsedExecCredential> runPlugin(const ExecConfig& exec) {
  // Checked before the command is looked up, so this error is returned even when the command does
  // not exist.
  if (exec.interactiveMode == "Always") {
    return std::unexpected(
        Error::Plain("exec plugin cannot support interactive mode: standard input is not a terminal"));
  }
  Result<std::string> path = LookPath(exec.command);
  if (!path) return std::unexpected(Error::Plain(fmt::format("exec plugin: {}", path.error().Text())));
  // argv[0] is the command as configured, while the resolved path is the file actually run.
  std::vector<std::string> argv{exec.command};
  argv.insert(argv.end(), exec.args.begin(), exec.args.end());
  // The 60 s timeout becomes 60000 ms.
  Result<CommandResult> ran =
      RunCommand(*path, argv, pluginEnvironment(exec),
                 std::chrono::duration_cast<std::chrono::milliseconds>(kExecPluginTimeout), kMaxPluginOutput);
  if (!ran) return std::unexpected(Error::Plain(fmt::format("exec plugin: {}", ran.error().Text())));
  // Checked before the exit code, so a killed plug-in reports its signal.
  if (ran->signal != 0) {
    return std::unexpected(
        Error::Plain(fmt::format("exec plugin: command \"{}\" was killed by signal {}", exec.command, ran->signal)));
  }
  if (ran->exitCode != 0) {
    return std::unexpected(
        Error::Plain(fmt::format("exec plugin: command \"{}\" failed with exit code {}", exec.command, ran->exitCode)));
  }
  return ParseExecCredential(exec, ran->output);
}

}  // namespace

Result<ExecCredential> GetExecCredential(const ExecConfig& exec) {
  std::shared_ptr<Slot> slot = slotFor(exec);
  if (auto cached = unexpired(*slot)) return std::move(*cached);
  // Takes the per-slot run lock only after the lock-free cache check misses, so cached answers
  // never wait behind a run.
  std::lock_guard run(slot->runMu);
  // Another thread may have run the plug-in while this one waited.
  if (auto cached = unexpired(*slot)) return std::move(*cached);
  Result<ParsedExecCredential> parsed = runPlugin(exec);
  // Failures are not stored, so each waiting caller that takes runMu after a failed run finds the
  // slot empty and runs the plug-in itself.
  if (!parsed) return std::unexpected(parsed.error());
  // The store happens under mu while runMu is still held, so a caller rechecking after runMu
  // already sees it.
  std::lock_guard lock(slot->mu);
  slot->credential = parsed->credential;
  slot->expiresNs = parsed->expiresNs;
  return std::move(parsed->credential);
}

// Compares the whole credential, so a credential that another caller has already replaced stays
// cached. expiresNs is left as it is, and unexpired looks at the credential first.
void ForgetExecCredential(const ExecConfig& exec, const ExecCredential& refused) {
  std::shared_ptr<Slot> slot = slotFor(exec);
  std::lock_guard lock(slot->mu);
  if (slot->credential && *slot->credential == refused) slot->credential.reset();
}

}  // namespace calvane::kube
