/*
 * Diagnoses whether the plug-in would work, without starting it. Checker::Run walks a fixed order
 * of checks (configuration, namespace, credentials, API server, rights, discovery, block list) and
 * appends CheckLines to report_ for each. A failed configuration, client or server contact ends
 * the run early and lists the later checks as skipped, so their names still appear. The finished
 * report goes to FormatCheckText or FormatCheckJSON; both of them, and Works, count only kFail
 * lines, so notes and skips never make the result fail.
 */
#include "src/cli/check.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/json/json.h"
#include "src/kube/client.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/server_queries.h"
#include "src/log/log_text.h"
#include "src/policy/block_list.h"
#include "src/policy/block_list_lint.h"
#include "src/policy/tables.h"

namespace calvane::cli {
namespace {

// The fix shown for a 403 from any request and for a needed right the server denies, so both read
// alike.
constexpr char kRBACFix[] =
    "bind a Role with get and create on configmaps in this namespace to the plug-in's identity (README: RBAC)";

std::string quoted(std::string_view text) { return QuoteText(text); }

// Describes where the client configuration came from: the service host and token path in a pod,
// otherwise the kubeconfig files joined by commas (or "(none)") and the quoted current context.
std::string origin(const kube::ClientConfig& config, const kube::ConfigSources& sources) {
  if (config.inCluster) {
    return fmt::format("in-cluster service account (KUBERNETES_SERVICE_HOST={}, token {})", sources.serviceHost,
                       sources.tokenPath);
  }
  std::string files = config.kubeconfigFiles.empty() ? std::string("(none)")
                                                     : fmt::format("{}", fmt::join(config.kubeconfigFiles, ", "));
  std::string context =
      config.context.empty() ? std::string("no current-context") : fmt::format("context {}", quoted(config.context));
  return fmt::format("kubeconfig {}, {}", files, context);
}

// Reports the first method present in this order, so a configuration with both a client
// certificate and a token is described by the certificate; with nothing set it reads as anonymous.
std::string authentication(const kube::ClientConfig& config) {
  if (!config.certData.empty() || !config.certFile.empty()) return "client certificate";
  if (!config.bearerTokenFile.empty()) return fmt::format("bearer token from {}", config.bearerTokenFile);
  if (!config.bearerToken.empty()) return "bearer token";
  if (config.exec) return fmt::format("exec credential plug-in {}", quoted(config.exec->command));
  if (!config.username.empty()) return "user name and password";
  return "no credentials (anonymous)";
}

// Zero when the error carries no ApiStatus, which fixFor reads as the server not being reached;
// otherwise the code the API server returned.
int statusCode(const Error& error) {
  const kube::ApiStatus* status = error.Find<kube::ApiStatus>();
  return status == nullptr ? 0 : status->code;
}

// What an operator does about a request that failed.
std::string fixFor(const Error& error) {
  switch (statusCode(error)) {
    case 401:
      return "the API server rejects the credentials (Unauthorized): renew the user's token or certificate, or the "
             "service account's token";
    case 403:
      return kRBACFix;
    case 0:
      return "check the server address of the configuration, the network path to it, and its certificate authority";
    default:
      return "see the API server's message";
  }
}

// The outcome of one access review: an answer when the review ran, otherwise the text of why it
// could not.
struct Rights {
  std::optional<kube::AccessAnswer> answer;
  std::string error;  // when the review itself failed
};

Rights ask(kube::ApiClient& client, kube::AccessQuestion question) {
  Result<kube::AccessAnswer> answer = kube::ReviewAccess(client, question);
  if (!answer) return {std::nullopt, answer.error().Text()};
  return {*answer, ""};
}

class Checker {
 public:
  CheckReport Run();

 private:
  void add(Mark mark, std::string check, std::string message, std::string fix = "") {
    report_.lines.push_back({mark, std::move(check), std::move(message), std::move(fix)});
  }
  // Lists the checks that were not run, so the report still names them after an early failure.
  void skipRest(std::initializer_list<const char*> checks) {
    for (const char* check : checks) add(Mark::kSkipped, check, "not checked: an earlier check failed");
  }
  void checkRight(const char* check, const Rights& rights, const std::string& what, bool needed,
                  const std::string& notNeededWhy);
  void lint(const kube::ConfigMap& configMap, const std::vector<kube::RESTMapping>* served);

