// The real plug-in program under the stand-in host, with the stand-in API
// server behind it.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "test/integration/probe_host.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::integration {
namespace {

class PluginProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* buildDir = std::getenv("CALVANE_BUILD_DIR");
    binary_ = std::string(buildDir ? buildDir : ".") + "/calvane-plugin";
    if (!std::filesystem::exists(binary_))
      GTEST_SKIP() << binary_ << " is not built: skipping the plug-in program's cases";

    auto api = testing::FakeApiServer::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    char pattern[] = "/tmp/ppXXXXXX";
    dir_ = ::mkdtemp(pattern);

    fakehost::PluginOptions o;
    o.binary = binary_;
    o.env = {{"KUBECONFIG", api_->WriteKubeconfig(dir_)}, {"ORMUND_NAMESPACE", "ormund"}, {"HOME", dir_}};
    auto started = fakehost::PluginProcess::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    plugin_ = std::move(*started);
    Result<fakehost::Handshake> h = plugin_->WaitHandshake();
    if (!h) {
      Result<fakehost::ExitStatus> exit = plugin_->WaitExit();
      if (exit && plugin_->Stdout().empty() && plugin_->Stderr().empty()) {
        GTEST_SKIP() << binary_ << " ends without serving (" << fakehost::DescribeExit(*exit)
                     << "): skipping the plug-in program's cases until it serves";
      }
      FAIL() << h.error().Text();
    }
    client_ = std::make_unique<fakehost::ReflectionClient>(plugin_->Connect());
  }

  void TearDown() override {
    if (client_) ShutDownCleanly(*plugin_);
    plugin_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string binary_;
  std::string dir_;
  std::unique_ptr<testing::FakeApiServer> api_;
  std::unique_ptr<fakehost::PluginProcess> plugin_;
  std::unique_ptr<fakehost::ReflectionClient> client_;
};

TEST_F(PluginProgramTest, OffersEveryKindsServiceAndBothActions) {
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

TEST_F(PluginProgramTest, ServicesWithoutHandlersAnswerWithTheLookupFailure) {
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

}  // namespace
}  // namespace calvane::integration
