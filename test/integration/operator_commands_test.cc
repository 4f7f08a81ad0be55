// The plug-in program run by hand with an operator command, and the summary
// line it leaves in the host's log when the host shuts it down.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "BackupItemAction.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/json/json.h"
#include "test/integration/probe_host.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::integration {
namespace {

// The host's namespace, passed as ORMUND_NAMESPACE, where the block list lives.
constexpr char kNamespace[] = "ormund";
constexpr char kBlockList[] = "ormund-calvane-plugin-blocked-resources-list";

class OperatorCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* buildDir = std::getenv("CALVANE_BUILD_DIR");
    // CALVANE_BUILD_DIR, or the current directory when it is unset. A missing binary fails SetUp,
    // which stops the test before it runs.
    binary_ = std::string(buildDir ? buildDir : ".") + "/calvane-plugin";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_ << " is not built";
    auto api = testing::FakeApiServer::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    char pattern[] = "/tmp/opXXXXXX";
    // mkdtemp fills in the X's of `pattern` in place, so `dir_` takes the name from it.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    kubeconfig_ = api_->WriteKubeconfig(dir_);
  }
  // Removes the directory only if SetUp got far enough to set it.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs the program as an operator would: no cookie, a kubeconfig that
  // reaches the stand-in, the host's namespace.
  struct Ran {
    fakehost::ExitStatus exit;
    std::string out;
    std::string err;
  };
  // No cookie is passed, and the call waits for the process to exit rather than for a handshake. A
  // failed start returns an empty Ran, and a failed wait returns a default exit status, both after
  // recording the failure.
  Ran run(std::vector<std::string> args) {
    fakehost::PluginOptions o;
    o.binary = binary_;
    o.args = std::move(args);
    o.cookie = std::nullopt;
    o.env = {{"KUBECONFIG", kubeconfig_}, {"ORMUND_NAMESPACE", kNamespace}, {"HOME", dir_}};
    auto p = fakehost::PluginProcess::Start(o);
    EXPECT_TRUE(p) << p.error().Text();
    if (!p) return {};
    Result<fakehost::ExitStatus> exit = (*p)->WaitExit();
    EXPECT_TRUE(exit) << exit.error().Text();
    return {exit ? *exit : fakehost::ExitStatus{}, (*p)->Stdout(), (*p)->Stderr()};
  }

  std::string binary_;
  std::string dir_;
  std::string kubeconfig_;
  std::unique_ptr<testing::FakeApiServer> api_;
};

TEST_F(OperatorCommandsTest, HelpAndVersionTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {{"--help"}, 0}, {{"help"}, 0}, {{"-h"}, 0}, {{"--version"}, 0}, {{"version"}, 0}, {{"bogus"}, 2}}) {
    SCOPED_TRACE(c.args.front());
    Ran r = run(c.args);
    EXPECT_EQ(r.exit, (fakehost::ExitStatus{c.code, std::nullopt})) << r.err;
    if (c.code == 0) {
      EXPECT_TRUE(r.out.starts_with("calvane-plugin 0.9.0\n")) << r.out;
      EXPECT_NE(r.out.find(kHostDomain), std::string::npos);
    } else {
      EXPECT_NE(r.err.find("unknown command \"bogus\""), std::string::npos) << r.err;
    }
    // The count accumulates across cases, so zero at each step means no case so far reached the
    // cluster.
    EXPECT_EQ(api_->RequestCount(), 0) << "nothing is asked of the cluster";
  }
  // After all six runs, the block list still does not exist.
  EXPECT_FALSE(api_->ConfigMapData(kNamespace, kBlockList));

  // Without a command nothing changed: started by hand it still prepares the
  // block list before it refuses to serve.
  Ran plain = run({});
  EXPECT_EQ(plain.exit, (fakehost::ExitStatus{1, std::nullopt}));
  EXPECT_NE(plain.err.find("This binary is a plugin. These are not meant to be executed directly."), std::string::npos)
      << plain.err;
  EXPECT_TRUE(plain.out.empty());
  ASSERT_TRUE(api_->ConfigMapData(kNamespace, kBlockList));
  // The created list holds 121 entries, the default count that `check` reports below.
  EXPECT_EQ(api_->ConfigMapData(kNamespace, kBlockList)->size(), 121u);
}

TEST_F(OperatorCommandsTest, CheckOnlyReads) {
  Ran r = run({"check"});
  EXPECT_EQ(r.exit, (fakehost::ExitStatus{0, std::nullopt})) << r.out << r.err;
  EXPECT_NE(r.out.find("does not exist: the plug-in creates it with its 121 default entries"), std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("The plug-in would work as configured.\n")) << r.out;
  EXPECT_FALSE(api_->ConfigMapData(kNamespace, kBlockList)) << "check never creates the block list";

  // "yes" is not an accepted value, so `check` exits with 1 and its JSON reports "works" as false.
  api_->PutConfigMap(kNamespace, kBlockList, {{"deployments.apps", "yes"}});
  r = run({"check", "-o", "json"});
  EXPECT_EQ(r.exit, (fakehost::ExitStatus{1, std::nullopt})) << r.out << r.err;
  Result<json::Value> doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_FALSE(doc->AsObject().Find("works")->AsBool());
}

