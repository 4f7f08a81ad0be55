/*
 * Tests the block-list lint against a fixed set of discovered resources: the CRD-name shape check,
 * the values that read as blocking but do not block, the served names offered for a mistyped key,
 * how LintBlockList sorts entries into findings, and the warning text built from them. The fixture
 * test runs the backup and restore actions on a test cluster and counts warning-level log lines.
 * It shows that one warning is written per distinct block-list content, and that the warning
 * leaves the blocking decision unchanged.
 */
#include "src/policy/block_list_lint.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/backup_action.h"
#include "src/policy/policy_test_cluster.h"
#include "src/policy/restore_action.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

using Strings = std::vector<std::string>;

// Eight resources, two of them in the core group; an empty group gives a CRD name with no dot,
// such as "pods".
std::vector<kube::RESTMapping> served() {
  return {
      {"", "v1", "pods", "Pod"},
      {"", "v1", "persistentvolumeclaims", "PersistentVolumeClaim"},
      {"apps", "v1", "deployments", "Deployment"},
      {"batch", "v1", "cronjobs", "CronJob"},
      {"batch", "v1", "jobs", "Job"},
      {"vmservice.tembro.io", "v1alpha1", "virtualmachines", "VirtualMachine"},
      {"vmservice.tembro.io", "v1alpha1", "virtualmachineimages", "VirtualMachineImage"},
      {"imagecontroller.tembro.io", "v1alpha1", "images", "Image"},
  };
}

TEST(BlockListLintTest, CRDNameShape) {
  // Each good name is lower-case DNS labels joined by single dots; "a1.b-2.c" shows that digits
  // and an inner hyphen are allowed.
  for (const char* good : {"pods", "deployments.apps", "virtualmachines.vmservice.tembro.io", "a1.b-2.c"}) {
    EXPECT_TRUE(IsCRDNameShaped(good)) << good;
  }
  // Each bad key breaks one rule: empty, upper case, a slash, a leading, trailing or doubled dot,
  // a blank, a leading hyphen, or an underscore.
  for (const char* bad : {"", "Pods", "VirtualMachine", "deployments.apps/v1", "pods.", ".pods", "deploy ments",
                          " pods", "-pods", "pods_x", "deployments..apps"}) {
    EXPECT_FALSE(IsCRDNameShaped(bad)) << bad;
  }
}

TEST(BlockListLintTest, ValuesThatLookMeantToBlock) {
  for (const char* meant : {"yes", "Yes", "YES", "y", "on", "ON", "enabled", "enable", "block", "blocked", " true",
                            "true ", "tRUE", "\ttrue\n", " 1", "t "}) {
    EXPECT_TRUE(LooksMeantToBlock(meant)) << '"' << meant << '"';
    // Each flagged value is also checked not to block, so the lint never warns about a value that
    // does take effect.
    EXPECT_FALSE(IsBlockingValue(meant)) << meant;
  }
  // Exact blocking words such as "true", "TRUE", "1" and "t" are not flagged, and neither are
  // plain non-blocking words or the empty value; only near misses are flagged.
  for (const char* other : {"true", "True", "TRUE", "1", "t", "T", "false", "no", "off", "", " false", "0", "maybe"}) {
    EXPECT_FALSE(LooksMeantToBlock(other)) << '"' << other << '"';
  }
}

TEST(BlockListLintTest, ClosestServedNames) {
  struct Case {
    const char* key;
    Strings want;
  };
  // Each key here expects one suggestion: a missing plural "s", a kind instead of a plural, a
  // changed last group label, or upper case. A key near nothing served expects an empty list.
  for (const Case& c : std::vector<Case>{
           {"virtualmachine.vmservice.tembro.io", {"virtualmachines.vmservice.tembro.io"}},
           {"VirtualMachine", {"virtualmachines.vmservice.tembro.io"}},
           {"virtualmachines.vmservice.tembro.com", {"virtualmachines.vmservice.tembro.io"}},
           {"deployment.apps", {"deployments.apps"}},
           {"job.batch", {"jobs.batch"}},
           {"Pods", {"pods"}},
           {"widgets.example.io", {}},
       }) {
    // Uses the default limit of three.
    EXPECT_EQ(ClosestServedNames(c.key, served()), c.want) << c.key;
  }
}

