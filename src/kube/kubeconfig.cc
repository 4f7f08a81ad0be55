/*
 * Parses kubeconfig YAML text into a Kubeconfig: the kind check and current context, then the
 * clusters, users and contexts lists, each entry stored under its own unique name. ParseKubeconfig
 * loads the YAML and turns yaml-cpp exceptions into errors that carry line and column. parseRoot
 * checks the top-level shape and hands each list to readNamedList, which checks every entry and
 * calls a parser for that kind on the entry's body. Small getters read a field as text, boolean or
 * base64 data; an absent or null field reads as empty or false, and any other wrong shape is an
 * error naming the field's path, such as "users[2].user.token". Relative file paths are made
 * relative to baseDir.
 */
#include "src/kube/kubeconfig.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include "src/base/base64.h"

namespace calvane::kube {
namespace {

// Errors name the field, never its value: kubeconfig values are secrets.
Error fieldError(std::string_view where, std::string_view what) {
  // The message is only the path and the fault, so no field's value can reach it.
  return Error::Plain(fmt::format("{}: {}", where, what));
}

// Empty and absolute paths, and any path when there is no base directory, come back unchanged;
// "ca.crt" with base "/home/u/.kube" becomes "/home/u/.kube/ca.crt", with no further normalising.
std::string resolvePath(const std::string& path, std::string_view baseDir) {
  if (path.empty() || path.front() == '/' || baseDir.empty()) return path;
  return fmt::format("{}/{}", baseDir, path);
}

// Absent and null both give an empty text, so callers cannot tell a missing field from an empty
// one; a list or mapping is an error at "where.key".
Result<std::string> getString(const YAML::Node& parent, const char* key, std::string_view where) {
  YAML::Node node = parent[key];
  if (!node || node.IsNull()) return std::string();
  if (!node.IsScalar()) return std::unexpected(fieldError(fmt::format("{}.{}", where, key), "expected a text"));
  return node.Scalar();
}

// Absent or null reads as false; anything that yaml-cpp's bool conversion rejects, or that is not
// a scalar, is an error.
Result<bool> getBool(const YAML::Node& parent, const char* key, std::string_view where) {
  YAML::Node node = parent[key];
  if (!node || node.IsNull()) return false;
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return std::unexpected(fieldError(fmt::format("{}.{}", where, key), "expected true or false"));
  }
  return value;
}

// An empty text is returned without decoding, so an absent field gives empty data rather than a
// decode error; errors from getString pass through unchanged.
Result<std::string> getData(const YAML::Node& parent, const char* key, std::string_view where) {
  Result<std::string> text = getString(parent, key, where);
  if (!text || text->empty()) return text;
  std::optional<std::string> decoded = Base64Decode(*text);
  if (!decoded) return std::unexpected(fieldError(fmt::format("{}.{}", where, key), "illegal base64 data"));
  return std::move(*decoded);
}

// Reads a list of named entries ("clusters", "users", "contexts"), calling
// `parse(body, where)` on the member `body_key` of each.
template <class T, class Parse>
Result<> readNamedList(const YAML::Node& root, const char* listKey, const char* bodyKey,
                       std::map<std::string, T, std::less<>>& out, Parse parse) {
  YAML::Node list = root[listKey];
  // A missing or null list means no entries and is not an error.
  if (!list || list.IsNull()) return Ok();
  if (!list.IsSequence()) return std::unexpected(fieldError(listKey, "expected a list"));
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The index goes into every error path below, e.g. "clusters[1].cluster.server".
    std::string where = fmt::format("{}[{}]", listKey, i);
    const YAML::Node entry = list[i];
    if (!entry.IsMap()) return std::unexpected(fieldError(where, "expected a mapping"));
    // A missing name reads as the empty name, so two entries without names collide as duplicates.
    Result<std::string> name = getString(entry, "name", where);
    if (!name) return std::unexpected(name.error());
    YAML::Node body = entry[bodyKey];
    // Without a body the value stays default-constructed, so an entry holding only a name is still
    // kept.
    T value{};
    if (body && !body.IsNull()) {
      if (!body.IsMap()) return std::unexpected(fieldError(fmt::format("{}.{}", where, bodyKey), "expected a mapping"));
      Result<T> parsed = parse(body, fmt::format("{}.{}", where, bodyKey));
      if (!parsed) return std::unexpected(parsed.error());
      value = std::move(*parsed);
    }
    // A second entry with the same name is refused, not merged or overridden; this error quotes
    // the name itself.
    if (!out.emplace(*name, std::move(value)).second) {
      return std::unexpected(Error::Plain(fmt::format("duplicate name \"{}\" in {}", *name, listKey)));
    }
  }
  return Ok();
}

