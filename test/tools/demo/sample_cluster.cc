/*
 * Builds the demo's fixed data: the sample items as raw JSON constants, the operator's block list,
 * the kinds the fake API server announces, a table pairing each item with the outcome expected
 * from a backup and from a restore, and the host's Backup and Restore documents. Every function
 * returns freshly built containers on each call, so callers may change what they get. The item
 * table links to the block list through each item's crdName: an item's kind is blocked only in the
 * sense that its crdName equals a key of SampleBlockList. For example, "statefulset.apps" equals
 * no crdName, while the StatefulSet item uses "statefulsets.apps".
 */
#include "test/tools/demo/sample_cluster.h"

#include <fmt/format.h>

#include "src/base/build_settings.h"

namespace calvane::demo {
namespace {

// A platform virtual machine: blocked by the block list.
constexpr char kVirtualMachine[] = R"({
  "apiVersion": "vmservice.tembro.io/v1alpha1", "kind": "VirtualMachine",
  "metadata": {"name": "web-vm-1", "namespace": "shop", "uid": "0c7e2a4d-5b1f-4e8a-9d3c-6f2b1a0e9d71",
               "resourceVersion": "8812", "labels": {"app": "web"}},
  "spec": {"className": "best-effort-small", "imageName": "photon-5-amd64", "powerState": "poweredOn"}
})";

// A certificate of the certificate manager: blocked by the block list.
constexpr char kCertificate[] = R"({
  "apiVersion": "cert-manager.io/v1", "kind": "Certificate",
  "metadata": {"name": "shop-tls", "namespace": "shop", "uid": "77a0e3f1-2c4d-4b9e-8f6a-1d3c5e7a9b02"},
  "spec": {"secretName": "shop-tls", "dnsNames": ["shop.example.com"], "issuerRef": {"name": "letsencrypt", "kind": "ClusterIssuer"}}
})";

// The image controller's image: never restored, whatever the block list says.
constexpr char kImage[] = R"({
  "apiVersion": "imagecontroller.tembro.io/v1alpha1", "kind": "Image",
  "metadata": {"name": "photon-5-amd64", "namespace": "shop", "uid": "3e9b1c7a-0d2f-4a6e-b8c4-5f1a2d3e4c60"},
  "spec": {"type": "ovf", "providerRef": {"kind": "ContentLibraryItem", "name": "clitem-5f1a"}}
})";

// A pod that runs as a platform virtual machine: rebuilt on restore without
// its platform annotations and server-set metadata. "@NET@" stands for the
// network-virtualization annotation domain.
constexpr char kVMPodTemplate[] = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {
    "name": "web-vm-1", "namespace": "shop", "generateName": "web-vm-",
    "uid": "a41f2c9e-6b3d-4e7a-8c1f-2d9e0b5a7c34", "resourceVersion": "90211",
    "creationTimestamp": "2024-05-14T09:21:07Z",
    "labels": {"app": "web", "tier": "frontend"},
    "annotations": {
      "tembro-system-vm-uuid": "4210d6f5-8a3c-4b9e-a1f7-0c2e5d8b6a93",
      "mac": "00:50:56:9a:3f:12",
      "@NET@/attachment": "web-net/web-vm-1-eth0",
      "prometheus.io/scrape": "true"
    },
    "ownerReferences": [{"apiVersion": "vmservice.tembro.io/v1alpha1", "kind": "VirtualMachine",
                          "name": "web-vm-1", "uid": "0c7e2a4d-5b1f-4e8a-9d3c-6f2b1a0e9d71", "controller": true}],
    "finalizers": ["vmservice.tembro.io/pod-protection"]
  },
  "spec": {"nodeName": "esx-03", "containers": [{"name": "web", "image": "registry.example.com/shop/web:1.4.2",
            "ports": [{"containerPort": 8080, "protocol": "TCP"}]}]},
  "status": {"phase": "Running", "podIP": "10.244.1.17"}
})";

// An ordinary pod: restored as it is.
constexpr char kPlainPod[] = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {"name": "nginx-6d4cf56db6-x2k8q", "namespace": "shop", "uid": "5f1c2a0e-8d3b-4c6e-9a7f-2b1d0e4c8a93",
               "labels": {"app": "nginx"}, "annotations": {"prometheus.io/scrape": "true"}},
  "spec": {"containers": [{"name": "nginx", "image": "nginx:1.25", "ports": [{"containerPort": 80, "protocol": "TCP"}]}]}
})";

