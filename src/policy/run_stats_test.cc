/*
 * Tests the run counters in two ways: directly on a private RunStats, and through the real backup
 * and restore actions against a test cluster. The first test checks histogram percentiles, name
 * ranking and truncation, and that disabled recording counts nothing. The second drives a known
 * sequence of action calls, with injected ConfigMap faults, through the process-wide counters and
 * checks every count and the rendered summary line. The third checks that each log line the
 * actions write about an item carries its kind, namespace and name, and that decision lines carry
 * the block list's resourceVersion.
 */
#include "src/policy/run_stats.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/backup_action.h"
#include "src/policy/policy_test_cluster.h"
#include "src/policy/restore_action.h"

namespace calvane::policy {
namespace {

using calvane::testing::Fault;
using namespace std::chrono_literals;

// A local RunStats is used, so this test neither depends on nor disturbs the process-wide counts.
TEST(RunStatsTest, LatencyPercentilesAndLargestNames) {
  RunStats stats;
  // 1 ms to 100 ms, one read each.
  for (int ms = 1; ms <= 100; ++ms) stats.BlockListRead(std::chrono::milliseconds(ms));
  // Name i is blocked i+1 times, so kind11 has 12 and the total is 1+2+…+12 = 78.
  for (int i = 0; i < 12; ++i) {
    for (int n = 0; n <= i; ++n) stats.ItemBlocked(ActionKind::kBackup, fmt::format("kind{:02}.example.io", i));
  }
  RunSummary s = stats.Summary();
  EXPECT_EQ(s.blockListReads, 100u);
  // Buckets are an eighth of their size wide at most.
  EXPECT_NEAR(s.readP50.count(), 50'000, 50'000 / 8);
  // 99 ms falls in bucket 116, whose midpoint 102400 µs is within 12375 of 99000.
  EXPECT_NEAR(s.readP99.count(), 99'000, 99'000 / 8);
  ASSERT_EQ(s.blockedByCRDName.size(), 12u);
  EXPECT_EQ(s.blockedByCRDName.front(), (std::pair<std::string, std::uint64_t>{"kind11.example.io", 12}));
  EXPECT_EQ(s.backupMarked, 78u);

  auto [message, fields] = FormatRunSummary(s);
  EXPECT_NE(message.find("kind11.example.io 12, kind10.example.io 11"), std::string::npos) << message;
  // The tenth name shown is kind02 with 3; kind01 and kind00 make up the two names left out.
  EXPECT_NE(message.find("kind02.example.io 3 and 2 more names"), std::string::npos) << message;
  EXPECT_EQ(message.find("kind01.example.io"), std::string::npos) << "only the ten largest are named";

  // Switched off, nothing is counted.
  stats.Reset();
  // Reset and then disable, so the zero checks below show that nothing was recorded while off, not
  // leftovers from above.
  stats.SetEnabled(false);
  stats.ItemExamined(ActionKind::kBackup);
  stats.BlockListRead(1ms);
  EXPECT_EQ(stats.Summary().backupItems, 0u);
  EXPECT_EQ(stats.Summary().blockListReads, 0u);
}

class RunSummaryTest : public PolicyTestCluster {};

TEST_F(RunSummaryTest, CountsAfterAKnownSequenceOfCalls) {
  RunStats& stats = ProcessRunStats();
  // The process-wide instance is shared by every test, so it is zeroed first for the exact counts
  // below to hold.
  stats.Reset();
  NewBackupItemAction backup(log_, *mapper_);
  NewRestoreItemAction restore(log_, *mapper_);
  PutBlockList({{"deployments.apps", "true"}, {"cronjobs.batch", "false"}});
  auto item = [](const char* text) { return Item(text); };
  const Unstructured deployment = item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"}})");
  const Unstructured cronJob = item(R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"c"}})");
  const Unstructured gizmo = item(R"({"apiVersion":"v1","kind":"Gizmo","metadata":{"name":"g"}})");
  const Unstructured image =
      item(R"({"apiVersion":"imagecontroller.tembro.io/v1alpha1","kind":"Image","metadata":{"name":"i"}})");
  const Unstructured vmPod =
      item(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"vm","annotations":{"tembro-system-vm-uuid":"u"}}})");
  const Unstructured plainPod = item(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"}})");
  const Unstructured healthClaim =
      item(R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"h","annotations":)"
           R"({"volumehealth.storage.kubernetes.io/health":"accessible"}}})");
  const Unstructured claim = item(R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"c"}})");
  const Unstructured brokenPod = item(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"b"},"spec":"x"})");
  auto restoreOf = [](const Unstructured& u) { return RestoreItemActionExecuteInput{u, u, Restore{}}; };

  // AppliesTo reads the block list too, which is why the reads total 14: 12 successful reads plus
  // the two failing ones below.
  ASSERT_TRUE(backup.AppliesTo());                       // 1 read
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));     // read, marked
  ASSERT_TRUE(backup.Execute(deployment, Backup{}));     // read, marked
  ASSERT_TRUE(backup.Execute(cronJob, Backup{}));        // read
  ASSERT_FALSE(backup.Execute(gizmo, Backup{}));         // no read: kind not served
  ASSERT_TRUE(restore.AppliesTo());                      // read
  ASSERT_TRUE(restore.Execute(restoreOf(deployment)));   // read, skipped
  ASSERT_TRUE(restore.Execute(restoreOf(image)));        // read, skipped always
  ASSERT_TRUE(restore.Execute(restoreOf(vmPod)));        // read, rebuilt
  ASSERT_TRUE(restore.Execute(restoreOf(plainPod)));     // read
  ASSERT_TRUE(restore.Execute(restoreOf(healthClaim)));  // read, claim changed
  ASSERT_TRUE(restore.Execute(restoreOf(claim)));        // read, nothing to remove
  ASSERT_FALSE(restore.Execute(restoreOf(brokenPod)));   // read, pod conversion
  ASSERT_FALSE(restore.Execute(restoreOf(gizmo)));       // no read
  // A fault is injected before each of the two calls that are expected to fail their read.
  server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"});
  ASSERT_FALSE(backup.Execute(deployment, Backup{}));  // read fails
  server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"});
  ASSERT_FALSE(restore.AppliesTo());  // read fails

  RunSummary s = stats.Summary();
  // AppliesTo calls are not items: the five are the two Deployments, the CronJob, Gizmo and the
  // failing Deployment call.
  EXPECT_EQ(s.backupItems, 5u);
  EXPECT_EQ(s.backupMarked, 2u);
  // Eight restore Execute calls: deployment, image, vmPod, plainPod, healthClaim, claim, brokenPod
  // and gizmo.
  EXPECT_EQ(s.restoreItems, 8u);
  EXPECT_EQ(s.restoreSkipped, 2u);
  EXPECT_EQ(s.podsRebuilt, 1u);
  EXPECT_EQ(s.claimsChanged, 1u);
  // Gizmo fails once on backup and once on restore; with two unreadable block lists and one pod
  // conversion, that is 5 failed calls.
  EXPECT_EQ(s.failed[static_cast<std::size_t>(FailureCause::kKindNotServed)], 2u);
  EXPECT_EQ(s.failed[static_cast<std::size_t>(FailureCause::kBlockListUnreadable)], 2u);
  EXPECT_EQ(s.failed[static_cast<std::size_t>(FailureCause::kPodConversion)], 1u);
  EXPECT_EQ(s.FailedCalls(), 5u);
  // deployments.apps has two backup marks plus one restore skip, so it ranks ahead of the image's
  // single skip.
  EXPECT_EQ(s.blockedByCRDName, (std::vector<std::pair<std::string, std::uint64_t>>{
                                    {"deployments.apps", 3}, {"images.imagecontroller.tembro.io", 1}}));
  // Reads whose fetch failed still count, while the two kind-not-served calls made no read.
  EXPECT_EQ(s.blockListReads, 14u);
  EXPECT_GT(s.readP50.count(), 0);
  EXPECT_GE(s.readP99, s.readP50);

  log_.Clear();
  WriteRunSummary(log_);
  const std::vector<RecordedLine> lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kInfo);
  const std::string& m = lines[0].message;
  // The prefix stops at "p50 " because the measured latencies vary from run to run.
  EXPECT_TRUE(
      m.starts_with("Plug-in summary: backup examined 5 items, marked 2 to skip; restore examined 8 items, "
                    "skipped 2, rebuilt 1 pod, changed 1 claim; blocked or skipped by CRD name: "
                    "deployments.apps 3, images.imagecontroller.tembro.io 1; failed calls: 5 (kind not "
                    "served 2, block list unreadable 2, pod conversion 1); block list reads: 14, p50 "))
      << m;
  const Fields& f = lines[0].fields;
  EXPECT_EQ(std::get<std::int64_t>(f.at("backupItems")), 5);
  EXPECT_EQ(std::get<std::int64_t>(f.at("restoreSkipped")), 2);
  EXPECT_EQ(std::get<std::int64_t>(f.at("failed.kindNotServed")), 2);
  EXPECT_EQ(std::get<std::int64_t>(f.at("blockListReads")), 14);
  EXPECT_EQ(std::get<std::string>(f.at("blockedByCRDName")), "deployments.apps=3,images.imagecontroller.tembro.io=1");
  // Zero-count causes get no field, while the plain counts are always present.
  EXPECT_FALSE(f.contains("failed.claimConversion")) << "causes that did not occur are left out";
}

