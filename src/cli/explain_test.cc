/*
 * Tests the explain command both against a test cluster and against saved files. kManifests holds
 * one item for each decision the two actions can reach, kBlockList holds the entries, and kWant
 * lists the expected verdicts in item order. The first test decides with the cluster's list and
 * discovery, runs the whole command as text and as JSON, then deletes the ConfigMap and decides
 * again. The second test saves discovery and a block-list file, points the kube config at nothing,
 * and checks that no request reaches the test server.
 */
#include "src/cli/explain.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "src/cli/manifests.h"
#include "src/kube/client.h"
#include "src/policy/policy_test_cluster.h"

namespace calvane::cli {
namespace {

using policy::PolicyTestCluster;

// One of each decision the two actions make, as `kubectl get -o yaml` of
// several resources prints them (a List), plus loose documents.
constexpr char kManifests[] = R"(apiVersion: v1
kind: List
metadata: {}
items:
- apiVersion: vmservice.tembro.io/v1alpha1
  kind: VirtualMachine
  metadata: {name: vm-1, namespace: shop}
- apiVersion: imagecontroller.tembro.io/v1alpha1
  kind: Image
  metadata: {name: photon, namespace: shop}
- apiVersion: v1
  kind: Pod
  metadata:
    name: vm-pod
    namespace: shop
    uid: 0c7e2a4d
    annotations:
      tembro-system-vm-uuid: 4210d6f5
      mac: "00:50:56:9a:3f:12"
      team: web
  spec:
    containers: [{name: web, image: "web:1"}]
---
apiVersion: v1
kind: Pod
metadata: {name: web, namespace: shop}
spec:
  containers: [{name: web, image: "web:1"}]
---
apiVersion: v1
kind: PersistentVolumeClaim
metadata:
  name: data
  namespace: shop
  annotations:
    volumehealth.storage.kubernetes.io/health: accessible
    volumehealth.storage.kubernetes.io/health-timestamp: "Tue May 14 09:30:00 UTC 2024"
    pv.kubernetes.io/bind-completed: "yes"
spec: {volumeName: pv-1}
---
{"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"name": "plain", "namespace": "shop"}}
---
apiVersion: apps/v1
kind: Deployment
metadata: {name: frontend, namespace: shop}
---
apiVersion: batch/v1
kind: CronJob
metadata: {name: nightly, namespace: shop}
---
apiVersion: example.tembro.io/v1
kind: Widget
metadata: {name: w, namespace: shop}
---
apiVersion: v1
kind: Gizmo
metadata: {name: g, namespace: shop}
)";

// Per kWant, the entries with values true and True block, while false and yes do not. The Image
// kind has no entry, so it is not listed.
const std::map<std::string, std::string> kBlockList = {{"virtualmachines.vmservice.tembro.io", "true"},
                                                       {"deployments.apps", "false"},
                                                       {"cronjobs.batch", "yes"},
                                                       {"widgets.example.tembro.io", "True"}};

// One expected row: the item as kind namespace/name, then the decision and reason for backup and
// for restore.
struct Want {
  std::string item;
  std::string crdName;
  std::string backup;
  std::string backupWhy;
  std::string restore;
  std::string restoreWhy;
};

// Entries follow the object order: the three List items first, then the loose documents. The Gizmo
// kind is not served in v1, so it fails and has an empty CRD name. Dropped annotations come out in
// name order, not in manifest order.
const std::vector<Want> kWant = {
    {"VirtualMachine shop/vm-1", "virtualmachines.vmservice.tembro.io", "marked to skip", R"(block list says "true")",
     "skipped", R"(block list says "true")"},
    {"Image shop/photon", "images.imagecontroller.tembro.io", "passed", "not in the block list", "skipped",
     "always skipped on restore"},
    {"Pod shop/vm-pod", "pods", "passed", "not in the block list", "rebuilt",
     "pod of a virtual machine; annotations dropped: mac, tembro-system-vm-uuid"},
    {"Pod shop/web", "pods", "passed", "not in the block list", "passed",
     "not in the block list; no tembro-system-vm-uuid annotation"},
    {"PersistentVolumeClaim shop/data", "persistentvolumeclaims", "passed", "not in the block list",
     "annotations removed",
     "volumehealth.storage.kubernetes.io/health, volumehealth.storage.kubernetes.io/health-timestamp"},
    {"PersistentVolumeClaim shop/plain", "persistentvolumeclaims", "passed", "not in the block list", "passed",
     "not in the block list; no volume-health annotations"},
    {"Deployment shop/frontend", "deployments.apps", "passed", R"(block list says "false", which does not block)",
     "passed", R"(block list says "false", which does not block)"},
    {"CronJob shop/nightly", "cronjobs.batch", "passed", R"(block list says "yes", which does not block)", "passed",
     R"(block list says "yes", which does not block)"},
    {"Widget shop/w", "widgets.example.tembro.io", "marked to skip", R"(block list says "True")", "skipped",
     R"(block list says "True")"},
    {"Gizmo shop/g", "", "fails", R"(kind not served: no matches for kind "Gizmo" in version "v1")", "fails",
     R"(kind not served: no matches for kind "Gizmo" in version "v1")"},
};

// Uses dir_, server_, mapper_, kNamespace and PutBlockList from PolicyTestCluster.
class ExplainTest : public PolicyTestCluster {
 protected:
  // Points KUBECONFIG back at the test cluster, because the second test redirects it to a file
  // that does not exist.
  void TearDown() override { setenv("KUBECONFIG", (dir_ + "/kubeconfig").c_str(), 1); }