TEST(BlockListLintTest, Findings) {
  // A default entry this cluster does not serve: its add-on is not installed.
  const Strings names = ServedCRDNames(served());
  // Stays empty if every default entry is served; otherwise it holds the first default entry that
  // the eight resources lack.
  std::string defaultKey;
  for (const TableEntry& e : DefaultBlockSet()) {
    if (std::find(names.begin(), names.end(), e.key) == names.end()) {
      defaultKey = e.key;
      break;
    }
  }
  // std::map keeps its keys sorted, and the findings below come in that order.
  const std::map<std::string, std::string> list = {
      {"virtualmachine.vmservice.tembro.io", "true"},  // typo
      {"VirtualMachine", "true"},                      // a kind, not a CRD name
      {"jobs.batch", "yes"},                           // served, value does not block
      {"cronjobs.batch", " true"},                     // served, blank in front
      {"deployments.apps", "false"},                   // fine
      {"images.imagecontroller.tembro.io", "true"},    // restore skips it anyway
      {defaultKey, "true"},
  };

  std::vector<kube::RESTMapping> resources = served();
  BlockListFindings f = LintBlockList(list, &resources);
  EXPECT_TRUE(f.keysChecked);
  // "VirtualMachine" fails the shape check, yet it still gets a suggestion, because it matches a
  // served kind.
  ASSERT_EQ(f.notCRDShaped.size(), 1u);
  EXPECT_EQ(f.notCRDShaped[0].key, "VirtualMachine");
  EXPECT_EQ(f.notCRDShaped[0].closest, Strings{"virtualmachines.vmservice.tembro.io"});
  // Only the typo lands here: the default entry is held apart in defaultNotServed, and the images
  // key is served.
  ASSERT_EQ(f.notServed.size(), 1u);
  EXPECT_EQ(f.notServed[0].key, "virtualmachine.vmservice.tembro.io");
  EXPECT_EQ(f.defaultNotServed, Strings{defaultKey});
  // In key order, cronjobs before jobs, because the lint walks the sorted map.
  EXPECT_EQ(f.meantToBlock,
            (std::vector<std::pair<std::string, std::string>>{{"cronjobs.batch", " true"}, {"jobs.batch", "yes"}}));
  // The images key is served and blocks, but restore skips it anyway; it is reported apart and
  // does not make the list Troubling.
  EXPECT_EQ(f.alwaysSkipped, Strings{"images.imagecontroller.tembro.io"});
  EXPECT_TRUE(f.Troubling());

  // The warning quotes each value that does not block as key="value", and each key that names
  // nothing with either a suggestion or "not a CRD name".
  std::string warning = BlockListWarning(f);
  EXPECT_NE(warning.find(R"(jobs.batch="yes")"), std::string::npos) << warning;
  EXPECT_NE(warning.find(R"(cronjobs.batch=" true")"), std::string::npos) << warning;
  EXPECT_NE(warning.find(R"("virtualmachine.vmservice.tembro.io" (did you mean virtualmachines.vmservice.tembro.io?))"),
            std::string::npos)
      << warning;
  EXPECT_NE(warning.find(R"("VirtualMachine" (not a CRD name))"), std::string::npos) << warning;
  // Neither unserved default entries nor always-skipped keys appear in the warning.
  EXPECT_EQ(warning.find(defaultKey), std::string::npos) << "default entries of missing add-ons are no mistake";
  EXPECT_EQ(warning.find("images.imagecontroller"), std::string::npos);

  // Without discovery only the shapes and values are judged.
  BlockListFindings blind = LintBlockList(list, nullptr);
  // Without resources, keysChecked is false and the two served-based lists stay empty, while the
  // shape and value findings match the run with discovery.
  EXPECT_FALSE(blind.keysChecked);
  EXPECT_TRUE(blind.notServed.empty());
  EXPECT_TRUE(blind.defaultNotServed.empty());
  EXPECT_EQ(blind.notCRDShaped.size(), 1u);
  EXPECT_EQ(blind.meantToBlock.size(), 2u);

  // A clean list gives no warning at all.
  EXPECT_EQ(BlockListWarning(LintBlockList({{"jobs.batch", "true"}, {"pods", "false"}}, &resources)), "");
}

