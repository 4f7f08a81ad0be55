/*
 * Tests the kubeconfig loader end to end: how KUBECONFIG is split into paths, how several files
 * merge, how cluster and user fields are decoded and resolved, the exact error texts, re-reading
 * on every load, and the in-cluster fallback. Each test writes its files under a TempDir and
 * passes hand-built ConfigSources to LoadClientConfig or KubeconfigPaths, so the process
 * environment never takes part. Most tests use onlyKubeconfig so that nothing but the named files
 * can supply a configuration.
 */
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/base/base64.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/kube_test_util.h"

namespace calvane::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

// The prefix every loader error carries, kConfigNotFoundMessage followed by ": ". The tests
// compare whole error texts, so the separator is part of what they check.
constexpr char kWrap[] = "Error finding Kubernetes API server config in $KUBECONFIG, or in-cluster configuration: ";

// A kubeconfig with one cluster, one user and one context named after `name`.
std::string kubeconfig(std::string_view name, std::string_view server, std::string_view userBody,
                       std::string_view current = "") {
  // Placeholders {0} to {3} take name, server, userBody and current. userBody is pasted as-is
  // under "user:", so callers indent it by four spaces, e.g. "    token: t". An empty `current`
  // gives current-context "".
  return fmt::format(R"(apiVersion: v1
kind: Config
current-context: "{3}"
clusters:
- name: {0}
  cluster:
    server: {1}
contexts:
- name: {0}
  context:
    cluster: {0}
    user: {0}
users:
- name: {0}
  user:
{2}
)",
                     name, server, userBody, current);
}

// Host, port and home stay empty and the service-account files point nowhere, so only the
// kubeconfig paths can supply a configuration.
ConfigSources onlyKubeconfig(std::string paths) {
  ConfigSources s;
  s.kubeconfig = std::move(paths);
  s.tokenPath = "/nonexistent/token";
  s.caPath = "/nonexistent/ca.crt";
  return s;
}

// Trace of the first case: "/a:/b:/a::/c:/b" splits into /a, /b, /a, "", /c, /b. Empty entries and
// repeats are dropped and the first occurrence keeps its place, giving /a, /b, /c. Only an empty
// KUBECONFIG falls back to $HOME/.kube/config: ":" gives no paths even with a home set.
TEST(KubeconfigPathsTest, SplitsDropsDuplicatesAndFallsBackToHome) {
  struct Case {
    std::string kubeconfig;
    std::string home;
    std::vector<std::string> want;
  } cases[] = {
      {"/a:/b:/a::/c:/b", "/home/x", {"/a", "/b", "/c"}},
      {"/only", "", {"/only"}},
      {"", "/home/x", {"/home/x/.kube/config"}},
      {"", "", {}},
      {":", "/home/x", {}},
  };
  for (const Case& c : cases) {
    ConfigSources s;
    s.kubeconfig = c.kubeconfig;
    s.home = c.home;
    // Streaming the input makes a failing case name itself.
    EXPECT_EQ(KubeconfigPaths(s), c.want) << c.kubeconfig;
  }
}

// Entries are merged one at a time. The context "main" comes from the first file, whose
// current-context beats the second's "other". Cluster "shared" also comes from the first file, and
// user "admin" exists only in the second.
TEST(LoadClientConfigTest, FirstFileToNameAnEntryWins) {
  TempDir dir;
  // The first file chooses the context and defines the cluster; the second
  // redefines that cluster (ignored) and defines the user the context names.
  std::string first = dir.Write("first", R"(
current-context: main
clusters:
- name: shared
  cluster: {server: "https://first.example:6443"}
contexts:
- name: main
  context: {cluster: shared, user: admin}
)");
  std::string second = dir.Write("second", R"(
current-context: other
clusters:
- name: shared
  cluster: {server: "https://second.example:6443"}
users:
- name: admin
  user: {token: from-second}
)");
  // The middle path is never written, and a missing file is skipped rather than reported.
  Result<ClientConfig> config = LoadClientConfig(onlyKubeconfig(first + ":" + dir.Path("missing") + ":" + second));
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->host, "https://first.example:6443");
  EXPECT_EQ(config->bearerToken, "from-second");
}