  // Writes the text to a file under the test directory and returns the file's path.
  static std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // Parses kManifests and unrolls the List, so its three items come before the loose documents. A
  // parse failure is recorded and yields no objects, so expectDecisions then fails on the size
  // check.
  static std::vector<json::Value> objects() {
    Result<std::vector<json::Value>> docs = ParseDocuments(kManifests, "manifests");
    EXPECT_TRUE(docs) << docs.error().Text();
    Result<std::vector<json::Value>> out = ObjectsOf(docs ? std::move(*docs) : std::vector<json::Value>{}, "m");
    EXPECT_TRUE(out) << out.error().Text();
    return out ? std::move(*out) : std::vector<json::Value>{};
  }

  // What `kubectl get --raw` prints for every group version, one document
  // after another, as the README says to save it.
  static std::string savedDiscovery() {
    // Fetches the core v1 list, then every group version named under /apis, and writes each one as
    // an encoded JSON document on its own line.
    Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
    EXPECT_TRUE(config);
    Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
    EXPECT_TRUE(client);
    std::string out;
    auto add = [&](const std::string& path) {
      Result<json::Value> doc = (*client)->GetJSON(path);
      EXPECT_TRUE(doc) << path;
      out += *json::Encode(*doc) + "\n";
    };
    add("/api/v1");
    Result<json::Value> groups = (*client)->GetJSON("/apis");
    for (const json::Value& g : groups->AsObject().Find("groups")->AsArray()) {
      for (const json::Value& v : g.AsObject().Find("versions")->AsArray()) {
        add("/apis/" + v.AsObject().Find("groupVersion")->AsString());
      }
    }
    return out;
  }

