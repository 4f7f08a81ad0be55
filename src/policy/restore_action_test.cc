/*
 * Drives NewRestoreItemAction against the suite's API server, setting the block list per case
 * through PutBlockList. The fixture's execute clears the recorded log before calling Execute, so
 * infoLines holds only that call's info messages. asConverted gives the typed round trip that
 * rebuilt pods and claims are compared against, and metadataOf pulls out the metadata object. The
 * cases cover the selector, skipping, pass-through, pod rebuilding, removal of claim health
 * annotations and the failure paths.
 */
#include "src/policy/restore_action.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/build_settings.h"
#include "src/kube/typed/typed_object.h"
#include "src/policy/policy_test_cluster.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

using calvane::testing::Fault;
using Strings = std::vector<std::string>;

// A pod of one of the platform's virtual machines, as a backup holds it.
constexpr char kVMPod[] = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {
    "name": "vm-0", "namespace": "apps", "generateName": "vm-", "uid": "9b1f", "resourceVersion": "42",
    "creationTimestamp": "2024-05-01T10:00:00Z",
    "labels": {"app": "vm"},
    "annotations": {"tembro-system-vm-uuid": "4211-abc", "mac": "00:50:56:aa:bb:cc", "team": "a"},
    "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "rs", "uid": "77", "controller": true}],
    "finalizers": ["tembro.io/vm"]
  },
  "spec": {"containers": [{"name": "main", "image": "registry.local/app:1", "ports": [{"containerPort": 8080}]}],
           "nodeName": "esx-1", "restartPolicy": "Always"},
  "status": {"phase": "Running", "podIP": "10.0.0.5"}
})";