// A claim with the volume-health annotations: they are removed on restore.
constexpr char kClaim[] = R"({
  "apiVersion": "v1", "kind": "PersistentVolumeClaim",
  "metadata": {"name": "data-postgres-0", "namespace": "shop", "uid": "9b2d4f6a-1c3e-4a5b-8d7f-0e2c4a6b8d13",
               "labels": {"app": "postgres"},
               "annotations": {"volumehealth.storage.kubernetes.io/health": "accessible",
                               "volumehealth.storage.kubernetes.io/health-timestamp": "Tue May 14 09:30:00 UTC 2024",
                               "pv.kubernetes.io/bind-completed": "yes"}},
  "spec": {"accessModes": ["ReadWriteOnce"], "storageClassName": "gold",
           "resources": {"requests": {"storage": "20Gi"}}, "volumeName": "pvc-9b2d4f6a"}
})";

// An ordinary deployment: listed in the block list, but with "false".
constexpr char kDeployment[] = R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {"name": "frontend", "namespace": "shop", "uid": "2a6c8e0f-4b1d-4f3a-9c5e-7d9f1b3a5c24", "generation": 3,
               "labels": {"app": "frontend"}},
  "spec": {"replicas": 3, "selector": {"matchLabels": {"app": "frontend"}},
           "template": {"metadata": {"labels": {"app": "frontend"}},
                        "spec": {"containers": [{"name": "web", "image": "registry.example.com/shop/web:1.4.2"}]}}}
})";

// A cron job: blocked with "True".
constexpr char kCronJob[] = R"({
  "apiVersion": "batch/v1", "kind": "CronJob",
  "metadata": {"name": "nightly-report", "namespace": "shop", "uid": "6e8a0c2d-3f5b-4d7e-a9c1-8b0d2f4a6c57"},
  "spec": {"schedule": "0 2 * * *", "jobTemplate": {"spec": {"template": {"spec": {
           "restartPolicy": "OnFailure", "containers": [{"name": "report", "image": "registry.example.com/shop/report:2.0"}]}}}}}
})";

// A database migration job: "yes" in the block list was meant to block it.
constexpr char kJob[] = R"({
  "apiVersion": "batch/v1", "kind": "Job",
  "metadata": {"name": "db-migrate-42", "namespace": "shop", "uid": "1f3a5c7e-9b2d-4f6a-8c0e-2d4f6a8c0e13"},
  "spec": {"template": {"spec": {"restartPolicy": "Never",
           "containers": [{"name": "migrate", "image": "registry.example.com/shop/migrate:42"}]}}}
})";

// An issuer of the certificate manager, from a backup of a cluster that had
// the certificate manager's issuers; this one does not serve them.
constexpr char kIssuer[] = R"({
  "apiVersion": "cert-manager.io/v1", "kind": "Issuer",
  "metadata": {"name": "letsencrypt", "namespace": "shop", "uid": "8d0f2b4c-6e1a-4c3e-9a5b-7f9d1b3e5a02"},
  "spec": {"acme": {"server": "https://acme.example.org/directory", "privateKeySecretRef": {"name": "le-key"}}}
})";

// A database: "statefulset.apps" in the block list was meant to block it.
constexpr char kStatefulSet[] = R"({
  "apiVersion": "apps/v1", "kind": "StatefulSet",
  "metadata": {"name": "postgres", "namespace": "shop", "uid": "4c6e8a0b-2d4f-4b6a-8c0e-1f3a5c7e9b24"},
  "spec": {"serviceName": "postgres", "replicas": 1, "selector": {"matchLabels": {"app": "postgres"}},
           "template": {"metadata": {"labels": {"app": "postgres"}},
                        "spec": {"containers": [{"name": "postgres", "image": "postgres:16"}]}}}
})";

// Fills the network domain into the VM pod at run time, because kNetworkAnnotationDomain cannot be
// joined into the constexpr template. find returns the first "@NET@", and the template holds
// exactly one, in the annotation key. So the key "@NET@/attachment" becomes the domain followed by
// "/attachment". The result is built anew on each call, which is why SampleItems calls this
// function rather than using a constant.
std::string vmPod() {
  std::string pod = kVMPodTemplate;
  std::string_view placeholder = "@NET@";
  pod.replace(pod.find(placeholder), placeholder.size(), kNetworkAnnotationDomain);
  return pod;
}

}  // namespace