TEST_F(OperatorCommandsTest, NoSummaryLineWhenServingNeverStarted) {
  fakehost::PluginOptions options;
  options.binary = binary_;
  // A socket directory that does not exist, so the process fails before serving starts.
  options.socketDir = dir_ + "/missing";
  options.env = {{"KUBECONFIG", kubeconfig_}, {"ORMUND_NAMESPACE", kNamespace}, {"HOME", dir_}};
  auto started = fakehost::PluginProcess::Start(options);
  ASSERT_TRUE(started) << started.error().Text();
  Result<fakehost::ExitStatus> exit = (*started)->WaitExit();
  ASSERT_TRUE(exit) << exit.error().Text();
  const std::string err = (*started)->Stderr();
  EXPECT_NE(err.find("plugin init error"), std::string::npos) << err;
  // The summary belongs only to serving that began and was shut down.
  EXPECT_EQ(err.find("Plug-in summary"), std::string::npos) << err;
}

TEST_F(OperatorCommandsTest, SummaryLineWhenTheHostShutsThePluginDown) {
  // Deployments are blocked; the job's "yes" blocks nothing and earns the warning counted at the
  // end.
  api_->PutConfigMap(kNamespace, kBlockList, {{"deployments.apps", "true"}, {"jobs.batch", "yes"}});
  fakehost::PluginOptions options;
  options.binary = binary_;
  options.env = {{"KUBECONFIG", kubeconfig_}, {"ORMUND_NAMESPACE", kNamespace}, {"HOME", dir_}};
  auto started = fakehost::PluginProcess::Start(options);
  ASSERT_TRUE(started) << started.error().Text();
  fakehost::PluginProcess& plugin = **started;
  ASSERT_TRUE(plugin.WaitHandshake()) << plugin.Stderr();
  {
    auto channel = plugin.Connect();
    auto backup = generated::BackupItemAction::NewStub(channel);
    auto restore = generated::RestoreItemAction::NewStub(channel);
    const std::string backuper = std::string(kHostDomain) + "/calvane-backupper";
    const std::string restorer = std::string(kHostDomain) + "/calvane-restorer";
    auto executeBackup = [&](const std::string& item) {
      generated::ExecuteRequest request;
      request.set_plugin(backuper);
      request.set_item(item);
      request.set_backup("{}");
      generated::ExecuteResponse response;
      grpc::ClientContext context;
      return backup->Execute(&context, request, &response);
    };
    const std::string deployment = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"a"}})";
    const std::string job = R"({"apiVersion":"batch/v1","kind":"Job","metadata":{"name":"j"}})";
    const std::string gizmo = R"({"apiVersion":"v1","kind":"Gizmo","metadata":{"name":"g"}})";
    // Four backup calls, including the failing Gizmo, and one restore. These give the counts
    // below: 2 deployments marked, the job not marked, 1 restore skip, and deployments.apps at 3
    // across backup and restore.
    EXPECT_TRUE(executeBackup(deployment).ok());
    EXPECT_TRUE(executeBackup(deployment).ok());
    EXPECT_TRUE(executeBackup(job).ok());
    EXPECT_FALSE(executeBackup(gizmo).ok());

    generated::RestoreItemActionExecuteRequest request;
    request.set_plugin(restorer);
    request.set_item(deployment);
    request.set_itemfrombackup(deployment);
    request.set_restore("{}");
    generated::RestoreItemActionExecuteResponse response;
    grpc::ClientContext context;
    ASSERT_TRUE(restore->Execute(&context, request, &response).ok());
    EXPECT_TRUE(response.skiprestore());
  }
  ShutDownCleanly(plugin);

  // The last line the plug-in wrote is the summary.
  std::string err = plugin.Stderr();
  ASSERT_TRUE(err.ends_with("\n"));
  // Searches from before the final newline. For "a\nb\n" (size 4), rfind from 2 finds 1, so `last`
  // is "b\n".
  std::size_t start = err.rfind('\n', err.size() - 2);
  std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
  Result<json::Value> line = json::Parse(last);
  ASSERT_TRUE(line) << err;
  const json::Object& o = line->AsObject();
  EXPECT_EQ(o.Find("@level")->AsString(), "info");
  // Only the prefix is compared, because a latency figure follows "p50 " that varies from run to
  // run.
  EXPECT_TRUE(
      o.Find("@message")
          ->AsString()
          .starts_with(
              "Plug-in summary: backup examined 4 items, marked 2 to skip; restore examined 1 item, skipped 1, rebuilt "
              "0 "
              "pods, changed 0 claims; blocked or skipped by CRD name: deployments.apps 3; failed calls: 1 (kind not "
              "served 1); block list reads: 4, p50 "))
      << last;
  EXPECT_EQ(o.Find("backupItems")->AsInt(), 4);
  EXPECT_EQ(o.Find("failed.kindNotServed")->AsInt(), 1);
  EXPECT_EQ(o.Find("blockListReads")->AsInt(), 4);

  // And the block list's "yes" was warned about once.
  std::size_t warnings = 0;
  // Counts every occurrence in the whole stderr, so a warning repeated on any of the four
  // block-list reads would show up.
  for (std::size_t at = err.find("has entries that block nothing"); at != std::string::npos;
       at = err.find("has entries that block nothing", at + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 1u) << err;
}

}  // namespace
}  // namespace calvane::integration