// Used where the order of block-list keys or log lines is not part of what is checked.
Strings sorted(Strings lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

class RestoreActionTest : public PolicyTestCluster {
 protected:
  Result<std::optional<RestoreItemActionExecuteOutput>> execute(const Unstructured& item,
                                                                const Unstructured& fromBackup) {
    // Clearing here keeps each call's lines separate, even across the loop of cases inside one
    // test.
    log_.Clear();
    return action_.Execute(RestoreItemActionExecuteInput{item, fromBackup, Restore{}});
  }
  // Most cases decide on the same item that is restored.
  Result<std::optional<RestoreItemActionExecuteOutput>> execute(const Unstructured& item) {
    return execute(item, item);
  }

  Strings infoLines() const {
    Strings lines;
    for (const RecordedLine& line : log_.Lines()) {
      if (line.level == Level::kInfo) lines.push_back(line.message);
    }
    return lines;
  }

  // What a conversion round trip alone makes of the item.
  static Unstructured asConverted(const Unstructured& item) {
    // The round trip drops fields the typed form does not know, such as a top-level "bogus".
    Result<kube::TypedObject> typed =
        item.GetKind() == "Pod" ? kube::PodFromUnstructured(item) : kube::PersistentVolumeClaimFromUnstructured(item);
    EXPECT_TRUE(typed);
    Result<Unstructured> back = kube::ToUnstructured(*typed);
    EXPECT_TRUE(back);
    return *back;
  }

  static const json::Object& metadataOf(const Unstructured& item) {
    static const json::Object kEmpty;
    const json::Value* metadata = item.Object().Find("metadata");
    // A missing or non-object metadata yields the shared empty object, so comparisons fail instead
    // of crashing.
    return metadata != nullptr && metadata->IsObject() ? metadata->AsObject() : kEmpty;
  }

  // Uses the suite-wide mapper built in SetUpTestSuite, which runs before any fixture is
  // constructed.
  NewRestoreItemAction action_{log_, *mapper_};
};

TEST_F(RestoreActionTest, AppliesTo) {
  Strings skipSet;
  for (const TableEntry& entry : RestoreSkipSet()) skipSet.emplace_back(entry.key);

  // With no block list, the selector is the two fixed kinds followed by the skip set in table
  // order.
  auto selector = action_.AppliesTo();
  ASSERT_TRUE(selector) << selector.error().Text();
  Strings want = {"persistentvolumeclaims", "pods"};
  want.insert(want.end(), skipSet.begin(), skipSet.end());
  EXPECT_EQ(*selector, SelectorOf(want));
  EXPECT_EQ(infoLines(), (Strings{"Calvane RestoreItemAction AppliesTo",
                                  "There is no blocklist configmap found. Assuming no resources to block."}));

  // Both keys are included whatever their value, so "pods" appears twice: 2 fixed + 2 keys + the
  // skip set.
  PutBlockList({{"deployments.apps", "true"}, {"pods", "false"}});
  selector = action_.AppliesTo();
  ASSERT_TRUE(selector);
  const Strings& got = selector->IncludedResources;
  ASSERT_EQ(got.size(), 4u + skipSet.size());
  EXPECT_EQ(Strings(got.begin(), got.begin() + 2), (Strings{"persistentvolumeclaims", "pods"}));
  // The block-list keys are sorted because their order is not checked.
  EXPECT_EQ(sorted(Strings(got.begin() + 2, got.begin() + 4)), (Strings{"deployments.apps", "pods"}));
  EXPECT_EQ(Strings(got.begin() + 4, got.end()), skipSet);

  log_.Clear();
  // A 500 on reading the block-list config map must make AppliesTo fail with a stacked error and
  // log an info line.
  server_->InjectFault(kConfigMapPath, Fault{.status = 500, .reason = "InternalError"});
  selector = action_.AppliesTo();
  ASSERT_FALSE(selector);
  EXPECT_TRUE(selector.error().HasStack());
  EXPECT_TRUE(log_.Has(Level::kInfo, "Failed to retrieve resources to block list."));
}

TEST_F(RestoreActionTest, SkipsBlockedAndAlwaysSkippedKinds) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> blockList;
    std::string fromBackup;
    std::string crdName;
  };
  // Values "True" and "1" are expected to block. A block-list value of false does not lift a kind
  // out of the skip set.
  for (const Case& c : std::vector<Case>{
           {"blocked", std::map<std::string, std::string>{{"deployments.apps", "True"}},
            R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"}})", "deployments.apps"},
           {"skip set without a block list", std::nullopt,
            R"({"apiVersion":"imagecontroller.tembro.io/v1alpha1","kind":"Image","metadata":{"name":"i"}})",
            "images.imagecontroller.tembro.io"},
           {"skip set although the block list says false",
            std::map<std::string, std::string>{{"images.imagecontroller.tembro.io", "false"}},
            R"({"apiVersion":"imagecontroller.tembro.io/v1alpha1","kind":"Image","metadata":{"name":"i"}})",
            "images.imagecontroller.tembro.io"},
           {"blocked pod is not rebuilt", std::map<std::string, std::string>{{"pods", "1"}}, kVMPod, "pods"},
       }) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not once per case, so each case clears the block list itself.
    server_->DeleteConfigMap(kNamespace, std::string(kBlockListConfigMapName));
    if (c.blockList) PutBlockList(*c.blockList);

    auto out = execute(Item(c.fromBackup));
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(*out);
    EXPECT_EQ((*out)->SkipRestore, true);
    // A skipped item carries no updated item, so a blocked virtual-machine pod is never rebuilt.
    EXPECT_FALSE((*out)->UpdatedItem);
    EXPECT_TRUE((*out)->AdditionalItems.empty());
    EXPECT_TRUE((*out)->OperationID.empty());
    EXPECT_FALSE((*out)->WaitForAdditionalItems);
    EXPECT_EQ(infoLines(), (Strings{"Restoring resource " + c.crdName + ": blocked = true",
                                    "Skipping resource " + c.crdName + " on restore"}));
  }
}