// Returned as a std::map, so iteration follows key order and not the order written here. Read
// against SampleItems, only the "true" and "True" entries whose key matches an item's crdName are
// expected to add the skip annotation on backup. The "false" and "yes" entries leave their items
// unchanged.
std::map<std::string, std::string> SampleBlockList() {
  return {
      {"virtualmachines.vmservice.tembro.io", "true"},
      {"certificates.cert-manager.io", "true"},
      {"deployments.apps", "false"},
      {"cronjobs.batch", "True"},
      {"jobs.batch", "yes"},
      {"statefulset.apps", "true"},
      {"issuers.cert-manager.io", "true"},
  };
}

// Each entry gives the group (empty for the core group), the version, the kind, the plural and
// whether it is namespaced. CatalogOf turns the list into announced groups. No Issuer kind is
// listed, so the issuer item cannot be served here on restore.
std::vector<testing::FakeResource> SampleResources() {
  return {
      {"", "v1", "ConfigMap", "configmaps", true},
      {"", "v1", "Pod", "pods", true},
      {"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true},
      {"apps", "v1", "Deployment", "deployments", true},
      {"apps", "v1", "StatefulSet", "statefulsets", true},
      {"batch", "v1", "CronJob", "cronjobs", true},
      {"batch", "v1", "Job", "jobs", true},
      {"vmservice.tembro.io", "v1alpha1", "VirtualMachine", "virtualmachines", true},
      {"cert-manager.io", "v1", "Certificate", "certificates", true},
      {"imagecontroller.tembro.io", "v1alpha1", "Image", "images", true},
  };
}

// Each row is the label, the crdName, the JSON, the expected backup outcome and the expected
// restore outcome, plus restoreOnly. crdName is the bare plural for core kinds ("pods") and
// "plural.group" for the rest, the same form the block list keys use. The two kinds blocked with
// "true" and the one blocked with "True" expect kSkipAdded, then kSkipped. The Image expects
// kSkipped on restore with no block entry at all. The StatefulSet row carries empty expectations.
// The issuer row has no backup expectation and is marked restoreOnly.
std::vector<SampleItem> SampleItems() {
  return {
      {"VirtualMachine shop/web-vm-1", "virtualmachines.vmservice.tembro.io", kVirtualMachine, kSkipAdded, kSkipped},
      {"Certificate shop/shop-tls", "certificates.cert-manager.io", kCertificate, kSkipAdded, kSkipped},
      {"Image shop/photon-5-amd64", "images.imagecontroller.tembro.io", kImage, kUnchanged, kSkipped},
      {"Pod shop/web-vm-1", "pods", vmPod(), kUnchanged, kRebuilt},
      {"Pod shop/nginx-6d4cf56db6-x2k8q", "pods", kPlainPod, kUnchanged, kUnchanged},
      {"PersistentVolumeClaim shop/data-postgres-0", "persistentvolumeclaims", kClaim, kUnchanged, kAnnotationsRemoved},
      {"Deployment shop/frontend", "deployments.apps", kDeployment, kUnchanged, kUnchanged},
      {"CronJob shop/nightly-report", "cronjobs.batch", kCronJob, kSkipAdded, kSkipped},
      {"Job shop/db-migrate-42", "jobs.batch", kJob, kUnchanged, kUnchanged},
      {"StatefulSet shop/postgres", "statefulsets.apps", kStatefulSet, "", ""},
      {"Issuer shop/letsencrypt", "issuers.cert-manager.io", kIssuer, "", kFailed, true},
  };
}

// Doubled braces are fmt escapes for literal braces. The apiVersion is kHostDomain followed by
// "/v1", and the Backup sits in kHostNamespace. includedNamespaces ["shop"] is the namespace of
// every sample item.
std::string SampleBackup() {
  return fmt::format(R"({{"apiVersion":"{}/v1","kind":"Backup","metadata":{{"name":"shop-nightly","namespace":"{}"}},)"
                     R"("spec":{{"includedNamespaces":["shop"]}}}})",
                     kHostDomain, kHostNamespace);
}

// backupName "shop-nightly" must equal the metadata.name that SampleBackup gives its Backup, so
// the restore refers to that backup.
std::string SampleRestore() {
  return fmt::format(
      R"({{"apiVersion":"{}/v1","kind":"Restore","metadata":{{"name":"shop-nightly-restore","namespace":"{}"}},)"
      R"("spec":{{"backupName":"shop-nightly"}}}})",
      kHostDomain, kHostNamespace);
}

}  // namespace calvane::demo
