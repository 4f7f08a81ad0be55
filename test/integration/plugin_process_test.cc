// The real plug-in program under the stand-in host, with the stand-in API
// server behind it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "test/integration/probe_host.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::integration {
namespace {

const char* const kBlockListPath = "/api/v1/namespaces/ormund/configmaps/ormund-calvane-plugin-blocked-resources-list";

// Each case runs against the program of the build folder and against the
// self-contained executable that `make dist` leaves in dist/.
class PluginProgramTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const char* buildDir = std::getenv("CALVANE_BUILD_DIR");
    binary_ = GetParam() == "dist" ? std::string(CALVANE_DIST_DIR "/calvane-plugin")
                                   : std::string(buildDir ? buildDir : ".") + "/calvane-plugin";
    // A program that is missing or dies fails every case; nothing is skipped.
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_ << " is not built";

    auto api = testing::FakeApiServer::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    char pattern[] = "/tmp/ppXXXXXX";
    dir_ = ::mkdtemp(pattern);
    kubeconfig_ = api_->WriteKubeconfig(dir_);

    plugin_ = startPlugin();
    ASSERT_TRUE(plugin_);
    client_ = std::make_unique<fakehost::ReflectionClient>(plugin_->Connect());
  }

  // A plug-in process that has written its handshake line; fails the test
  // otherwise.
  std::unique_ptr<fakehost::PluginProcess> startPlugin() {
    fakehost::PluginOptions o;
    o.binary = binary_;
    o.env = {{"KUBECONFIG", kubeconfig_}, {"ORMUND_NAMESPACE", "ormund"}, {"HOME", dir_}};
    auto started = fakehost::PluginProcess::Start(o);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return nullptr;
    Result<fakehost::Handshake> h = (*started)->WaitHandshake();
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return nullptr;
    return std::move(*started);
  }

  void TearDown() override {
    if (client_) ShutDownCleanly(*plugin_);
    plugin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string binary_;
  std::string dir_;
  std::string kubeconfig_;
  std::unique_ptr<testing::FakeApiServer> api_;
  std::unique_ptr<fakehost::PluginProcess> plugin_;
  std::unique_ptr<fakehost::ReflectionClient> client_;
};

TEST_P(PluginProgramTest, OffersEveryKindsServiceAndBothActions) {
  Result<std::vector<std::string>> listed = client_->ListServices();
  ASSERT_TRUE(listed) << listed.error().Text();
  std::set<std::string> services(listed->begin(), listed->end());
  for (const char* want :
       {"grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection", "grpc.reflection.v1alpha.ServerReflection",
        "plugin.GRPCBroker", "plugin.GRPCController", "plugin.GRPCStdio", "generated.PluginLister",
        "generated.BackupItemAction", "generated.RestoreItemAction", "generated.ObjectStore",
        "generated.VolumeSnapshotter", "generated.DeleteItemAction", "v2.BackupItemAction", "v2.RestoreItemAction",
        "v1.ItemBlockAction"}) {
    EXPECT_TRUE(services.count(want)) << want;
  }

  Result<std::string> plugins = client_->CallJSON("generated.PluginLister/ListPlugins", "{}");
  ASSERT_TRUE(plugins) << plugins.error().Text();
  EXPECT_NE(plugins->find(R"("kind":"BackupItemAction")"), std::string::npos) << *plugins;
  EXPECT_NE(plugins->find(R"("kind":"RestoreItemAction")"), std::string::npos) << *plugins;
  EXPECT_NE(plugins->find(R"("command":")" + binary_ + "\""), std::string::npos) << *plugins;

  for (const char* service : {"generated.BackupItemAction", "generated.RestoreItemAction"}) {
    // The lister names each action; ask it what it applies to.
    std::string kind = std::string(service).substr(10);
    std::size_t at = plugins->find(R"("kind":")" + kind + "\"");
    std::size_t nameAt = plugins->find(R"("name":")", at);
    ASSERT_NE(nameAt, std::string::npos);
    std::string name = plugins->substr(nameAt + 8, plugins->find('"', nameAt + 8) - nameAt - 8);
    Result<std::string> applies =
        client_->CallJSON(std::string(service) + "/AppliesTo", R"({"plugin":")" + name + "\"}");
    ASSERT_TRUE(applies) << applies.error().Text();
    EXPECT_NE(applies->find("\"persistentvolumeclaims\""), std::string::npos) << *applies;
  }
}

TEST_P(PluginProgramTest, ServicesWithoutHandlersAnswerWithTheLookupFailure) {
  struct Case {
    std::string method;
    std::string kind;
  } cases[] = {
      {"generated.ObjectStore/Init", "ObjectStore"},
      {"generated.VolumeSnapshotter/Init", "VolumeSnapshotter"},
      {"generated.DeleteItemAction/AppliesTo", "DeleteItemAction"},
      {"v2.BackupItemAction/AppliesTo", "BackupItemActionV2"},
      {"v2.RestoreItemAction/AppliesTo", "RestoreItemActionV2"},
      {"v1.ItemBlockAction/AppliesTo", "ItemBlockAction"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = client_->CallJSON(c.method, R"({"plugin":"example.io/none"})");
    ASSERT_FALSE(got) << c.method;
    const grpc::Status* status = got.error().Find<grpc::Status>();
    ASSERT_NE(status, nullptr) << got.error().Text();
    EXPECT_EQ(status->error_code(), grpc::StatusCode::UNKNOWN) << c.method;
    EXPECT_EQ(status->error_message(), c.kind + " plugin: example.io/none was not found or has an invalid name format");
  }
}

// A call stuck on the API server must not hold up Shutdown, nor may the end
// of serving destroy what that call still uses.
TEST_P(PluginProgramTest, ShutdownEndsTheProcessAtOnceWhileACallWaitsOnTheApiServer) {
  const std::string deployment =
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"}})";
  const std::string request = R"({"plugin":"ormund.io/calvane-backupper","item":")" + Base64Encode(deployment) +
                              R"(","backup":")" + Base64Encode("{}") + R"("})";
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    std::unique_ptr<fakehost::PluginProcess> plugin = run == 0 ? std::move(plugin_) : startPlugin();
    ASSERT_TRUE(plugin);
    int readsBefore = api_->RequestCount(kBlockListPath);
    api_->InjectFault(kBlockListPath, testing::Fault{.delay = std::chrono::seconds(5)});
    fakehost::ReflectionClient caller(plugin->Connect());
    std::thread call([&] { (void)caller.CallJSON("generated.BackupItemAction/Execute", request); });
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (api_->RequestCount(kBlockListPath) == readsBefore && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GT(api_->RequestCount(kBlockListPath), readsBefore) << "the call never read the block list";

    auto shutdownAt = std::chrono::steady_clock::now();
    grpc::Status status = plugin->Shutdown();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    Result<fakehost::ExitStatus> exit = plugin->WaitExit();
    auto took = std::chrono::steady_clock::now() - shutdownAt;
    call.join();
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(*exit, (fakehost::ExitStatus{0, std::nullopt})) << fakehost::DescribeExit(*exit) << plugin->Stderr();
    // Well before the answer (5 s) could have come: nothing waited for the call.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(plugin->Stderr().find("Sanitizer"), std::string::npos) << plugin->Stderr();
    EXPECT_EQ(plugin->Stderr().find("runtime error"), std::string::npos) << plugin->Stderr();
  }
  client_.reset();  // nothing left for TearDown to shut down
}

INSTANTIATE_TEST_SUITE_P(Programs, PluginProgramTest, ::testing::Values("build", "dist"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace calvane::integration