TEST_F(RestoreActionTest, PassesOtherItemsThroughUnchanged) {
  // A block list exists but blocks nothing, so every case reaches ApplyRestoreDecision with
  // blocked = false.
  PutBlockList({{"deployments.apps", "false"}});
  // A custom Pod that carries the machine annotation; its CRD name is not "pods", so no annotation
  // is touched.
  const std::string vmCustomPod =
      R"({"apiVersion":"podfactory.tembro.io/v1","kind":"Pod","metadata":{"name":"p","namespace":"apps",)"
      R"("annotations":{"tembro-system-vm-uuid":"1","mac":"m"}},"spec":{"anything":"kept"},"extra":1})";
  struct Case {
    const char* name;
    std::string item;
    std::string fromBackup;
    Strings lines;
  };
  // The third case restores kVMPod but decides on the custom pod, so the restored pod passes
  // through untouched.
  for (const Case& c : std::vector<Case>{
           {"pod without the machine annotation",
            R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p","uid":"1","annotations":{"mac":"m"}},)"
            R"("spec":{"containers":[]},"unknownTopLevel":true})",
            "",
            {"Restoring resource pods: blocked = false", "Start to modify pod."}},
           {"custom resource named pods",
            vmCustomPod,
            "",
            {"Restoring resource pods.podfactory.tembro.io: blocked = false"}},
           {"decided on the backed-up item",
            kVMPod,
            vmCustomPod,
            {"Restoring resource pods.podfactory.tembro.io: blocked = false"}},
           {"kind with a value that does not block",
            R"({"apiVersion":"apps/v1","kind":"Deployment"})",
            "",
            {"Restoring resource deployments.apps: blocked = false"}},
       }) {
    SCOPED_TRACE(c.name);
    const Unstructured item = Item(c.item);
    // An empty fromBackup means the decision is made on the item itself.
    auto out = execute(item, c.fromBackup.empty() ? item : Item(c.fromBackup));
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(*out);
    ASSERT_TRUE((*out)->UpdatedItem);
    // Equality with the input shows no typed round trip happened: unknownTopLevel, extra and
    // spec.anything all survive.
    EXPECT_EQ(*(*out)->UpdatedItem, item) << "returned exactly as it came, not converted";
    EXPECT_FALSE((*out)->SkipRestore);
    EXPECT_TRUE((*out)->AdditionalItems.empty());
    EXPECT_EQ(infoLines(), c.lines);
  }
}

TEST_F(RestoreActionTest, RebuildsAPodOfAVirtualMachine) {
  const Unstructured pod = Item(kVMPod);
  auto out = execute(pod);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(*out && (*out)->UpdatedItem);
  const Unstructured& rebuilt = *(*out)->UpdatedItem;

  // Only name, namespace, labels and the one non-platform annotation remain in the expected
  // metadata.
  json::Object wantMetadata;
  wantMetadata.Set("name", "vm-0");
  wantMetadata.Set("namespace", "apps");
  json::Object labels, annotations;
  labels.Set("app", "vm");
  annotations.Set("team", "a");
  wantMetadata.Set("labels", labels);
  wantMetadata.Set("annotations", annotations);
  EXPECT_EQ(metadataOf(rebuilt), wantMetadata);

  // Everything but the metadata stays as the conversion made it.
  Unstructured want = asConverted(pod);
  // Spec and status come from the conversion; only the metadata is replaced.
  want.Object().Set("metadata", wantMetadata);
  EXPECT_EQ(rebuilt, want);
  ASSERT_NE(rebuilt.Object().Find("spec"), nullptr);
  EXPECT_EQ(rebuilt.Object().Find("status")->AsObject().Find("phase")->AsString(), "Running");

  // Sorted because only the set of lines matters here: uuid and mac are dropped and team is kept.
  EXPECT_EQ(sorted(infoLines()),
            sorted({"Restoring resource pods: blocked = false", "Start to modify pod.",
                    "createPod: Skipping annotation tembro-system-vm-uuid/4211-abc on Pod apps/vm-0.",
                    "createPod: Skipping annotation mac/00:50:56:aa:bb:cc on Pod apps/vm-0.",
                    "createPod: Set annotation team:a on Pod apps/vm-0."}));
  // The caller's pod must still equal a fresh decode after Execute has rebuilt the pod.
  EXPECT_EQ(pod, Item(kVMPod)) << "the input is not changed";
}

TEST_F(RestoreActionTest, RebuiltPodWhoseAnnotationsAllDropHasNone) {
  const std::string domain = kNetworkAnnotationDomain;
  // Doubled braces are literal braces for fmt, and {0} puts the network domain into two keys. The
  // test expects all five annotations to be in the drop set.
  const Unstructured pod = Item(fmt::format(
      R"({{"apiVersion":"v1","kind":"Pod","metadata":{{"name":"p","namespace":"n","annotations":{{)"
      R"("tembro-system-vm-uuid":"u","vlan":"12","{0}/attachment":"x","{0}/mac":"y","kubernetes.io/psp":"z"}}}},)"
      R"("spec":{{"containers":[{{"name":"c","image":"i"}}]}}}})",
      domain));
  auto out = execute(pod);
  ASSERT_TRUE(out) << out.error().Text();
  ASSERT_TRUE(*out && (*out)->UpdatedItem);
  const json::Object& metadata = metadataOf(*(*out)->UpdatedItem);
  // When every annotation is dropped, the annotations key is absent, not an empty object.
  EXPECT_EQ(metadata.Find("annotations"), nullptr);
  EXPECT_EQ(metadata.Find("name")->AsString(), "p");
  int skipped = 0;
  for (const std::string& line : infoLines()) skipped += line.starts_with("createPod: Skipping annotation ");
  EXPECT_EQ(skipped, 5);
}