TEST(LoadClientConfigTest, ReadsEveryClusterAndUserField) {
  TempDir dir;
  // The *-data fields hold base64, and the loader must hand back the decoded PEM text.
  std::string caData = Base64Encode("-----CA PEM-----");
  std::string certData = Base64Encode("-----CERT PEM-----");
  std::string keyData = Base64Encode("-----KEY PEM-----");
  // The relative names in the second case resolve under sub/ to these files. abs.key is named by
  // its absolute path instead.
  dir.Write("sub/ca.crt", "ca");
  dir.Write("sub/client.crt", "cert");
  dir.Write("abs.key", "key");

  struct Case {
    std::string name;
    std::string cluster;  // YAML flow mapping
    std::string user;
    std::function<void(const ClientConfig&)> check;
  } cases[] = {
      {"data fields decoded",
       fmt::format("{{server: 'https://h:1', certificate-authority-data: {}, tls-server-name: api.internal}}", caData),
       fmt::format("{{client-certificate-data: {}, client-key-data: {}}}", certData, keyData),
       [](const ClientConfig& c) {
         EXPECT_EQ(c.caData, "-----CA PEM-----");
         EXPECT_EQ(c.certData, "-----CERT PEM-----");
         EXPECT_EQ(c.keyData, "-----KEY PEM-----");
         EXPECT_EQ(c.tlsServerName, "api.internal");
         EXPECT_FALSE(c.insecureSkipTlsVerify);
       }},
      {"relative paths resolved against the file's directory", "{server: 'https://h:1', certificate-authority: ca.crt}",
       fmt::format("{{client-certificate: client.crt, client-key: {}, tokenFile: tok}}", dir.Path("abs.key")),
       [&](const ClientConfig& c) {
         // A relative "ca.crt" is joined to the directory of the file that names it, sub/.
         EXPECT_EQ(c.caFile, dir.Path("sub/ca.crt"));
         EXPECT_EQ(c.certFile, dir.Path("sub/client.crt"));
         // An absolute path is kept unchanged.
         EXPECT_EQ(c.keyFile, dir.Path("abs.key"));
         // The camelCase tokenFile key is resolved the same way, although tok itself is never
         // written.
         EXPECT_EQ(c.bearerTokenFile, dir.Path("sub/tok"));
       }},
      {"basic auth and insecure", "{server: 'https://h:1', insecure-skip-tls-verify: true}",
       "{username: admin, password: 's3cret'}",
       [](const ClientConfig& c) {
         EXPECT_TRUE(c.insecureSkipTlsVerify);
         EXPECT_EQ(c.username, "admin");
         EXPECT_EQ(c.password, "s3cret");
       }},
      {"exec plug-in; relative command with a directory resolved, bare one kept", "{server: 'https://h:1'}",
       "{exec: {apiVersion: client.authentication.k8s.io/v1beta1, command: ./bin/cred, args: [a, b], "
       "env: [{name: X, value: '1'}]}}",
       [&](const ClientConfig& c) {
         ASSERT_TRUE(c.exec.has_value());
         // A command containing a slash is joined to the file's directory verbatim, and the "./"
         // is kept rather than normalised.
         EXPECT_EQ(c.exec->command, dir.Path("sub/./bin/cred"));
         EXPECT_EQ(c.exec->args, (std::vector<std::string>{"a", "b"}));
         ASSERT_EQ(c.exec->env.size(), 1u);
         EXPECT_EQ(c.exec->env[0], (std::pair<std::string, std::string>{"X", "1"}));
         EXPECT_EQ(c.exec->apiVersion, "client.authentication.k8s.io/v1beta1");
       }},
      {"exec bare command", "{server: 'https://h:1'}",
       "{exec: {apiVersion: client.authentication.k8s.io/v1, interactiveMode: Never, command: cred-helper}}",
       [](const ClientConfig& c) {
         ASSERT_TRUE(c.exec.has_value());
         // A bare command without a slash is left exactly as written.
         EXPECT_EQ(c.exec->command, "cred-helper");
       }},
      {"server without scheme is reached over TLS", "{server: '10.0.0.1:6443/'}", "{token: t}",
       [](const ClientConfig& c) { EXPECT_EQ(c.host, "https://10.0.0.1:6443"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same sub/config path. Doubled braces are fmt escapes for the YAML flow
    // mappings.
    std::string path = dir.Write("sub/config", fmt::format(R"(
current-context: ctx
clusters: [{{name: cl, cluster: {}}}]
users: [{{name: u, user: {}}}]
contexts: [{{name: ctx, context: {{cluster: cl, user: u}}}}]
)",
                                                           c.cluster, c.user));
    // Each case rewrites the same file at once: the loader must see each.
    Result<ClientConfig> config = LoadClientConfig(onlyKubeconfig(path));
    ASSERT_TRUE(config) << config.error().Text();
    c.check(*config);
  }
}

TEST(LoadClientConfigTest, ErrorsAreWrappedAndNameTheProblem) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // full text after the wrapping message
  } cases[] = {
      {"no files", "", "invalid configuration: no configuration has been provided"},
      {"context without cluster", "current-context: c\ncontexts: [{name: c, context: {cluster: nope}}]\n",
       "invalid configuration: no configuration has been provided"},
      {"current context missing", "current-context: gone\n",
       "invalid configuration: [context was not found for specified context: gone, cluster has no server defined]"},
      {"cluster without server",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k}}]\n"
       "clusters: [{name: k, cluster: {insecure-skip-tls-verify: true}}]\n",
       "invalid configuration: no server found for cluster \"k\""},
      {"two methods",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://h'}}]\nusers: [{name: u, user: {token: t, username: x}}]\n",
       "invalid configuration: more than one authentication method found for u; found [token basicAuth], only one "
       "is allowed"},
      {"v1 exec without interactive mode",
       "current-context: c\ncontexts: [{name: c, context: {cluster: k, user: u}}]\n"
       "clusters: [{name: k, cluster: {server: 'https://h'}}]\n"
       "users: [{name: u, user: {exec: {command: x, apiVersion: client.authentication.k8s.io/v1}}}]\n",
       "invalid configuration: interactiveMode must be specified for u to use exec authentication plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty text writes nothing and points at a missing file. That file is skipped, which
    // leaves the empty-configuration error.
    std::string path = c.text.empty() ? dir.Path("absent") : dir.Write("config", c.text);
    Result<ClientConfig> config = LoadClientConfig(onlyKubeconfig(path));
    ASSERT_FALSE(config);
    // A context whose cluster does not exist is reported as "no configuration", while a missing
    // current context lists two problems in one bracketed message.
    EXPECT_EQ(config.error().Text(), kWrap + c.want);
  }

  // A malformed file is an error naming it, not a file to skip; the secret
  // next to the fault is not quoted.
  for (std::string_view bad :
       {"clusters: [ {name: a, cluster: {server: x}\ntoken: hunter2", "just text hunter2", "clusters: {name: a}\n",
        "kind: Pod\n", "users: [{name: u, user: {client-key-data: 'not*base64 hunter2'}}]\n",
        "users: [{name: u}, {name: u}]\n"}) {
    // The inputs are a YAML syntax fault, a plain scalar, a mapping where a list belongs, a
    // foreign kind, invalid base64 and a duplicated user name. None of them may be skipped the way
    // a missing file is.
    SCOPED_TRACE(bad);
    std::string path = dir.Write("config", bad);
    Result<ClientConfig> config = LoadClientConfig(onlyKubeconfig(path));
    ASSERT_FALSE(config);
    // After the wrapper, the message names the failing file in quotes.
    EXPECT_THAT(config.error().Text(), StartsWith(fmt::format("{}error loading config file \"{}\": ", kWrap, path)));
    EXPECT_THAT(config.error().Text(), ::testing::Not(HasSubstr("hunter2")));
  }
}

