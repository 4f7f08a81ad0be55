/*
 * Tests RunCheck and both of its formatters against a PolicyTestCluster fixture whose fake API
 * server can refuse chosen requests and counts requests per path. Each test seeds the block-list
 * ConfigMap or leaves it missing, then adds denials or changes KUBECONFIG and ORMUND_NAMESPACE
 * before calling RunCheck. It picks report lines by check name and message fragment. TearDown puts
 * back the denials and KUBECONFIG that tests change. The JSON output is parsed back to confirm
 * that "works", "failed", "checks" and "suggestions" agree with the report.
 */
#include "src/cli/check.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/json/json.h"
#include "src/policy/policy_test_cluster.h"

namespace calvane::cli {
namespace {

using calvane::testing::AccessRule;
using policy::PolicyTestCluster;

class CheckTest : public PolicyTestCluster {
 protected:
  // Undoes what tests change, so Deny rules and a KUBECONFIG pointing at a rewritten or absent
  // file do not carry into the next test.
  void TearDown() override {
    server_->ClearDenials();
    setenv("KUBECONFIG", (dir_ + "/kubeconfig").c_str(), 1);
  }

  // Returns the first line whose check name matches exactly and whose message contains the
  // fragment. An empty fragment matches any message, and "block list" does not match "block list
  // entry". The pointer points into report.lines, so it must be fetched again after the report is
  // reassigned.
  static const CheckLine* find(const CheckReport& report, std::string_view check, std::string_view containing = "") {
    for (const CheckLine& line : report.lines) {
      if (line.check == check && line.message.find(containing) != std::string::npos) return &line;
    }
    return nullptr;
  }
  static std::string text(const CheckReport& report) { return FormatCheckText(report); }
};

// Two entries, only one of them "true", give the "2 entries, 1 of them block" summary, and every
// line must be marked kOk.
TEST_F(CheckTest, HealthyNamespace) {
  PutBlockList({{"deployments.apps", "true"}, {"cronjobs.batch", "false"}});
  // Counted after PutBlockList, so seeding the ConfigMap is not taken as a write by the check.
  int writes = server_->RequestCount(kConfigMapsPath);
  CheckReport report = RunCheck();
  EXPECT_TRUE(report.Works()) << text(report);
  for (const CheckLine& line : report.lines) EXPECT_EQ(line.mark, Mark::kOk) << text(report);

  const CheckLine* configuration = find(report, "configuration");
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->message, "kubeconfig " + dir_ + "/kubeconfig, context \"calvane-test\"") << text(report);
  EXPECT_NE(find(report, "namespace", "ORMUND_NAMESPACE=ormund"), nullptr);
  EXPECT_NE(find(report, "credentials", "bearer token"), nullptr);
  EXPECT_NE(find(report, "API server", "answers, Kubernetes v1.20.2-calvane-test"), nullptr) << text(report);
  EXPECT_NE(find(report, "rights", "may get ConfigMaps in namespace ormund"), nullptr);
  EXPECT_NE(find(report, "rights", "may create ConfigMaps in namespace ormund"), nullptr);
  EXPECT_NE(find(report, "discovery", "may read /api and /apis: 12 resources in 7 API groups"), nullptr)
      << text(report);
  EXPECT_NE(find(report, "block list", "2 entries, 1 of them block; resourceVersion "), nullptr) << text(report);
  // The all-clear line for entries appears only when no entry has a problem, as opposed to the
  // case tested further down.
  EXPECT_NE(find(report, "block list entries"), nullptr);
  EXPECT_TRUE(text(report).ends_with("\nThe plug-in would work as configured.\n")) << text(report);
  EXPECT_EQ(server_->RequestCount(kConfigMapsPath), writes) << "check only reads";

  // The JSON carries the same verdict, and its "checks" array has one element per report line.
  Result<json::Value> doc = json::Parse(FormatCheckJSON(report));
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_TRUE(doc->AsObject().Find("works")->AsBool());
  EXPECT_EQ(doc->AsObject().Find("checks")->AsArray().size(), report.lines.size());
}

// Nothing is seeded, so the ConfigMap is absent. That is only a note while the plug-in may create
// it, and RunCheck must not create it itself.
TEST_F(CheckTest, MissingConfigMap) {
  CheckReport report = RunCheck();
  const CheckLine* line = find(report, "block list");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->mark, Mark::kNote) << text(report);
  EXPECT_NE(line->message.find("does not exist: the plug-in creates it with its 121 default entries"),
            std::string::npos)
      << line->message;
  EXPECT_TRUE(report.Works()) << "the plug-in would make it at start-up";
  EXPECT_FALSE(server_->ConfigMapData(kNamespace, std::string(policy::kBlockListConfigMapName)))
      << "check never creates it";

