/*
 * Tests the plain value types of the action header: how a ResourceIdentifier prints, when it
 * counts as empty, how it takes a version and how it copies, and how the restore output record's
 * setters chain. Each test builds its records directly, without a service or registry.
 */
#include "src/framework/action.h"

#include <gtest/gtest.h>

namespace calvane {
namespace {

TEST(ResourceIdentifierTest, StringEmptyAndVersion) {
  struct Case {
    GroupResource gr;
    const char* text;
    bool empty;
  } cases[] = {
      {{"", "pods"}, "pods", false},
      {{"apps", "deployments"}, "deployments.apps", false},
      {{"apps", ""}, ".apps", false},
      {{"", ""}, "", true},
  };
  // The "apps" case with no resource still prints as ".apps" and is not Empty, because Empty needs
  // both group and resource to be blank.
  for (const Case& c : cases) {
    ResourceIdentifier id{c.gr, "ns", "name"};
    EXPECT_EQ(id.String(), c.text);
    EXPECT_EQ(id.Empty(), c.empty) << c.text;
  }
  ResourceIdentifier core{{"", "pods"}, "", ""};
  EXPECT_EQ(core.WithVersion("v1"), (GroupVersionResource{"", "v1", "pods"}));
}

TEST(ResourceIdentifierTest, DeepCopySharesNothing) {
  ResourceIdentifier id{{"apps", "deployments"}, "ns", "web"};
  ResourceIdentifier copy = id.DeepCopy();
  EXPECT_EQ(copy, id);
  // Changing the copy's nested group and its name must leave the source as it was, so the test
  // proves the copy shares no state with the source.
  copy.GroupResource.Group = "batch";
  copy.Name = "other";
  EXPECT_EQ(id.GroupResource.Group, "apps");
  EXPECT_EQ(id.Name, "web");
  ResourceIdentifier into;
  id.DeepCopyInto(into);
  EXPECT_EQ(into, id);
}

TEST(RestoreItemActionExecuteOutputTest, SettersChainOnTheSameRecord) {
  RestoreItemActionExecuteOutput out;
  EXPECT_FALSE(out.UpdatedItem.has_value());
  EXPECT_TRUE(out.AdditionalItems.empty());
  EXPECT_FALSE(out.SkipRestore);
  // The setters are called in the reverse of their declaration order, and the result must be the
  // very same record with all three fields set.
  RestoreItemActionExecuteOutput& same = out.WithItemsWait().WithOperationID("op-1").WithoutRestore();
  EXPECT_EQ(&same, &out);
  EXPECT_TRUE(out.SkipRestore);
  EXPECT_TRUE(out.WaitForAdditionalItems);
  EXPECT_EQ(out.OperationID, "op-1");
}

}  // namespace
}  // namespace calvane
