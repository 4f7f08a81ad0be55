#include "src/policy/backup_action.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/policy_test_cluster.h"

namespace calvane::policy {
namespace {

using calvane::testing::Fault;
using Annotations = std::map<std::string, std::string>;

class BackupActionTest : public PolicyTestCluster {
 protected:
  NewBackupItemAction action_{log_, *mapper_};
};

TEST_F(BackupActionTest, AppliesTo) {
  auto selector = action_.AppliesTo();
  ASSERT_TRUE(selector) << selector.error().Text();
  EXPECT_EQ(*selector, SelectorOf({"persistentvolumeclaims"}));
  ASSERT_FALSE(log_.Lines().empty());
  EXPECT_EQ(log_.Lines()[0].message, "Calvane BackupItemAction AppliesTo");
  EXPECT_TRUE(log_.Has(Level::kInfo, "There is no blocklist configmap found. Assuming no resources to block."));

  // Every key is selected whatever its value; Execute decides per item.
  PutBlockList({{"deployments.apps", "true"}, {"cronjobs.batch", "false"}, {"persistentvolumeclaims", "true"}});
  selector = action_.AppliesTo();
  ASSERT_TRUE(selector);
  ASSERT_EQ(selector->IncludedResources.size(), 4u);
  EXPECT_EQ(selector->IncludedResources[0], "persistentvolumeclaims");
  std::vector<std::string> rest(selector->IncludedResources.begin() + 1, selector->IncludedResources.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<std::string>{"cronjobs.batch", "deployments.apps", "persistentvolumeclaims"}));
  EXPECT_TRUE(selector->IncludedNamespaces.empty() && selector->ExcludedNamespaces.empty() &&
              selector->ExcludedResources.empty() && selector->LabelSelector.empty());

  log_.Clear();
  server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"});
  selector = action_.AppliesTo();
  ASSERT_FALSE(selector);
  EXPECT_TRUE(selector.error().HasStack());
  EXPECT_TRUE(log_.Has(Level::kInfo, "Failed to retrieve resources to block list."));
}

TEST_F(BackupActionTest, Execute) {
  const std::string skip(SkipAnnotation());
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> blockList;  // nullopt: no ConfigMap
    std::string item;
    std::optional<Annotations> want;  // annotations of the marked item; nullopt: unchanged
    std::vector<std::string> lines;   // info lines after the decision
  };
  const std::map<std::string, std::string> list = {{"deployments.apps", "true"}, {"cronjobs.batch", "false"}};
  for (const Case& c : std::vector<Case>{
           {"claim without a block list",
            std::nullopt,
            R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data"}})",
            std::nullopt,
            {"Backing up resource persistentvolumeclaims: blocked = false"}},
           {"claim not in the block list",
            list,
            R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data"}})",
            std::nullopt,
            {"Backing up resource persistentvolumeclaims: blocked = false"}},
           {"claim blocked",
            std::map<std::string, std::string>{{"persistentvolumeclaims", "1"}},
            R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data"}})",
            Annotations{{skip, ""}},
            {"Backing up resource persistentvolumeclaims: blocked = true",
             "Resource persistentvolumeclaims is blocked and will not be backed up"}},
           {"value that does not block",
            list,
            R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{}})",
            std::nullopt,
            {"Backing up resource cronjobs.batch: blocked = false"}},
           {"blocked without annotations",
            list,
            R"({"apiVersion":"apps/v1","kind":"Deployment"})",
            Annotations{{skip, ""}},
            {"Backing up resource deployments.apps: blocked = true",
             "Resource deployments.apps is blocked and will not be backed up"}},
           {"blocked with annotations and an old skip value",
            list,
            fmt::format(R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"name":"web",)"
                        R"("annotations":{{"team":"a","{}":"later"}}}}}})",
                        skip),
            Annotations{{"team", "a"}, {skip, ""}},
            {"Backing up resource deployments.apps: blocked = true",
             "Resource deployments.apps is blocked and will not be backed up"}},
       }) {
    SCOPED_TRACE(c.name);
    server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName));
    if (c.blockList) PutBlockList(*c.blockList);
    log_.Clear();
    const Unstructured item = Item(c.item);

    auto out = action_.Execute(item, Backup{});
    ASSERT_TRUE(out) << out.error().Text();
    EXPECT_TRUE(out->AdditionalItems.empty());
    if (!c.want) {
      EXPECT_FALSE(out->UpdatedItem) << "an unchanged item goes back as the host sent it";
    } else {
      ASSERT_TRUE(out->UpdatedItem);
      Unstructured expected = item;
      expected.SetAnnotations(*c.want);
      EXPECT_EQ(*out->UpdatedItem, expected) << "only the annotations change";
    }
    std::vector<std::string> info;
    for (const RecordedLine& line : log_.Lines()) {
      if (line.level == Level::kInfo) info.push_back(line.message);
    }
    EXPECT_EQ(info, c.lines);
  }
}

TEST_F(BackupActionTest, ExecuteFailures) {
  PutBlockList({{"deployments.apps", "true"}});
  struct Case {
    const char* item;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"apiVersion":"v1","kind":"Gizmo"})",
            "Failed during IsObjectBlocked check: Could not translate item kind Gizmo to CRD name"},
           {R"({"apiVersion":"apps/v1beta1","kind":"Deployment"})",
            "Failed during IsObjectBlocked check: Could not translate item kind Deployment to CRD name"},
           {R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"annotations":"none"}})",
            "Failed to get annotations from item: "},
       }) {
    SCOPED_TRACE(c.item);
    auto out = action_.Execute(Item(c.item), Backup{});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Text().starts_with(c.want)) << out.error().Text();
    EXPECT_TRUE(out.error().HasStack());
  }
}

}  // namespace
}  // namespace calvane::policy
