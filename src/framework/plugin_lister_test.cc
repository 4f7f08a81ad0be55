/*
 * Tests the plug-in lister service end to end. Each call builds a lister over a fixed list of
 * identifiers, serves it from an in-process server and calls ListPlugins through a generated stub.
 * One test checks that entries come back in the given order, with each kind turned into its name.
 * The other checks that a single entry of a kind without a registry fails the whole call and
 * leaves no entries.
 */
#include "src/framework/plugin_lister.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/framework/kind_plugins.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

// Each call gets its own lister, server, stub and context, so a call sees only the identifiers
// passed here. The status is returned for the test to check.
grpc::Status list(const std::vector<PluginIdentifier>& plugins, generated::ListPluginsResponse& response) {
  PluginListerPlugin lister(NewPluginLister(plugins));
  test::InProcessServer server({&lister});
  auto stub = generated::PluginLister::NewStub(server.Channel());
  grpc::ClientContext context;
  return stub->ListPlugins(&context, generated::Empty(), &response);
}

TEST(PluginListerTest, ListsEntriesInOrder) {
  generated::ListPluginsResponse response;
  ASSERT_TRUE(list({}, response).ok());
  EXPECT_EQ(response.plugins_size(), 0);

  // The entries are not in name order ("ormund.io/b" comes before "ormund.io/a"), so the checks
  // below prove that the given order is kept rather than sorted.
  const std::vector<PluginIdentifier> plugins = {
      {"/plugins/calvane", PluginKind::kBackupItemAction, "ormund.io/b"},
      {"/plugins/calvane", PluginKind::kRestoreItemAction, "ormund.io/a"},
  };
  ASSERT_TRUE(list(plugins, response).ok());
  ASSERT_EQ(response.plugins_size(), 2);
  EXPECT_EQ(response.plugins(0).command(), "/plugins/calvane");
  EXPECT_EQ(response.plugins(0).kind(), "BackupItemAction");
  EXPECT_EQ(response.plugins(0).name(), "ormund.io/b");
  EXPECT_EQ(response.plugins(1).kind(), "RestoreItemAction");
  EXPECT_EQ(response.plugins(1).name(), "ormund.io/a");
}

TEST(PluginListerTest, AnEntryOfAKindWithoutRegistryFailsTheWholeList) {
  generated::ListPluginsResponse response;
  // The first entry is a valid kind. The PluginLister entry alone is enough to turn the call into
  // UNKNOWN with no entries listed.
  test::Answer a = test::Read(
      list({{"c", PluginKind::kBackupItemAction, "ormund.io/a"}, {"c", PluginKind::kPluginLister, "ormund.io/b"}},
           response));
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, "invalid plugin kind: PluginLister");
  // Returned as it is: no stack detail.
  EXPECT_TRUE(a.detailTypes.empty());
  EXPECT_EQ(response.plugins_size(), 0);
}

}  // namespace
}  // namespace calvane::framework