  // Compares items with kWant index by index. fails is expected exactly when the backup verdict is
  // fails.
  static void expectDecisions(const std::vector<ExplainedItem>& got) {
    ASSERT_EQ(got.size(), kWant.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const ExplainedItem& g = got[i];
      const Want& w = kWant[i];
      SCOPED_TRACE(w.item);
      EXPECT_EQ(fmt::format("{} {}/{}", g.kind, g.namespace_, g.name), w.item);
      EXPECT_EQ(g.crdName, w.crdName);
      EXPECT_EQ(g.backup.decision, w.backup);
      EXPECT_EQ(g.backup.reason, w.backupWhy);
      EXPECT_EQ(g.restore.decision, w.restore);
      EXPECT_EQ(g.restore.reason, w.restoreWhy);
      EXPECT_EQ(g.fails, w.backup == "fails");
    }
  }
};

TEST_F(ExplainTest, EveryDecisionWithTheCluster) {
  // The block list is loaded into the cluster before reading, so the description carries the
  // namespace and ConfigMap name and a resourceVersion.
  PutBlockList(kBlockList);
  Result<BlockListSource> source = BlockListFromCluster();
  ASSERT_TRUE(source) << source.error().Text();
  EXPECT_TRUE(source->description.starts_with(
      "ConfigMap ormund/ormund-calvane-plugin-blocked-resources-list in the cluster, resourceVersion "))
      << source->description;
  std::vector<ExplainedItem> items = ExplainItems(objects(), *source, *mapper_);
  expectDecisions(items);
  // The vm pod's dropped annotations are exactly the two that the restore removes, with team kept.
  EXPECT_EQ(items[2].restore.annotations, (std::vector<std::string>{"mac", "tembro-system-vm-uuid"}));
  EXPECT_EQ(items[0].backup.key, "virtualmachines.vmservice.tembro.io");
  EXPECT_EQ(items[0].backup.value, "true");
  // The Gizmo's restore error is the message the host would see from the block check.
  EXPECT_EQ(items[9].restore.error,
            "Failed during IsObjectBlocked check: Could not translate item kind Gizmo to CRD name");

  // The command: a table within 120 columns, the changes, exit status 1
  // because one item would fail.
  std::ostringstream out;
  std::ostringstream err;
  // With no block-list or discovery file, RunExplain reads both from the cluster. One failing item
  // makes the status 1.
  ExplainOptions options;
  options.inputs = {write("items.yaml", kManifests)};
  options.showChanges = true;
  EXPECT_EQ(RunExplain(options, out, err), 1) << err.str();
  const std::string text = out.str();
  std::istringstream lines(text);
  std::string line;
  // Only table lines are held to 120 columns. Change lines, which start with Restore changes or
  // two spaces, may run longer.
  while (std::getline(lines, line)) {
    if (line.starts_with("Restore changes") || line.starts_with("  ")) continue;
    EXPECT_LE(line.size(), 120u) << line;
  }
  EXPECT_NE(text.find("\nITEM                   CRD NAME                             BACKUP"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Restore changes to Pod shop/vm-pod:\n"), std::string::npos) << text;
  // The rebuilt pod loses its mac annotation and its uid; each removal shows its old value as
  // quoted JSON text.
  EXPECT_NE(text.find("  - metadata.annotations.mac: \"00:50:56:9a:3f:12\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - metadata.uid: \"0c7e2a4d\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Restore changes to Pod shop/web:"), std::string::npos) << "an item passed as it is";

  std::ostringstream jsonOut;
  // The JSON run reuses the same options and err, and it must also return 1.
  options.json = true;
  EXPECT_EQ(RunExplain(options, jsonOut, err), 1);
  Result<json::Value> doc = json::Parse(jsonOut.str());
  ASSERT_TRUE(doc) << doc.error().Text();
  const json::Array& array = doc->AsObject().Find("items")->AsArray();
  ASSERT_EQ(array.size(), kWant.size());
  const json::Object& vmPod = array[2].AsObject();
  EXPECT_EQ(vmPod.Find("restore")->AsObject().Find("decision")->AsString(), "rebuilt");
  EXPECT_FALSE(vmPod.Find("restoreChanges")->AsArray().empty());
  EXPECT_TRUE(doc->AsObject().Find("blockList")->AsObject().Find("found")->AsBool());

  // No block list in the cluster: nothing is blocked, restore still skips.
  server_->DeleteConfigMap(kNamespace, std::string(policy::kBlockListConfigMapName));
  source = BlockListFromCluster();
  ASSERT_TRUE(source);
  EXPECT_FALSE(source->list);
  items = ExplainItems(objects(), *source, *mapper_);
  EXPECT_EQ(items[0].backup.decision, "passed");
  EXPECT_EQ(items[0].backup.reason, "no block list");
  EXPECT_EQ(items[1].restore.decision, "skipped");
}

TEST_F(ExplainTest, EveryDecisionWithoutACluster) {
  // Discovery is saved while the cluster is still reachable, before KUBECONFIG is redirected
  // below.
  const std::string discovery = write("discovery.json", savedDiscovery());
  const std::string blockList = write("block-list.yaml", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: ormund-calvane-plugin-blocked-resources-list
  namespace: ormund
  resourceVersion: "77"
data:
  virtualmachines.vmservice.tembro.io: "true"
  deployments.apps: "false"
  cronjobs.batch: "yes"
  widgets.example.tembro.io: "True"
)");
  // Nothing to reach: decisions come from the files alone.
  setenv("KUBECONFIG", (dir_ + "/none").c_str(), 1);
  // With the namespace variable also unset and the request count recorded, an unchanged count at
  // the end shows that the files alone were enough.
  unsetenv("ORMUND_NAMESPACE");
  const int requests = server_->RequestCount();

  Result<BlockListSource> source = BlockListFromFile(blockList);
  ASSERT_TRUE(source) << source.error().Text();
  // The resourceVersion comes from the file's metadata.
  EXPECT_EQ(source->list->resourceVersion, "77");
  Result<std::unique_ptr<kube::CachedMapper>> mapper = MapperFromFile(discovery);
  ASSERT_TRUE(mapper) << mapper.error().Text();
  expectDecisions(ExplainItems(objects(), *source, **mapper));

  std::ostringstream out;
  std::ostringstream err;
  ExplainOptions options;
  options.inputs = {write("items.yaml", kManifests)};
  options.blockListFile = blockList;
  options.discoveryFile = discovery;
  EXPECT_EQ(RunExplain(options, out, err), 1) << err.str();
  EXPECT_TRUE(out.str().starts_with("Block list: file " + blockList + "\n")) << out.str();
  EXPECT_EQ(server_->RequestCount(), requests);

  // Without the Gizmo every item is decided: status 0.
  std::string manifests = kManifests;
  // rfind locates the separator before the last document, the Gizmo, so erasing from there leaves
  // only decidable items.
  manifests.erase(manifests.rfind("---"));
  options.inputs = {write("decidable.yaml", manifests)};
  std::ostringstream quiet;
  EXPECT_EQ(RunExplain(options, quiet, err), 0) << err.str();

  // Files that are not what they should be.
  EXPECT_FALSE(BlockListFromFile(write("pods.yaml", "apiVersion: v1\nkind: Pod\nmetadata: {name: a}\n")));
  Result<BlockListSource> unquoted =
      BlockListFromFile(write("unquoted.yaml", "kind: ConfigMap\nmetadata: {name: x}\ndata: {jobs.batch: true}\n"));
  ASSERT_FALSE(unquoted);
  EXPECT_NE(unquoted.error().Text().find("quote the value"), std::string::npos);
  EXPECT_FALSE(MapperFromFile(blockList));
}

}  // namespace
}  // namespace calvane::cli