Result<KubeCluster> parseCluster(const YAML::Node& n, const std::string& where, std::string_view baseDir) {
  KubeCluster c;
  auto server = getString(n, "server", where);
  auto ca = getString(n, "certificate-authority", where);
  auto caData = getData(n, "certificate-authority-data", where);
  auto insecure = getBool(n, "insecure-skip-tls-verify", where);
  auto sni = getString(n, "tls-server-name", where);
  // All five getters have already run; the first error in this order is returned, so server faults
  // are reported before faults in the CA fields.
  for (const Error* e :
       {server ? nullptr : &server.error(), ca ? nullptr : &ca.error(), caData ? nullptr : &caData.error(),
        insecure ? nullptr : &insecure.error(), sni ? nullptr : &sni.error()}) {
    if (e != nullptr) return std::unexpected(*e);
  }
  c.server = std::move(*server);
  // Only the CA path is resolved against the base directory; server and tls-server-name are kept
  // as written.
  c.certificateAuthority = resolvePath(*ca, baseDir);
  c.certificateAuthorityData = std::move(*caData);
  c.insecureSkipTlsVerify = *insecure;
  c.tlsServerName = std::move(*sni);
  return c;
}

Result<ExecConfig> parseExec(const YAML::Node& n, const std::string& where, std::string_view baseDir) {
  ExecConfig exec;
  auto command = getString(n, "command", where);
  if (!command) return std::unexpected(command.error());
  auto apiVersion = getString(n, "apiVersion", where);
  if (!apiVersion) return std::unexpected(apiVersion.error());
  auto mode = getString(n, "interactiveMode", where);
  if (!mode) return std::unexpected(mode.error());
  // A relative command with a directory part is relative to the kubeconfig;
  // a bare name is looked up in PATH when it runs.
  exec.command = command->find('/') == std::string::npos ? *command : resolvePath(*command, baseDir);
  exec.apiVersion = std::move(*apiVersion);
  exec.interactiveMode = std::move(*mode);
  // The base directory is stored with the exec entry as given, even when the command was a bare
  // name.
  exec.baseDir = std::string(baseDir);
  if (YAML::Node args = n["args"]; args && !args.IsNull()) {
    if (!args.IsSequence()) return std::unexpected(fieldError(where + ".args", "expected a list"));
    // Each argument must be a scalar; numbers and booleans are kept as their text.
    for (const YAML::Node& arg : args) {
      if (!arg.IsScalar()) return std::unexpected(fieldError(where + ".args", "expected texts"));
      exec.args.push_back(arg.Scalar());
    }
  }
  if (YAML::Node env = n["env"]; env && !env.IsNull()) {
    if (!env.IsSequence()) return std::unexpected(fieldError(where + ".env", "expected a list"));
    // Each env entry must be a mapping; a missing value reads as an empty text, and the order of
    // the list is kept.
    for (std::size_t i = 0; i < env.size(); ++i) {
      std::string at = fmt::format("{}.env[{}]", where, i);
      if (!env[i].IsMap()) return std::unexpected(fieldError(at, "expected a mapping"));
      auto name = getString(env[i], "name", at);
      if (!name) return std::unexpected(name.error());
      auto value = getString(env[i], "value", at);
      if (!value) return std::unexpected(value.error());
      exec.env.emplace_back(std::move(*name), std::move(*value));
    }
  }
  return exec;
}

