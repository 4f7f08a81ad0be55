// The in-cluster configuration read from the real service-account paths: a
// child process of this test binary runs in a private mount namespace where
// a temporary directory is mounted over the service-account directory, so
// the machine's own files are never touched.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/kube/api_client.h"
#include "src/kube/cached_mapper.h"
#include "src/kube/client_config.h"
#include "src/kube/client_config_loader.h"
#include "src/kube/kube_test_util.h"
#include "src/kube/run_command.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

extern char** environ;

namespace calvane::kube {
namespace {

using calvane::testing::FakeApiServer;
using testing::TempDir;

constexpr char kChildFlag[] = "CALVANE_IN_CLUSTER_CHILD";  // holds the directory to mount
constexpr char kUnshare[] = "/usr/bin/unshare";
constexpr char kRotatedTokenVar[] = "CALVANE_IN_CLUSTER_ROTATED_TOKEN";  // the token the server takes

std::vector<std::string> environmentWith(std::vector<std::string> overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& o : overrides) {
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(o).substr(0, o.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

TEST(InClusterRealPathTest, ReadsTheServiceAccountFromItsRealPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a private mount namespace with unshare -m";
  Result<CommandResult> probe =
      RunCommand(kUnshare, {"unshare", "-m", "--", "/bin/true"}, environmentWith({}), std::chrono::seconds(10), 4096);
  if (!probe || probe->exitCode != 0 || probe->signal != 0) {
    GTEST_SKIP() << "unshare -m is not permitted here";
  }

  Result<std::unique_ptr<FakeApiServer>> server = FakeApiServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  (*server)->PutConfigMap("calvane", "in-cluster", {{"pods", "true"}});
  // The child starts with a token the server no longer takes and rotates it
  // to the server's own before it talks to the server (see below).
  const std::string current = (*server)->Token();
  TempDir dir;
  dir.Write("sa/token", "expired-" + current);
  dir.Write("sa/ca.crt", (*server)->CAPem());
  std::string port = (*server)->URL().substr((*server)->URL().rfind(':') + 1);

  Result<CommandResult> child =
      RunCommand(kUnshare, {"unshare", "-m", "--", selfPath(), "--gtest_filter=InClusterChildTest.*"},
                 environmentWith({fmt::format("{}={}", kChildFlag, dir.Path("sa")),
                                  "KUBECONFIG=", "HOME=" + dir.Path("home"), "KUBERNETES_SERVICE_HOST=127.0.0.1",
                                  "KUBERNETES_SERVICE_PORT=" + port, fmt::format("{}={}", kRotatedTokenVar, current)}),
                 std::chrono::seconds(60), 1 << 20);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(child->exitCode, 0) << child->output;
  EXPECT_EQ(child->signal, 0) << child->output;
  EXPECT_NE(child->output.find("[  PASSED  ] 1 test"), std::string::npos) << child->output;
  EXPECT_EQ((*server)->RequestCount("/api/v1/namespaces/calvane/configmaps/in-cluster"), 1);
  EXPECT_EQ((*server)->RequestCount("/apis"), 1) << "the mapper fetched discovery with the rotated token";
}

// Makes `dir` exist in this mount namespace only: when a part of it is
// missing, a tmpfs over its deepest existing ancestor gets the rest, so
// nothing is created on the machine's own file systems.
bool makeMountPoint(const std::filesystem::path& dir) {
  std::filesystem::path existing = dir;
  while (!std::filesystem::exists(existing)) existing = existing.parent_path();
  if (existing == dir) return true;
  std::filesystem::path real = std::filesystem::canonical(existing);
  if (::mount("tmpfs", real.c_str(), "tmpfs", 0, "mode=0755") != 0) return false;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return !ec;
}

// Runs only as the child of the test above, inside its mount namespace.
TEST(InClusterChildTest, LoadsAndCallsTheServer) {
  const char* source = std::getenv(kChildFlag);
  if (source == nullptr) GTEST_SKIP() << "runs as the child of InClusterRealPathTest only";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  // Opened before a tmpfs might hide it.
  int sourceFd = ::open(source, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sourceFd, 0) << std::strerror(errno);
  const std::filesystem::path target = std::filesystem::path(kServiceAccountTokenPath).parent_path();
  ASSERT_TRUE(makeMountPoint(target)) << std::strerror(errno);
  std::string from = fmt::format("/proc/self/fd/{}", sourceFd);
  ASSERT_EQ(::mount(from.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  ::close(sourceFd);

  Result<ClientConfig> config = GetKubeClientConfig();
  ASSERT_TRUE(config) << config.error().Text();
  EXPECT_EQ(config->host, fmt::format("https://127.0.0.1:{}", std::getenv("KUBERNETES_SERVICE_PORT")));
  EXPECT_FALSE(config->caData.empty()) << "ca.crt holds the server's CA";

  // The mapper is made from the start-up configuration; its first fetch
  // comes after the token in the file was rotated, and must use the new one.
  Result<std::unique_ptr<CachedMapper>> mapper = CachedMapper::New(*config);
  ASSERT_TRUE(mapper) << mapper.error().Text();
  const char* rotated = std::getenv(kRotatedTokenVar);
  ASSERT_NE(rotated, nullptr);
  {
    std::ofstream token(kServiceAccountTokenPath, std::ios::trunc);
    token << rotated << "\n";
  }
  Result<RESTMapping> mapping = (*mapper)->RESTMappingFor("apps", "Deployment", "v1");
  ASSERT_TRUE(mapping) << mapping.error().Text();
  EXPECT_EQ(mapping->resource, "deployments");

  config = GetKubeClientConfig();
  ASSERT_TRUE(config) << config.error().Text();
  Result<std::unique_ptr<ApiClient>> client = ApiClient::New(*config);
  ASSERT_TRUE(client) << client.error().Text();
  Result<ConfigMap> got = (*client)->GetConfigMap("calvane", "in-cluster");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->data.at("pods"), "true");
}

}  // namespace
}  // namespace calvane::kube