TEST_F(RestoreActionTest, ClaimsLoseTheirVolumeHealthAnnotations) {
  struct Case {
    const char* name;
    std::string claim;
    std::optional<std::map<std::string, std::string>> want;  // annotations afterwards
  };
  // The first claim has no annotations but is still converted, losing "bogus". The others keep
  // every annotation except the two health keys.
  for (
      const Case& c : std::vector<Case>{
          {"without annotations",
           R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"apps"},)"
           R"("spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"1Gi"}}},"bogus":1})",
           std::nullopt},
          {"with both health annotations and others",
           R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"apps",)"
           R"("uid":"5","resourceVersion":"9","annotations":{"volumehealth.storage.kubernetes.io/health":"accessible",)"
           R"("volumehealth.storage.kubernetes.io/health-timestamp":"Mon May 1 10:00:00 UTC 2024",)"
           R"("pv.kubernetes.io/bind-completed":"yes","team":"a"},"finalizers":["kubernetes.io/pvc-protection"]},)"
           R"("spec":{"volumeName":"pv-1"},"status":{"phase":"Bound"}})",
           std::map<std::string, std::string>{{"pv.kubernetes.io/bind-completed", "yes"}, {"team", "a"}}},
          {"with one health annotation",
           R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"d","annotations":{)"
           R"("volumehealth.storage.kubernetes.io/health-timestamp":"t","x":"y"}}})",
           std::map<std::string, std::string>{{"x", "y"}}},
      }) {
    SCOPED_TRACE(c.name);
    const Unstructured claim = Item(c.claim);
    auto out = execute(claim);
    ASSERT_TRUE(out) << out.error().Text();
    ASSERT_TRUE(*out && (*out)->UpdatedItem);
    const Unstructured& got = *(*out)->UpdatedItem;

    // A new object as the conversion makes it; only the two annotations differ.
    Unstructured want = asConverted(claim);
    // Without c.want the converted claim is left as it is; the claim with no annotations still
    // differs from its input because of the conversion.
    if (c.want) want.SetAnnotations(*c.want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.Object().Find("bogus"), nullptr);
    auto annotations = got.GetAnnotations();
    ASSERT_TRUE(annotations);
    EXPECT_EQ(*annotations, c.want);
    // Claims log no per-annotation lines, unlike pods.
    EXPECT_EQ(infoLines(),
              (Strings{"Restoring resource persistentvolumeclaims: blocked = false", "Start to modify PVC."}));
  }
}

TEST_F(RestoreActionTest, Failures) {
  struct Case {
    std::string item;
    std::string wantPrefix;
  };
  // The first three kinds are not served: Gizmo not at all, Deployment not under apps/v1beta1,
  // Gadget only under v1alpha1. The last two fail conversion into the typed form. The pod error is
  // wrapped; the claim error is passed on without a prefix, so any text matches.
  for (const Case& c : std::vector<Case>{
           {R"({"apiVersion":"v1","kind":"Gizmo"})",
            "Failed during IsObjectBlocked check: Could not translate item kind Gizmo to CRD name"},
           {R"({"apiVersion":"apps/v1beta1","kind":"Deployment"})",
            "Failed during IsObjectBlocked check: Could not translate item kind Deployment to CRD name"},
           {R"({"apiVersion":"example.tembro.io/v1","kind":"Gadget"})",
            "Failed during IsObjectBlocked check: Could not translate item kind Gadget to CRD name"},
           {R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"p"},"spec":"not an object"})",
            "Failed to remove annotations from Pod: "},
           {R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"c"},"spec":["x"]})", ""},
       }) {
    SCOPED_TRACE(c.item);
    auto out = execute(Item(c.item));
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Text().starts_with(c.wantPrefix)) << out.error().Text();
    // Every failure, wrapped or not, must carry a stack.
    EXPECT_TRUE(out.error().HasStack());
    // "Error converting" lines come only from converting back to unstructured, a step these inputs
    // never reach.
    for (const RecordedLine& line : log_.Lines()) {
      EXPECT_FALSE(line.message.starts_with("Error converting")) << "conversion into the typed form logs nothing";
    }
  }
}

}  // namespace
}  // namespace calvane::policy
