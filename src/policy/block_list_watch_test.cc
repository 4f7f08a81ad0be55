#include "src/policy/block_list_watch.h"

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/policy/backup_action.h"
#include "src/policy/policy_test_cluster.h"

namespace calvane::policy {
namespace {

using calvane::testing::Fault;
using Data = std::map<std::string, std::string>;

// Short windows, so that a test sees several watches come and go.
constexpr BlockListWatchTimings kQuick{.watchWindow = std::chrono::seconds(1),
                                       .trustFor = std::chrono::milliseconds(4000),
                                       .firstBackoff = std::chrono::milliseconds(50),
                                       .maxBackoff = std::chrono::milliseconds(400)};
// A bound on waiting for something the watch must bring, not a speed goal.
constexpr std::chrono::seconds kPatience{20};

const Unstructured& pod() {
  static const Unstructured* const item =
      new Unstructured(DecodeUnstructured(R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"}})").value());
  return *item;
}

class BlockListWatchTest : public PolicyTestCluster {
 protected:
  void TearDown() override {
    UseBlockListWatch(nullptr);
    watch_.reset();
    server_->SetWatchesSilent(false);
  }

  void StartWatch(BlockListWatchTimings timings = kQuick) {
    watch_ = BlockListWatch::Start(kNamespace, log_, timings);
    UseBlockListWatch(watch_.get());
  }

  // Waits until the watched copy is trusted and `want` holds of it.
  bool WaitFor(const std::function<bool(const WatchedBlockList&)>& want) {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (std::optional<WatchedBlockList> current = watch_->Current(); current && want(*current)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool WaitForData(const std::optional<Data>& data) {
    return WaitFor([&](const WatchedBlockList& current) {
      return data ? current.content != nullptr && current.content->list->data == *data : current.content == nullptr;
    });
  }
  bool WaitUntilDistrusted() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      if (!watch_->Current()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Whether the pod is blocked, and how many reads of the ConfigMap itself
  // the decision made.
  std::pair<bool, int> Decide() {
    const int before = server_->RequestCount(kConfigMapPath);
    Result<BlockDecision> decision = IsObjectBlocked(pod(), *mapper_, log_);
    EXPECT_TRUE(decision) << decision.error().Text();
    return {decision && decision->blocked, server_->RequestCount(kConfigMapPath) - before};
  }

  std::unique_ptr<BlockListWatch> watch_;
};

TEST_F(BlockListWatchTest, FollowsEditsDeletesAndRecreates) {
  PutBlockList({{"pods", "true"}});
  StartWatch();
  ASSERT_TRUE(WaitForData(Data{{"pods", "true"}}));

  // Each step changes the ConfigMap; the decision follows once the event is
  // in, without a read of its own.
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<Data> want;  // nullopt: no ConfigMap
    bool blocked;
  };
  for (const Step& s : std::vector<Step>{
           {"unblock",
            [] {
              PutBlockList({{"pods", "false"}});
            },
            Data{{"pods", "false"}}, false},
           {"block again",
            [] {
              PutBlockList({{"pods", "1"}, {"jobs.batch", "true"}});
            },
            Data{{"pods", "1"}, {"jobs.batch", "true"}}, true},
           {"delete", [] { server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName)); }, std::nullopt,
            false},
           {"re-create",
            [] {
              PutBlockList({{"pods", "T"}});
            },
            Data{{"pods", "T"}}, true},
       }) {
    SCOPED_TRACE(s.name);
    s.change();
    ASSERT_TRUE(WaitForData(s.want));
    EXPECT_EQ(Decide(), std::make_pair(s.blocked, 0));
  }