  CheckReport report_;
};

// Maps a review to one line. A failed review is a note, since the right is unknown rather than
// denied, and an allowed right is ok. A denied right fails only when needed; otherwise it is a
// note quoting notNeededWhy. The server's reason, if any, follows in parentheses.
void Checker::checkRight(const char* check, const Rights& rights, const std::string& what, bool needed,
                         const std::string& notNeededWhy) {
  if (!rights.answer) {
    add(Mark::kNote, check, fmt::format("could not ask whether it may {}: {}", what, rights.error),
        "SelfSubjectAccessReview is refused or unknown to this API server; check the rights by hand");
    return;
  }
  if (rights.answer->allowed) {
    add(Mark::kOk, check, fmt::format("may {}", what));
    return;
  }
  std::string reason = rights.answer->reason.empty() ? "" : fmt::format(" ({})", rights.answer->reason);
  if (!needed) {
    add(Mark::kNote, check, fmt::format("may not {}{}: {}", what, reason, notNeededWhy));
    return;
  }
  add(Mark::kFail, check, fmt::format("may not {}{}", what, reason), kRBACFix);
}

// Turns the lint findings into lines. Failures about one key carry that key, bad values also carry
// the value, and close matches carry suggestions, so the JSON output can point at the entry. With
// served null, keys are not checked against discovery.
void Checker::lint(const kube::ConfigMap& configMap, const std::vector<kube::RESTMapping>* served) {
  policy::BlockListFindings findings = policy::LintBlockList(configMap.data, served);
  const char* check = "block list entry";
  for (const policy::KeyFinding& f : findings.notCRDShaped) {
    CheckLine line{
        Mark::kFail, check,
        fmt::format("key {} is not a CRD name (plural.group in lower case), so it matches nothing", quoted(f.key)),
        f.closest.empty() ? "write the resource's plural and API group as `kubectl api-resources` lists them"
                          : fmt::format("did you mean {}?", fmt::join(f.closest, " or ")),
        f.key};
    line.suggestions = f.closest;
    report_.lines.push_back(std::move(line));
  }
  for (const policy::KeyFinding& f : findings.notServed) {
    CheckLine line{Mark::kFail, check, fmt::format("key {} names no resource this cluster serves", quoted(f.key)),
                   f.closest.empty() ? "check its spelling against `kubectl api-resources`, or remove it"
                                     : fmt::format("did you mean {}?", fmt::join(f.closest, " or ")),
                   f.key};
    line.suggestions = f.closest;
    report_.lines.push_back(std::move(line));
  }
  for (const auto& [key, value] : findings.meantToBlock) {
    CheckLine line{Mark::kFail,
                   check,
                   fmt::format("{} is {}, which does not block", key, quoted(value)),
                   fmt::format("write \"true\" to block {}, or \"false\" to say it is not blocked", key),
                   key,
                   value};
    report_.lines.push_back(std::move(line));
  }
  // Default entries for resources that are not served are summed into one note instead of one line
  // each.
  if (!findings.defaultNotServed.empty()) {
    add(Mark::kNote, check,
        fmt::format("{} default entries name resources this cluster does not serve (add-ons not installed); they do "
                    "no harm",
                    findings.defaultNotServed.size()));
  }
  for (const std::string& key : findings.alwaysSkipped) {
    CheckLine line{Mark::kNote, check,
                   fmt::format("{} is always skipped on restore; its entry matters for backup only", key), "", key};
    report_.lines.push_back(std::move(line));
  }
  // The summary ok line appears only when Troubling() reports nothing; its wording says whether
  // keys were checked against discovery or only the values.
  if (!findings.Troubling()) {
    add(Mark::kOk, "block list entries",
        served != nullptr ? fmt::format("each of the {} keys names a resource this cluster serves or a default entry, "
                                        "and every value reads as meant",
                                        configMap.data.size())
                          : fmt::format("every value of the {} entries reads as meant (keys not checked: no discovery)",
                                        configMap.data.size()));
  }
}

CheckReport Checker::Run() {
  const kube::ConfigSources sources = kube::ConfigSources::FromEnvironment();
  Result<kube::ClientConfig> config = kube::LoadClientConfig(sources);
  if (!config) {
    add(Mark::kFail, "configuration", config.error().Text(),
        "point KUBECONFIG at a kubeconfig file (or create ~/.kube/config), or run in a pod with a service account");
  } else {
    add(Mark::kOk, "configuration", origin(*config, sources));
  }

  const char* nsVar = std::getenv(policy::kNamespaceEnvVar);
  std::string ns = nsVar == nullptr ? "" : nsVar;
  // Unset and empty differ only in the message. Both fail, yet the run goes on, and the missing
  // namespace later turns the rights and block list checks into skips.
  if (nsVar == nullptr) {
    add(Mark::kFail, "namespace", "ORMUND_NAMESPACE is not set",
        "set it to the host's namespace, where the block list lives; the plug-in does not start without it");
  } else if (ns.empty()) {
    add(Mark::kFail, "namespace", "ORMUND_NAMESPACE is empty", "set it to the host's namespace");
  } else {
    add(Mark::kOk, "namespace", fmt::format("ORMUND_NAMESPACE={}", ns));
  }
  // Only a configuration failure stops the run here; nothing after this point can run without one.
  if (!config) {
    skipRest({"credentials", "API server", "rights", "discovery", "block list"});
    return std::move(report_);
  }

  // A failure to build the client is reported as a credentials failure, with a hint about running
  // the exec plug-in by hand when one is configured.
  Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
  if (!client) {
    add(Mark::kFail, "credentials", client.error().Text(),
        config->exec ? fmt::format("run the exec credential plug-in {} by hand with the same environment to see why "
                                   "it fails",
                                   quoted(config->exec->command))
                     : "check the user's token, certificate and key in the configuration");
    skipRest({"API server", "rights", "discovery", "block list"});
    return std::move(report_);
  }
  add(Mark::kOk, "credentials", authentication(*config));
  kube::ApiClient& api = **client;

  // A 403 on /version still shows the server answered, so it is only a note and the run continues;
  // any other error fails and skips the remaining checks.
  Result<kube::ServerVersion> version = kube::GetServerVersion(api);
  if (version) {
    add(Mark::kOk, "API server",
        fmt::format("{} answers, Kubernetes {}", config->host,
                    version->gitVersion.empty() ? std::string("(version not given)") : version->gitVersion));
  } else if (statusCode(version.error()) == 403) {
    add(Mark::kNote, "API server", fmt::format("{} answers, but may not read /version", config->host));
  } else {
    add(Mark::kFail, "API server", fmt::format("{}: {}", config->host, version.error().Text()),
        fixFor(version.error()));
    skipRest({"rights", "discovery", "block list"});
    return std::move(report_);
  }

  // What the plug-in needs, asked of the API server for this identity.
  std::optional<Rights> get;
  std::optional<Rights> create;
  // ConfigMap rights are asked only when a namespace is set. Otherwise get and create stay empty,
  // and the code below dereferences them only under the same condition.
  if (!ns.empty()) {
    get = ask(api, {.verb = "get", .group = "", .resource = "configmaps", .namespace_ = ns, .path = ""});
    create = ask(api, {.verb = "create", .group = "", .resource = "configmaps", .namespace_ = ns, .path = ""});
  }
  // Discovery rights concern cluster-wide paths, so they are asked whether or not a namespace is
  // set.
  Rights coreDiscovery = ask(api, {.verb = "get", .group = "", .resource = "", .namespace_ = "", .path = "/api"});
  Rights groupDiscovery = ask(api, {.verb = "get", .group = "", .resource = "", .namespace_ = "", .path = "/apis"});

  // The block list, read as the plug-in reads it at start-up.
  std::optional<kube::ConfigMap> configMap;
  std::optional<Error> readError;
  if (!ns.empty()) {
    Result<kube::ConfigMap> read = api.GetConfigMap(ns, policy::kBlockListConfigMapName);
    if (read) {
      configMap = std::move(*read);
    } else {
      readError = read.error();
    }
  }
  // NotFound is told apart from other read errors, because a missing block list can still be
  // created at start-up.
  const bool missing = readError && kube::IsNotFound(*readError);

  if (ns.empty()) {
    add(Mark::kSkipped, "rights", "ConfigMap rights not checked: no namespace");
  } else {
    checkRight("rights", *get, fmt::format("get ConfigMaps in namespace {}", ns), true, "");
    // Create is needed only when the ConfigMap could not be read; if it exists, a denied create is
    // just a note.
    checkRight("rights", *create, fmt::format("create ConfigMaps in namespace {}", ns), !configMap.has_value(),
               "needed only when the block list is missing at start-up");
  }

  // Discovery read as the plug-in's mapper reads it, bounds and all.
  Result<std::vector<kube::RESTMapping>> discovery = [&]() -> Result<std::vector<kube::RESTMapping>> {
    // A separate mapper is built from the same configuration, so discovery goes through the
    // mapper's own path rather than through api; a failure to build it becomes the discovery
    // error.
    Result<std::unique_ptr<kube::CachedMapper>> mapper = kube::CachedMapper::New(*config);
    if (!mapper) return std::unexpected(mapper.error());
    return (*mapper)->ServedResources();
  }();
  std::optional<std::vector<kube::RESTMapping>> served;
  // Only an explicit denial counts against discovery; a review that could not run leaves it
  // allowed, and the read itself decides.
  const bool discoveryAllowed = !(coreDiscovery.answer && !coreDiscovery.answer->allowed) &&
                                !(groupDiscovery.answer && !groupDiscovery.answer->allowed);
  if (!discovery) {
    add(Mark::kFail, "discovery", fmt::format("cannot be read: {}", discovery.error().Text()),
        fixFor(discovery.error()));
  } else if (!discoveryAllowed || discovery->size() == 0) {
    // A denial fails even when the read succeeded, and so does an empty list; neither case sets
    // served.
    add(Mark::kFail, "discovery",
        discoveryAllowed ? "lists no resources" : "may not read /api and /apis: no item's kind can be resolved",
        "bind the ClusterRole system:discovery (or the README's calvane-plugin-discovery) to the plug-in's identity");
  } else {
    // served is set only here, so lint gets null and skips the key checks whenever discovery did
    // not pass.
    served = std::move(*discovery);
    std::set<std::string> groups;
    // Counts distinct groups with a set; the core group's empty name counts as one.
    for (const kube::RESTMapping& m : *served) groups.insert(m.group);
    add(Mark::kOk, "discovery",
        fmt::format("may read /api and /apis: {} resources in {} API groups", served->size(), groups.size()));
  }

  const std::string where = fmt::format("ConfigMap {}/{}", ns, policy::kBlockListConfigMapName);
  if (ns.empty()) {
    add(Mark::kSkipped, "block list", "not checked: no namespace");
  } else if (configMap) {
    // Counts the entries whose value IsBlockingValue accepts.
    std::size_t blocking =
        static_cast<std::size_t>(std::count_if(configMap->data.begin(), configMap->data.end(),
                                               [](const auto& e) { return policy::IsBlockingValue(e.second); }));
    add(Mark::kOk, "block list",
        fmt::format("{} exists: {} entries, {} of them block; resourceVersion {}", where, configMap->data.size(),
                    blocking, configMap->resourceVersion));
    lint(*configMap, served ? &*served : nullptr);
  } else if (missing) {
    // A missing ConfigMap is only a note when creation is allowed or its review could not run; a
    // definite denial fails, since nothing would create the ConfigMap.
    const bool mayCreate = create && create->answer && create->answer->allowed;
    if (mayCreate || (create && !create->answer)) {
      add(Mark::kNote, "block list",
          fmt::format("{} does not exist: the plug-in creates it with its {} default entries when it starts", where,
                      policy::DefaultBlockSet().size()));
    } else {
      add(Mark::kFail, "block list", fmt::format("{} does not exist, and the plug-in may not create it", where),
          "allow create on configmaps (README: RBAC), or create the ConfigMap yourself");
    }
  } else {
    // Any other read error fails, with the fix its status code suggests.
    add(Mark::kFail, "block list", fmt::format("{} cannot be read: {}", where, readError->Text()), fixFor(*readError));
  }
  return std::move(report_);
}

// Tags for the text report, at most four characters, to fill its padded first column.
std::string_view markText(Mark mark) {
  switch (mark) {
    case Mark::kOk:
      return "ok";
    case Mark::kFail:
      return "FAIL";
    case Mark::kNote:
      return "note";
    case Mark::kSkipped:
      return "skip";
  }
  return "?";
}

// Words for the JSON "result" field.
std::string_view markWord(Mark mark) {
  switch (mark) {
    case Mark::kOk:
      return "ok";
    case Mark::kFail:
      return "fail";
    case Mark::kNote:
      return "note";
    case Mark::kSkipped:
      return "skipped";
  }
  return "?";
}

std::size_t failures(const CheckReport& report) {
  return static_cast<std::size_t>(std::count_if(report.lines.begin(), report.lines.end(),
                                                [](const CheckLine& l) { return l.mark == Mark::kFail; }));
}

}  // namespace

bool CheckReport::Works() const { return failures(*this) == 0; }

// A fresh Checker for each call: Run moves report_ out when it returns, so each Checker runs only
// once.
CheckReport RunCheck() { return Checker().Run(); }

std::string FormatCheckText(const CheckReport& report) {
  std::size_t width = 0;
  // Pads the check names to the longest, so the messages line up. With "namespace" and "block list
  // entry" the width is 16, and "ok" becomes "ok  " in the four-wide mark column.
  for (const CheckLine& line : report.lines) width = std::max(width, line.check.size());
  std::string out;
  for (const CheckLine& line : report.lines) {
    out += fmt::format("{:<4}  {:<{}}  {}", markText(line.mark), line.check, width, line.message);
    // The fix, when there is one, follows the message on the same line.
    if (!line.fix.empty()) out += fmt::format(". Fix: {}", line.fix);
    out += '\n';
  }
  std::size_t failed = failures(report);
  if (failed == 0) {
    out += "The plug-in would work as configured.\n";
  } else {
    // A single failure reads "1 check failed".
    out += fmt::format("The plug-in would not work as configured: {} {} failed.\n", failed,
                       failed == 1 ? "check" : "checks");
  }
  return out;
}

// Optional fields (fix, key, value, suggestions) appear only when set, and the top-level works and
// failed fields give the same verdict as the text report.
std::string FormatCheckJSON(const CheckReport& report) {
  json::Array checks;
  for (const CheckLine& line : report.lines) {
    json::Object o;
    o.Set("check", line.check);
    o.Set("result", markWord(line.mark));
    o.Set("message", line.message);
    if (!line.fix.empty()) o.Set("fix", line.fix);
    if (!line.key.empty()) o.Set("key", line.key);
    if (line.value) o.Set("value", *line.value);
    if (!line.suggestions.empty()) {
      json::Array suggestions;
      for (const std::string& s : line.suggestions) suggestions.push_back(json::Value(s));
      o.Set("suggestions", std::move(suggestions));
    }
    checks.push_back(json::Value(std::move(o)));
  }
  json::Object root;
  root.Set("works", report.Works());
  root.Set("failed", static_cast<std::int64_t>(failures(report)));
  root.Set("checks", std::move(checks));
  Result<std::string> text = json::Encode(json::Value(std::move(root)));
  // If encoding fails the output is "{}"; a newline always follows.
  return (text ? *text : std::string("{}")) + "\n";
}

}  // namespace calvane::cli