// The server names differ by one letter, so every version of the file has the same size. Only the
// content tells them apart, so a cache keyed on size and modification time could not see the
// change.
TEST(LoadClientConfigTest, EditedFileIsSeenAtTheNextLoad) {
  TempDir dir;
  // Same size each time, rewritten in place within the file system's time
  // granularity: only the content differs.
  for (char c : {'a', 'b', 'c', 'd'}) {
    std::string server = fmt::format("https://host-{}:6443", c);
    std::string path = dir.Write("config", kubeconfig("k", server, "    token: t", "k"));
    Result<ClientConfig> config = LoadClientConfig(onlyKubeconfig(path));
    ASSERT_TRUE(config) << config.error().Text();
    EXPECT_EQ(config->host, server);
  }
}

// Host and port are set, and the token and CA paths point under sa/, which stays empty until a
// test writes it. home/.kube/config does not exist at first.
class InClusterTest : public ::testing::Test {
 protected:
  ConfigSources sources() const {
    ConfigSources s;
    s.home = dir_.Path("home");  // no kubeconfig there
    s.serviceHost = "10.96.0.1";
    s.servicePort = "443";
    s.tokenPath = dir_.Path("sa/token");
    s.caPath = dir_.Path("sa/ca.crt");
    return s;
  }
  TempDir dir_;
};

