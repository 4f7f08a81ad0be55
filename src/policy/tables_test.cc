/*
 * Checks the built-in tables through their public accessors: size, unique keys and all-true flags
 * for each, sample members and non-members of the default block set, exact case-sensitive lookup
 * in the restore-skip and annotation-drop sets, and the skip annotation's domain. Two helpers
 * collect keys into a std::set and check flags, so uniqueness is judged by comparing the set's
 * size with the table's own size.
 */
#include "src/policy/tables.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "src/base/build_settings.h"
#include "src/policy/backup_action.h"

namespace calvane::policy {
namespace {

// A std::set collapses duplicates, so a set smaller than the table reveals a repeated key.
std::set<std::string> keysOf(const Table& table) {
  std::set<std::string> keys;
  for (const TableEntry& entry : table) keys.emplace(entry.key);
  return keys;
}

bool allFlagsTrue(const Table& table) {
  for (const TableEntry& entry : table) {
    if (!entry.flag) return false;
  }
  return true;
}

TEST(TablesTest, SizesAndFlags) {
  struct Case {
    const char* name;
    const Table& table;
    std::size_t size;
  };
  // Each expected size is the count given in the header comment of that accessor.
  for (const Case& c : {Case{"DefaultBlockSet", DefaultBlockSet(), 121}, Case{"RestoreSkipSet", RestoreSkipSet(), 3},
                        Case{"BackupSelectionSet", BackupSelectionSet(), 1},
                        Case{"PodAnnotationDropSet", PodAnnotationDropSet(), 10}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.table.size(), c.size);
    EXPECT_EQ(keysOf(c.table).size(), c.size) << "keys must be unique";
    EXPECT_TRUE(allFlagsTrue(c.table));
  }
}

TEST(TablesTest, DefaultBlockSetHoldsPlatformAndAddOnResources) {
  int platform = 0;
  for (const TableEntry& entry : DefaultBlockSet()) {
    // Counts keys carrying the platform's domain suffix; by this count the other 27 of the 121
    // come from add-on projects.
    if (entry.key.ends_with(".tembro.io")) ++platform;
  }
  EXPECT_EQ(platform, 94);
  for (const char* name : {"certificates.cert-manager.io", "challenges.acme.cert-manager.io",
                           "clusters.cluster.x-k8s.io", "kubeadmcontrolplanes.controlplane.cluster.x-k8s.io",
                           "clusterresourcesetbindings.addons.cluster.x-k8s.io", "ipamblocks.crd.projectcalico.org",
                           "referencegrants.gateway.networking.k8s.io", "virtualmachines.vmservice.tembro.io"}) {
    EXPECT_TRUE(DefaultBlockSet().Contains(name)) << name;
  }
  // The core kinds the actions handle themselves must never be blocked by default.
  for (const char* name : {"pods", "persistentvolumeclaims", "configmaps"}) {
    // These kinds are handled by the actions directly, so seeding them into a block list would
    // hide them.
    EXPECT_FALSE(DefaultBlockSet().Contains(name)) << name;
  }
}

TEST(TablesTest, RestoreSkipSetLookup) {
  // Every stored key must report true through Flag, since all built-in flags are true.
  for (const TableEntry& entry : RestoreSkipSet()) EXPECT_TRUE(RestoreSkipSet().Flag(entry.key)) << entry.key;
  EXPECT_TRUE(RestoreSkipSet().Flag("images.imagecontroller.tembro.io"));
  // An empty key, a different case and a trailing dot all miss, showing that Flag compares whole
  // keys exactly.
  for (const char* absent : {"", "pods", "IMAGES.imagecontroller.tembro.io", "images.imagecontroller.tembro.io."}) {
    EXPECT_FALSE(RestoreSkipSet().Flag(absent)) << absent;
  }
}

TEST(TablesTest, BackupSelectionSet) {
  EXPECT_EQ(keysOf(BackupSelectionSet()), std::set<std::string>{"persistentvolumeclaims"});
}

TEST(TablesTest, PodAnnotationDropSetIsExactAndCaseSensitive) {
  // Copied into a std::string so the two network keys can be built with + at run time, matching
  // the compile-time join in tables.cc.
  const std::string domain = kNetworkAnnotationDomain;
  EXPECT_EQ(keysOf(PodAnnotationDropSet()),
            (std::set<std::string>{"kubernetes.io/psp", "mac", "vlan", "tembro-system-ephemeral-disk-uuid",
                                   "tembro-system-image-references", "tembro-system-vm-moid", "tembro-system-vm-uuid",
                                   "tembro-system-network", domain + "/attachment", domain + "/mac"}));
  EXPECT_TRUE(PodAnnotationDropSet().Contains(kVMUUIDAnnotation));
  // Near misses: different case, a trailing space, a longer key, a suffix alone and a prefix of a
  // real key must all be absent.
  for (const char* kept : {"MAC", "mac ", "", "kubernetes.io/psp2", "attachment", "tembro-system-vm"}) {
    EXPECT_FALSE(PodAnnotationDropSet().Contains(kept)) << kept;
  }
}

TEST(TablesTest, SkipAnnotationIsUnderTheHostDomain) {
  // The skip annotation must be the host domain followed by a fixed suffix.
  EXPECT_EQ(SkipAnnotation(), std::string(kHostDomain) + "/skip-from-backup");
}

}  // namespace
}  // namespace calvane::policy