  // A deleted ConfigMap reads as the API server's NotFound, as without the watch.
  server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName));
  ASSERT_TRUE(WaitForData(std::nullopt));
  log_.Clear();
  const int reads = server_->RequestCount(kConfigMapPath);
  Result<std::shared_ptr<const BlockListData>> missing = RetrieveBlockListConfigMap(log_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(kube::IsNotFound(missing.error()));
  EXPECT_EQ(missing.error().Text(), "configmaps \"ormund-calvane-plugin-blocked-resources-list\" not found");
  EXPECT_TRUE(log_.Has(Level::kError,
                       "Failed to find ConfigMap: ormund-calvane-plugin-blocked-resources-list. Error: "
                       "configmaps \"ormund-calvane-plugin-blocked-resources-list\" not found\n"));
  EXPECT_EQ(server_->RequestCount(kConfigMapPath), reads);
}

TEST_F(BlockListWatchTest, BackupOfManyItemsMakesNoReadsPerItem) {
  PutBlockList({{"deployments.apps", "true"}});
  // One watch for the whole test however slow the machine: the count below
  // is then exact.
  const int collectionRequests = server_->RequestCount(kConfigMapsPath);
  StartWatch({.watchWindow = std::chrono::seconds(300), .trustFor = std::chrono::seconds(600)});
  ASSERT_TRUE(WaitForData(Data{{"deployments.apps", "true"}}));
  // The list made the copy trusted; the watch follows it.
  for (int i = 0; i < 1000 && server_->RequestCount(kConfigMapsPath) < collectionRequests + 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(server_->RequestCount(kConfigMapsPath), collectionRequests + 2);
  NewBackupItemAction action(log_, *mapper_);
  const Unstructured deployment = Item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"}})");
  // The mapper reads discovery the first time it meets the kind, once per
  // process.
  ASSERT_TRUE(action.Execute(deployment, Backup{}));
  for (int items : {10, 200}) {
    SCOPED_TRACE(items);
    const int before = server_->RequestCount();
    const int reads = server_->RequestCount(kConfigMapPath);
    for (int i = 0; i < items; ++i) {
      auto out =
          action.Execute(Item(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"}})"), Backup{});
      ASSERT_TRUE(out) << out.error().Text();
      ASSERT_TRUE(out->UpdatedItem.has_value());
    }
    // No request at all: the list and the watch came before.
    EXPECT_EQ(server_->RequestCount(kConfigMapPath), reads);
    EXPECT_EQ(server_->RequestCount() - before, 0);
  }
}

TEST_F(BlockListWatchTest, RecoversFromDroppedWatchesAndExpiredVersions) {
  PutBlockList({{"pods", "true"}});
  StartWatch();
  ASSERT_TRUE(WaitForData(Data{{"pods", "true"}}));

  // A dropped watch resumes from its version: a change made while no watch
  // was open still arrives.
  server_->SetWatchesSilent(true);
  PutBlockList({{"pods", "false"}});
  server_->DropWatches();
  server_->SetWatchesSilent(false);
  ASSERT_TRUE(WaitForData(Data{{"pods", "false"}}));

  // The change is kept no more: the watch from the old version hears 410 and
  // lists again.
  server_->SetWatchesSilent(true);
  PutBlockList({{"pods", "true"}, {"secrets", "true"}});
  server_->CompactHistory();
  server_->DropWatches();
  server_->SetWatchesSilent(false);
  ASSERT_TRUE(WaitForData(Data{{"pods", "true"}, {"secrets", "true"}}));
  EXPECT_EQ(Decide(), std::make_pair(true, 0));

  // A watch refused outright is tried again after a pause.
  server_->InjectFault(kConfigMapsPath, Fault{.status = 500, .reason = "InternalError"}, 2);
  server_->DropWatches();
  PutBlockList({{"pods", "false"}});
  ASSERT_TRUE(WaitForData(Data{{"pods", "false"}}));
}

TEST_F(BlockListWatchTest, DecisionsReadAfreshWhileTheWatchCannotBeTrusted) {
  // Not synced yet: the list is refused a few times.
  server_->InjectFault(kConfigMapsPath, Fault{.status = 403, .reason = "Forbidden"}, 3);
  PutBlockList({{"pods", "true"}});
  StartWatch();
  EXPECT_FALSE(watch_->Current());
  EXPECT_EQ(Decide(), std::make_pair(true, 1));
  ASSERT_TRUE(WaitForData(Data{{"pods", "true"}}));
  EXPECT_EQ(Decide(), std::make_pair(true, 0));

  // The watch hangs: no event, bookmark or end. Once the last word is too
  // old, decisions read the ConfigMap themselves and see every change.
  server_->SetWatchesSilent(true);
  ASSERT_TRUE(WaitUntilDistrusted());
  EXPECT_EQ(Decide(), std::make_pair(true, 1));
  PutBlockList({{"pods", "false"}});
  EXPECT_EQ(Decide(), std::make_pair(false, 1));
  server_->SetWatchesSilent(false);
  ASSERT_TRUE(WaitForData(Data{{"pods", "false"}}));
  EXPECT_EQ(Decide(), std::make_pair(false, 0));

  // Off: the GET as ever.
  UseBlockListWatch(nullptr);
  EXPECT_EQ(Decide(), std::make_pair(false, 1));
}

TEST_F(BlockListWatchTest, FollowsRotatedTokens) {
  PutBlockList({{"pods", "true"}});
  StartWatch();
  ASSERT_TRUE(WaitForData(Data{{"pods", "true"}}));
  const std::string oldToken = server_->Token();
  server_->SetToken("rotated-token");
  ASSERT_EQ(server_->WriteKubeconfig(dir_), std::string(getenv("KUBECONFIG")));
  server_->DropWatches();
  PutBlockList({{"pods", "false"}});
  EXPECT_TRUE(WaitForData(Data{{"pods", "false"}}));
  server_->SetToken(oldToken);
  server_->WriteKubeconfig(dir_);
}

TEST(BlockListWatchRequestedTest, ReadsTheVariable) {
  for (const auto& [value, want] : std::vector<std::pair<const char*, bool>>{
           {nullptr, false}, {"", false}, {"0", false}, {"yes", false}, {"1", true}, {"true", true}, {"TRUE", true}}) {
    SCOPED_TRACE(value ? value : "(unset)");
    if (value == nullptr) {
      unsetenv(kWatchBlockListEnvVar);
    } else {
      setenv(kWatchBlockListEnvVar, value, 1);
    }
    EXPECT_EQ(BlockListWatchRequested(), want);
  }
  unsetenv(kWatchBlockListEnvVar);
}

}  // namespace
}  // namespace calvane::policy