TEST_F(RunSummaryTest, EveryLineAboutAnItemNamesIt) {
  NewBackupItemAction backup(log_, *mapper_);
  NewRestoreItemAction restore(log_, *mapper_);
  PutBlockList({{"deployments.apps", "true"}});
  std::optional<std::string> stored = server_->ConfigMapJSON(kNamespace, std::string(kBlockListConfigMapName));
  ASSERT_TRUE(stored);
  Result<json::Value> cm = json::Parse(*stored);
  ASSERT_TRUE(cm);
  // The stored ConfigMap's resourceVersion is what decision lines are expected to report as the
  // block list version.
  const std::string version = cm->AsObject().Find("metadata")->AsObject().Find("resourceVersion")->AsString();

  const Unstructured web =
      Item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"}})");
  const Unstructured api =
      Item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"api","namespace":"shop"}})");
  const Unstructured vmPod = Item(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"vm-0","namespace":"apps",)"
                                  R"("annotations":{"tembro-system-vm-uuid":"u","team":"a"}}})");
  ASSERT_TRUE(backup.Execute(web, Backup{}));
  ASSERT_TRUE(backup.Execute(api, Backup{}));
  ASSERT_TRUE(restore.Execute(RestoreItemActionExecuteInput{vmPod, vmPod, Restore{}}));
  // With the ConfigMap deleted, the last backup runs without a block list, so its decision line
  // must carry no version.
  server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName));
  ASSERT_TRUE(backup.Execute(web, Backup{}));

  const std::vector<RecordedLine> lines = log_.Lines();
  // Four action calls, several of which write more than one line each.
  ASSERT_GE(lines.size(), 10u);
  std::vector<std::string> seen;
  for (const RecordedLine& line : lines) {
    SCOPED_TRACE(line.message);
    ASSERT_TRUE(line.fields.contains("kind") && line.fields.contains("name"));
    const std::string who = fmt::format(
        "{} {}/{}", std::get<std::string>(line.fields.at("kind")),
        line.fields.contains("namespace") ? std::get<std::string>(line.fields.at("namespace")) : std::string(),
        std::get<std::string>(line.fields.at("name")));
    seen.push_back(who);
    const bool decision = line.message.starts_with("Backing up resource") ||
                          line.message.starts_with("Restoring resource") || line.message.starts_with("Resource ") ||
                          line.message.starts_with("Skipping resource");
    // The last line is excluded because it was logged after the block list was deleted.
    if (decision && &line != &lines.back()) {
      ASSERT_TRUE(line.fields.contains(kBlockListVersionField));
      EXPECT_EQ(std::get<std::string>(line.fields.at(kBlockListVersionField)), version);
    }
    if (!decision) {
      EXPECT_FALSE(line.fields.contains(kBlockListVersionField));
    }
  }
  // The two deployments' identical messages are told apart by their fields.
  EXPECT_EQ(lines[0].message, "Backing up resource deployments.apps: blocked = true");
  // Each backup call writes two lines here, so lines[2] is the api Deployment's decision; only its
  // fields set it apart from web's.
  EXPECT_EQ(lines[2].message, lines[0].message);
  EXPECT_EQ(seen[0], "Deployment shop/web");
  EXPECT_EQ(seen[2], "Deployment shop/api");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "Pod apps/vm-0"), seen.end());
  // Without a block list a decision line names no version.
  const RecordedLine& last = lines.back();
  // A missing block list reads as not blocked rather than as a failure.
  EXPECT_EQ(last.message, "Backing up resource deployments.apps: blocked = false");
  EXPECT_FALSE(last.fields.contains(kBlockListVersionField));
}

}  // namespace
}  // namespace calvane::policy