Result<KubeUser> parseUser(const YAML::Node& n, const std::string& where, std::string_view baseDir) {
  KubeUser u;
  struct Text {
    const char* key;
    std::string* out;
    bool isPath;
    bool isData;
  };
  // Path entries are resolved against baseDir, data entries are base64-decoded, and token,
  // username and password are kept as written; no entry is both path and data.
  const Text texts[] = {
      {"client-certificate", &u.clientCertificate, true, false},
      {"client-certificate-data", &u.clientCertificateData, false, true},
      {"client-key", &u.clientKey, true, false},
      {"client-key-data", &u.clientKeyData, false, true},
      {"token", &u.token, false, false},
      {"tokenFile", &u.tokenFile, true, false},
      {"username", &u.username, false, false},
      {"password", &u.password, false, false},
  };
  // The first field that fails ends the parse of the whole user.
  for (const Text& t : texts) {
    Result<std::string> value = t.isData ? getData(n, t.key, where) : getString(n, t.key, where);
    if (!value) return std::unexpected(value.error());
    *t.out = t.isPath ? resolvePath(*value, baseDir) : std::move(*value);
  }
  if (YAML::Node exec = n["exec"]; exec && !exec.IsNull()) {
    if (!exec.IsMap()) return std::unexpected(fieldError(where + ".exec", "expected a mapping"));
    Result<ExecConfig> parsed = parseExec(exec, where + ".exec", baseDir);
    if (!parsed) return std::unexpected(parsed.error());
    u.exec = std::move(*parsed);
  }
  // Only the provider's name is kept; its other members are not read.
  if (YAML::Node provider = n["auth-provider"]; provider && !provider.IsNull()) {
    if (!provider.IsMap()) return std::unexpected(fieldError(where + ".auth-provider", "expected a mapping"));
    auto name = getString(provider, "name", where + ".auth-provider");
    if (!name) return std::unexpected(name.error());
    u.authProvider = std::move(*name);
  }
  return u;
}

// The cluster and user names are taken as text; nothing here checks that those entries exist.
Result<KubeContext> parseContext(const YAML::Node& n, const std::string& where) {
  KubeContext c;
  auto cluster = getString(n, "cluster", where);
  if (!cluster) return std::unexpected(cluster.error());
  auto user = getString(n, "user", where);
  if (!user) return std::unexpected(user.error());
  c.cluster = std::move(*cluster);
  c.user = std::move(*user);
  return c;
}

Result<Kubeconfig> parseRoot(const YAML::Node& root, std::string_view baseDir) {
  Kubeconfig config;
  // An empty document gives an empty Kubeconfig rather than an error.
  if (!root || root.IsNull()) return config;
  if (!root.IsMap()) return std::unexpected(Error::Plain("not a kubeconfig: the document is not a mapping"));
  auto kind = getString(root, "kind", "kubeconfig");
  if (!kind) return std::unexpected(kind.error());
  // An absent kind is accepted; only a non-empty kind other than "Config" is refused.
  if (!kind->empty() && *kind != "Config") {
    return std::unexpected(Error::Plain(fmt::format("not a kubeconfig: kind is \"{}\", not \"Config\"", *kind)));
  }
  auto current = getString(root, "current-context", "kubeconfig");
  if (!current) return std::unexpected(current.error());
  config.currentContext = std::move(*current);

  // The lists are read in the order clusters, users, contexts, and the first failure ends the
  // parse.
  Result<> r =
      readNamedList(root, "clusters", "cluster", config.clusters,
                    [&](const YAML::Node& n, const std::string& where) { return parseCluster(n, where, baseDir); });
  if (!r) return std::unexpected(r.error());
  r = readNamedList(root, "users", "user", config.users,
                    [&](const YAML::Node& n, const std::string& where) { return parseUser(n, where, baseDir); });
  if (!r) return std::unexpected(r.error());
  r = readNamedList(root, "contexts", "context", config.contexts,
                    [&](const YAML::Node& n, const std::string& where) { return parseContext(n, where); });
  if (!r) return std::unexpected(r.error());
  return config;
}

}  // namespace

// parseRoot runs inside the try, so yaml-cpp exceptions thrown while nodes are read, not only
// while the text is loaded, end up in the catch below.
Result<Kubeconfig> ParseKubeconfig(std::string_view text, std::string_view baseDir) {
  try {
    return parseRoot(YAML::Load(std::string(text)), baseDir);
  } catch (const YAML::Exception& e) {
    // The mark names line and column; the message never quotes the input.
    if (e.mark.is_null()) return std::unexpected(Error::Plain(fmt::format("yaml: {}", e.msg)));
    return std::unexpected(
        Error::Plain(fmt::format("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
  }
}

}  // namespace calvane::kube