TEST_F(InClusterTest, UsedWhenKubeconfigProvidesNothing) {
  // The trailing newline must be trimmed: "token-one\n" becomes "token-one".
  dir_.Write("sa/token", "token-one\n");
  Result<ClientConfig> config = LoadClientConfig(sources());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->host, "https://10.96.0.1:443");
  EXPECT_EQ(config->bearerToken, "token-one");
  // No ca.crt is written here.
  EXPECT_EQ(config->caData, "") << "a ca.crt that is missing or holds no certificate is not trusted";

  // Tokens rotate: every load reads the file again.
  dir_.Write("sa/token", "token-two");
  config = LoadClientConfig(sources());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->bearerToken, "token-two");

  ConfigSources v6 = sources();
  v6.serviceHost = "fd00::1";
  config = LoadClientConfig(v6);
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->host, "https://[fd00::1]:443");
}

// Each of the four sources lacks one prerequisite. tokenIsDir points the token path at a
// directory, which cannot be read as a token.
TEST_F(InClusterTest, NotUsedWithoutItsPrerequisites) {
  dir_.Write("sa/token", "t");
  ConfigSources noHost = sources();
  noHost.serviceHost = "";
  ConfigSources noPort = sources();
  noPort.servicePort = "";
  ConfigSources tokenIsDir = sources();
  tokenIsDir.tokenPath = dir_.path();
  ConfigSources noToken = sources();
  noToken.tokenPath = dir_.Path("sa/none");
  for (const ConfigSources& s : {noHost, noPort, tokenIsDir, noToken}) {
    Result<ClientConfig> config = LoadClientConfig(s);
    ASSERT_FALSE(config);
    // Every one of them gives the plain empty-configuration error, with no separate message for
    // the in-cluster failure.
    EXPECT_EQ(config.error().Text(), std::string(kWrap) + "invalid configuration: no configuration has been provided");
  }

  // A usable kubeconfig in the home directory wins over the service account.
  dir_.Write("home/.kube/config", kubeconfig("k", "https://from-home:6443", "    token: t", "k"));
  // The home kubeconfig now exists and names its own current context, k.
  Result<ClientConfig> config = LoadClientConfig(sources());
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->host, "https://from-home:6443");
}

}  // namespace
}  // namespace calvane::kube
