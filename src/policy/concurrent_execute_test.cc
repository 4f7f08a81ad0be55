// One instance of each action called from many threads at once, as the
// services do, against one cluster: every call must give its own right answer.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/action_factories.h"
#include "src/policy/backup_action.h"
#include "src/policy/policy_test_cluster.h"
#include "src/policy/restore_action.h"

namespace calvane::policy {
namespace {

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 50;

constexpr char kDeployment[] = R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"}})";
constexpr char kCronJob[] = R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"nightly"}})";
constexpr char kVMPod[] =
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"vm","namespace":"n","uid":"1","annotations":)"
    R"({"tembro-system-vm-uuid":"u","team":"a"}},"spec":{"containers":[{"name":"c","image":"i"}]}})";
constexpr char kClaim[] = R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"d","annotations":)"
                          R"({"volumehealth.storage.kubernetes.io/health":"ok","team":"a"}}})";
constexpr char kGizmo[] = R"({"apiVersion":"v1","kind":"Gizmo"})";

class ConcurrentExecuteTest : public PolicyTestCluster {};

// Runs `call(thread, i)` kThreads x kCallsPerThread times at once; returns the
// descriptions of the calls that went wrong.
template <class Call>
std::vector<std::string> runConcurrently(Call call) {
  std::vector<std::vector<std::string>> failures(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kCallsPerThread; ++i) {
        if (std::string failure = call(t, i); !failure.empty()) failures[t].push_back(std::move(failure));
      }
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  std::vector<std::string> all;
  for (auto& f : failures) all.insert(all.end(), f.begin(), f.end());
  return all;
}

TEST_F(ConcurrentExecuteTest, OneInstanceOfEachActionManyThreads) {
  PutBlockList({{"deployments.apps", "true"}, {"cronjobs.batch", "false"}});
  // Made through the factories, as the registry makes them.
  auto backupHandler = newBackupItemAction(*mapper_)(log_);
  auto restoreHandler = newRestoreItemAction(*mapper_)(log_);
  ASSERT_TRUE(backupHandler && restoreHandler);
  auto* backup = dynamic_cast<BackupItemAction*>(backupHandler->get());
  auto* restore = dynamic_cast<RestoreItemAction*>(restoreHandler->get());
  ASSERT_NE(backup, nullptr);
  ASSERT_NE(restore, nullptr);

  const std::vector<Unstructured> items = {Item(kDeployment), Item(kCronJob), Item(kVMPod), Item(kClaim), Item(kGizmo)};
  const std::string skip(SkipAnnotation());

  std::vector<std::string> failures = runConcurrently([&](int t, int i) -> std::string {
    const std::size_t which = static_cast<std::size_t>(t + i) % items.size();
    const Unstructured& item = items[which];
    const std::string where = fmt::format("thread {} call {} item {}", t, i, item.GetKind());

    auto backedUp = backup->Execute(item, Backup{});
    auto restored = restore->Execute(RestoreItemActionExecuteInput{item, item, Restore{}});
    if (item.GetKind() == "Gizmo") {
      if (backedUp || restored) return where + ": an unserved kind succeeded";
      if (!backedUp.error().Text().starts_with("Failed during IsObjectBlocked check: ")) return where;
      return "";
    }
    if (!backedUp || !restored || !*restored) return where + ": failed";
    const RestoreItemActionExecuteOutput& out = **restored;
    switch (which) {
      case 0: {  // blocked deployment: marked on backup, skipped on restore
        if (!backedUp->UpdatedItem) return where + ": not marked";
        auto annotations = backedUp->UpdatedItem->GetAnnotations();
        if (!annotations || *annotations != std::map<std::string, std::string>{{skip, ""}})
          return where + ": not marked";
        if (!out.SkipRestore || out.UpdatedItem) return where + ": not skipped";
        return "";
      }
      case 1:  // not blocked
        if (backedUp->UpdatedItem || out.SkipRestore || !out.UpdatedItem || !(*out.UpdatedItem == item))
          return where + ": changed";
        return "";
      case 2: {  // rebuilt pod keeps only the team annotation and loses its uid
        if (backedUp->UpdatedItem || !out.UpdatedItem) return where + ": wrong shape";
        auto annotations = out.UpdatedItem->GetAnnotations();
        if (!annotations || *annotations != std::map<std::string, std::string>{{"team", "a"}})
          return where + ": wrong annotations";
        const json::Value* metadata = out.UpdatedItem->Object().Find("metadata");
        if (metadata == nullptr || metadata->AsObject().Find("uid") != nullptr) return where + ": kept uid";
        return "";
      }
      case 3: {  // claim loses the health annotation only
        if (backedUp->UpdatedItem || !out.UpdatedItem) return where + ": wrong shape";
        auto annotations = out.UpdatedItem->GetAnnotations();
        if (!annotations || *annotations != std::map<std::string, std::string>{{"team", "a"}})
          return where + ": wrong annotations";
        return "";
      }
    }
    return where + ": unexpected item";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
}

}  // namespace
}  // namespace calvane::policy