// Keeps only the warning-level lines of the fixture's log, so other lines written by the actions
// do not affect the counts.
class BlockListWarningTest : public PolicyTestCluster {
 protected:
  std::vector<RecordedLine> warnings() const {
    std::vector<RecordedLine> out;
    for (RecordedLine& line : log_.Lines()) {
      if (line.level == Level::kWarning) out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(BlockListWarningTest, OncePerDistinctContentAndDecisionsUnchanged) {
  // A mapper of its own that has not fetched discovery yet.
  auto mapper = GetCachedMapper();
  ASSERT_TRUE(mapper);
  // Both actions use the same mapper, which has not fetched discovery yet.
  NewBackupItemAction backup(log_, **mapper);
  NewRestoreItemAction restore(log_, **mapper);
  const Unstructured deployment =
      Item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"}})");
  // The first content has a value that does not block ("yes") and a key missing its plural "s".
  const std::map<std::string, std::string> first = {
      {"deployments.apps", "yes"}, {"cronjob.batch", "true"}, {"widgets.example.tembro.io", "false"}};
  PutBlockList(first);

  // Before discovery is known the keys cannot be judged: nothing is said yet,
  // and AppliesTo fetches nothing to find out.
  ASSERT_TRUE(backup.AppliesTo());
  EXPECT_TRUE(warnings().empty());
  EXPECT_FALSE((*mapper)->Fetched());

  auto out = backup.Execute(deployment, Backup{});
  ASSERT_TRUE(out) << out.error().Text();
  // UpdatedItem stays false because "yes" is not a blocking value; the warning changes nothing
  // about the decision.
  EXPECT_FALSE(out->UpdatedItem) << "\"yes\" still does not block";
  std::vector<RecordedLine> said = warnings();
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].message.find(R"(deployments.apps="yes")"), std::string::npos) << said[0].message;
  EXPECT_NE(said[0].message.find(R"("cronjob.batch" (did you mean cronjobs.batch?))"), std::string::npos)
      << said[0].message;
  // The line carries the block list's resourceVersion field and none of the item's fields.
  EXPECT_TRUE(said[0].fields.contains(kBlockListVersionField));
  EXPECT_FALSE(said[0].fields.contains("kind")) << "about the block list, not the item whose read found it";

  // The same content again, through every path that reads it: no more.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  ASSERT_TRUE(restore.Execute(RestoreItemActionExecuteInput{deployment, deployment, Restore{}}));
  ASSERT_TRUE(backup.AppliesTo());
  ASSERT_TRUE(restore.AppliesTo());
  EXPECT_EQ(warnings().size(), 1u);

  // Written again with the same data (a new resourceVersion, as an edit of
  // its labels gives): the content did not change, nor does the log.
  PutBlockList(first);
  // The same data under a new write adds no line, because it is the content that counts.
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  EXPECT_EQ(warnings().size(), 1u);

  // New content: one more warning, once; changed back to the first: the
  // operator's change is met with the warning again.
  std::map<std::string, std::string> second = first;
  // A changed value is new content: cronjobs.batch is served, and "on" does not block.
  second["cronjobs.batch"] = "on";
  PutBlockList(second);
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  said = warnings();
  ASSERT_EQ(said.size(), 2u);
  EXPECT_NE(said[1].message.find(R"(cronjobs.batch="on")"), std::string::npos) << said[1].message;
  // Going back to earlier content warns again and brings the count to three, so content warned
  // about before a change is warned about again when it returns.
  PutBlockList(first);
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));
  EXPECT_EQ(warnings().size(), 3u);

  // A block list without such entries is never warned about.
  PutBlockList({{"deployments.apps", "true"}, {"cronjobs.batch", "false"}});
  out = backup.Execute(deployment, Backup{});
  ASSERT_TRUE(out);
  // "true" blocks the deployment, so UpdatedItem is set, and a list with nothing troubling adds no
  // warning.
  EXPECT_TRUE(out->UpdatedItem);
  EXPECT_EQ(warnings().size(), 3u);
}

}  // namespace
}  // namespace calvane::policy