  // Without the right to create it, start-up would fail.
  server_->Deny(AccessRule{.verb = "create", .resource = "configmaps"});
  // With create denied, both the create right and the missing block list fail, so the verdict
  // counts 2 failures.
  report = RunCheck();
  EXPECT_FALSE(report.Works());
  line = find(report, "rights", "create");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->mark, Mark::kFail);
  EXPECT_EQ(line->message, "may not create ConfigMaps in namespace ormund");
  EXPECT_NE(line->fix.find("bind a Role with get and create on configmaps"), std::string::npos);
  line = find(report, "block list");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->mark, Mark::kFail);
  EXPECT_NE(line->message.find("does not exist, and the plug-in may not create it"), std::string::npos);
  EXPECT_TRUE(text(report).ends_with("The plug-in would not work as configured: 2 checks failed.\n")) << text(report);

  // Once it exists the create right is not needed any more.
  PutBlockList({{"deployments.apps", "true"}});
  // The create denial is still in place. Once the ConfigMap exists, that right becomes only a note
  // and the report works again.
  report = RunCheck();
  EXPECT_TRUE(report.Works()) << text(report);
  line = find(report, "rights", "create");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->mark, Mark::kNote);
  EXPECT_NE(line->message.find("needed only when the block list is missing at start-up"), std::string::npos);
}

// Denying get on ConfigMaps and on discovery fails three checks: the get right, discovery, and
// reading the block list. The create right is unaffected and is still found.
TEST_F(CheckTest, MissingRights) {
  PutBlockList({{"deployments.apps", "true"}});
  server_->Deny(AccessRule{.verb = "get", .resource = "configmaps", .namespace_ = "ormund"});
  // The "/apis*" path pattern refuses discovery requests under /apis, and the discovery fix then
  // points at system:discovery.
  server_->Deny(AccessRule{.verb = "get", .path = "/apis*"});
  CheckReport report = RunCheck();
  EXPECT_FALSE(report.Works());
  const CheckLine* get = find(report, "rights", "get ConfigMaps");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->mark, Mark::kFail);
  const CheckLine* discovery = find(report, "discovery");
  ASSERT_NE(discovery, nullptr);
  EXPECT_EQ(discovery->mark, Mark::kFail) << text(report);
  EXPECT_NE(discovery->fix.find("system:discovery"), std::string::npos);
  const CheckLine* list = find(report, "block list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->mark, Mark::kFail);
  // The server's own forbidden message, which names the ConfigMap, is carried into the block-list
  // message.
  EXPECT_NE(list->message.find("cannot be read: configmaps \"ormund-calvane-plugin-blocked-resources-list\" is "
                               "forbidden"),
            std::string::npos)
      << list->message;
  EXPECT_NE(find(report, "rights", "may create ConfigMaps"), nullptr) << text(report);
}

