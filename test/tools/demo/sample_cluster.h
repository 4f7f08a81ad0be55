// The demo's small cluster: the block list an operator keeps, the kinds the
// API server announces, and the items a backup and a restore meet.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::demo {

// The host's namespace, where the block list lives.
inline constexpr char kHostNamespace[] = "ormund";

// What the demo expects an action to decide for an item.
inline constexpr char kSkipAdded[] = "skip annotation added";
inline constexpr char kUnchanged[] = "unchanged";
inline constexpr char kSkipped[] = "skipped";
inline constexpr char kRebuilt[] = "rebuilt";
inline constexpr char kAnnotationsRemoved[] = "annotations removed";
inline constexpr char kFailed[] = "FAILED";

// The block list as an operator left it: two kinds blocked with "true", one
// listed but not blocked, one blocked with another spelling of true, one
// meant to be blocked with "yes" (which does not block), one misspelt
// ("statefulset.apps"), and one of an add-on this cluster does not run.
std::map<std::string, std::string> SampleBlockList();

// Every kind the sample items use, and ConfigMaps.
std::vector<testing::FakeResource> SampleResources();

struct SampleItem {
  std::string label;    // "Pod shop/web-vm-1"
  std::string crdName;  // what the plug-in turns the item's kind into
  std::string json;     // the item as the host sends it
  std::string expectBackup;
  std::string expectRestore;
  // Only in a restore: it comes from a backup of a cluster that served its
  // kind, which this cluster does not.
  bool restoreOnly = false;
};

std::vector<SampleItem> SampleItems();

// The host's Backup and Restore resources sent along with the items.
std::string SampleBackup();
std::string SampleRestore();

}  // namespace calvane::demo