TEST_F(CheckTest, EntriesThatDoNotDoWhatTheySeemTo) {
  // The entries are a key missing its plural "s", a "yes", a " true" with a leading space, one
  // entry that draws a restore note, and a harmless "false". Three failures result, and the note
  // does not count toward them.
  PutBlockList({{"virtualmachine.vmservice.tembro.io", "true"},
                {"deployments.apps", "yes"},
                {"cronjobs.batch", " true"},
                {"images.imagecontroller.tembro.io", "true"},
                {"pods", "false"}});
  CheckReport report = RunCheck();
  EXPECT_FALSE(report.Works());
  const CheckLine* typo = find(report, "block list entry", "virtualmachine.vmservice");
  ASSERT_NE(typo, nullptr);
  EXPECT_EQ(typo->mark, Mark::kFail);
  EXPECT_EQ(typo->message, "key \"virtualmachine.vmservice.tembro.io\" names no resource this cluster serves");
  // The suggestion appears both in the fix text and in the structured suggestions field used by
  // the JSON output.
  EXPECT_EQ(typo->fix, "did you mean virtualmachines.vmservice.tembro.io?");
  EXPECT_EQ(typo->suggestions, std::vector<std::string>{"virtualmachines.vmservice.tembro.io"});
  const CheckLine* yes = find(report, "block list entry", "deployments.apps");
  ASSERT_NE(yes, nullptr);
  EXPECT_EQ(yes->mark, Mark::kFail);
  EXPECT_EQ(yes->message, "deployments.apps is \"yes\", which does not block");
  EXPECT_EQ(yes->value, "yes");
  const CheckLine* blank = find(report, "block list entry", "cronjobs.batch");
  ASSERT_NE(blank, nullptr);
  EXPECT_EQ(blank->message, "cronjobs.batch is \" true\", which does not block");
  // The note is found by message fragment alone, whichever key it belongs to.
  const CheckLine* skipped = find(report, "block list entry", "always skipped on restore");
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->mark, Mark::kNote);
  EXPECT_EQ(find(report, "block list entries"), nullptr) << "no all-clear with problems";
  EXPECT_TRUE(text(report).ends_with("The plug-in would not work as configured: 3 checks failed.\n")) << text(report);

  Result<json::Value> doc = json::Parse(FormatCheckJSON(report));
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->AsObject().Find("works")->AsBool());
  EXPECT_EQ(doc->AsObject().Find("failed")->AsInt(), 3);
  // Only checks that carry a "suggestions" array are inspected, and the flag holds the result for
  // the last of them, which here is the single typo line.
  bool sawSuggestion = false;
  for (const json::Value& check : doc->AsObject().Find("checks")->AsArray()) {
    const json::Value* s = check.AsObject().Find("suggestions");
    if (s != nullptr) sawSuggestion = s->AsArray()[0].AsString() == "virtualmachines.vmservice.tembro.io";
  }
  EXPECT_TRUE(sawSuggestion);
}

// Three set-ups run in sequence: no namespace, a rejected token, and no configuration file.
TEST_F(CheckTest, NoConfigurationNamespaceOrCredentials) {
  unsetenv("ORMUND_NAMESPACE");
  CheckReport report = RunCheck();
  const CheckLine* ns = find(report, "namespace");
  ASSERT_NE(ns, nullptr);
  EXPECT_EQ(ns->mark, Mark::kFail);
  EXPECT_EQ(ns->message, "ORMUND_NAMESPACE is not set");
  EXPECT_FALSE(report.Works());

  // Rejected credentials: the API server check says what to do.
  std::ifstream in(dir_ + "/kubeconfig");
  std::stringstream content;
  content << in.rdbuf();
  std::string config = content.str();
  // Replaces the fixture's token in a copy of the kubeconfig, so the server answers Unauthorized.
  config.replace(config.find(server_->Token()), server_->Token().size(), "wrong-token");
  std::ofstream(dir_ + "/bad-kubeconfig") << config;
  setenv("KUBECONFIG", (dir_ + "/bad-kubeconfig").c_str(), 1);
  // Restores the namespace so that only the credentials are wrong in this step.
  setenv("ORMUND_NAMESPACE", kNamespace, 1);
  report = RunCheck();
  const CheckLine* api = find(report, "API server");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->mark, Mark::kFail) << text(report);
  EXPECT_NE(api->fix.find("Unauthorized"), std::string::npos) << api->fix;
  // Once the API server rejects the token, the report's last line is expected to be kSkipped
  // rather than kFail.
  EXPECT_EQ(report.lines.back().mark, Mark::kSkipped);

  // No configuration at all.
  setenv("KUBECONFIG", (dir_ + "/none").c_str(), 1);
  // KUBECONFIG names a file that does not exist, so finding the configuration fails, and the fix
  // mentions KUBECONFIG. TearDown points it back afterward.
  report = RunCheck();
  const CheckLine* configuration = find(report, "configuration");
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->mark, Mark::kFail);
  EXPECT_TRUE(configuration->message.starts_with(
      "Error finding Kubernetes API server config in $KUBECONFIG, or in-cluster configuration"))
      << configuration->message;
  EXPECT_NE(configuration->fix.find("KUBECONFIG"), std::string::npos);
}

}  // namespace
}  // namespace calvane::cli
