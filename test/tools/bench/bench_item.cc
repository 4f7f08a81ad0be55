/*
 * Supplies fixed inputs for benchmarks: a sample Deployment object as compact JSON, a Backup
 * resource in the host's API group and namespace, and a map of resource names read from a listing
 * file. The three functions share no state and can be called in any order; each produces its value
 * on every call.
 */
#include "test/tools/bench/bench_item.h"

#include <fstream>

#include <fmt/format.h>

#include "src/base/build_settings.h"
#include "src/json/json.h"

namespace calvane::bench {
namespace {

// A full Deployment with managedFields, template and status, so encoding and decoding work on an
// object of realistic size and nesting.
constexpr char kDeployment[] = R"({
  "apiVersion": "apps/v1", "kind": "Deployment",
  "metadata": {
    "name": "web-frontend", "namespace": "shop", "uid": "0b7e4d2c-1a9f-4e3b-8c6d-5f2a1e0d9c87",
    "resourceVersion": "48213377", "generation": 7, "creationTimestamp": "2024-03-02T11:40:19Z",
    "labels": {"app.kubernetes.io/name": "web-frontend", "app.kubernetes.io/part-of": "shop", "tier": "frontend"},
    "annotations": {"deployment.kubernetes.io/revision": "7", "kubectl.kubernetes.io/restartedAt": "2024-05-14T09:20:55Z"},
    "managedFields": [
      {"manager": "kubectl-client-side-apply", "operation": "Update", "apiVersion": "apps/v1", "time": "2024-05-14T09:20:55Z",
       "fieldsType": "FieldsV1", "fieldsV1": {"f:metadata": {"f:labels": {".": {}, "f:app.kubernetes.io/name": {},
       "f:app.kubernetes.io/part-of": {}, "f:tier": {}}}, "f:spec": {"f:progressDeadlineSeconds": {}, "f:replicas": {},
       "f:revisionHistoryLimit": {}, "f:selector": {}, "f:strategy": {"f:rollingUpdate": {".": {}, "f:maxSurge": {},
       "f:maxUnavailable": {}}, "f:type": {}}, "f:template": {"f:metadata": {"f:labels": {".": {}, "f:app.kubernetes.io/name": {}}},
       "f:spec": {"f:containers": {"k:{\"name\":\"web\"}": {".": {}, "f:image": {}, "f:name": {}, "f:ports": {}}}}}}}},
      {"manager": "kube-controller-manager", "operation": "Update", "apiVersion": "apps/v1", "time": "2024-05-14T09:21:40Z",
       "fieldsType": "FieldsV1", "subresource": "status", "fieldsV1": {"f:status": {"f:availableReplicas": {},
       "f:conditions": {}, "f:observedGeneration": {}, "f:readyReplicas": {}, "f:replicas": {}, "f:updatedReplicas": {}}}}
    ]
  },
  "spec": {
    "replicas": 3, "revisionHistoryLimit": 10, "progressDeadlineSeconds": 600,
    "selector": {"matchLabels": {"app.kubernetes.io/name": "web-frontend"}},
    "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxSurge": "25%", "maxUnavailable": "25%"}},
    "template": {
      "metadata": {"labels": {"app.kubernetes.io/name": "web-frontend", "tier": "frontend"},
                   "annotations": {"prometheus.io/scrape": "true", "prometheus.io/port": "9102"}},
      "spec": {
        "serviceAccountName": "web-frontend", "terminationGracePeriodSeconds": 30, "dnsPolicy": "ClusterFirst",
        "restartPolicy": "Always", "schedulerName": "default-scheduler",
        "securityContext": {"runAsNonRoot": true, "fsGroup": 2000},
        "containers": [{
          "name": "web", "image": "registry.example.com/shop/web-frontend:1.4.2", "imagePullPolicy": "IfNotPresent",
          "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"}, {"name": "metrics", "containerPort": 9102, "protocol": "TCP"}],
          "env": [{"name": "LOG_LEVEL", "value": "info"}, {"name": "CART_URL", "value": "http://cart.shop.svc:8080"},
                  {"name": "POD_NAME", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.name"}}}],
          "resources": {"requests": {"cpu": "250m", "memory": "256Mi"}, "limits": {"cpu": "1", "memory": "512Mi"}},
          "readinessProbe": {"httpGet": {"path": "/healthz", "port": 8080, "scheme": "HTTP"}, "periodSeconds": 10,
                             "timeoutSeconds": 1, "successThreshold": 1, "failureThreshold": 3},
          "volumeMounts": [{"name": "config", "mountPath": "/etc/web", "readOnly": true}],
          "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File"
        }],
        "volumes": [{"name": "config", "configMap": {"name": "web-frontend-config", "defaultMode": 420}}]
      }
    }
  },
  "status": {
    "observedGeneration": 7, "replicas": 3, "updatedReplicas": 3, "readyReplicas": 3, "availableReplicas": 3,
    "conditions": [
      {"type": "Available", "status": "True", "lastUpdateTime": "2024-05-14T09:21:40Z", "lastTransitionTime": "2024-03-02T11:41:02Z",
       "reason": "MinimumReplicasAvailable", "message": "Deployment has minimum availability."},
      {"type": "Progressing", "status": "True", "lastUpdateTime": "2024-05-14T09:21:40Z", "lastTransitionTime": "2024-03-02T11:40:19Z",
       "reason": "NewReplicaSetAvailable", "message": "ReplicaSet \"web-frontend-7c9d8b6f5d\" has successfully progressed."}
    ]
  }
})";

}  // namespace

// Parsing and encoding again removes the layout whitespace; if either step fails the text comes
// back unchanged, so the caller always gets a JSON string.
std::string DeploymentItem() {
  Result<json::Value> parsed = json::Parse(kDeployment);
  if (!parsed) return kDeployment;
  Result<std::string> compact = json::Encode(*parsed);
  return compact ? *compact : kDeployment;
}

// Doubled braces are literal braces in fmt; the group is kHostDomain followed by /v1, and the
// namespace is kHostNamespace.
std::string BackupResource() {
  return fmt::format(R"({{"apiVersion":"{}/v1","kind":"Backup","metadata":{{"name":"shop-nightly","namespace":"{}"}},)"
                     R"("spec":{{"includedNamespaces":["shop"],"ttl":"720h0m0s"}}}})",
                     kHostDomain, kHostNamespace);
}

// Each line of the file names one resource that maps to "true"; fails only when the file cannot be
// opened.
Result<std::map<std::string, std::string>> SeededBlockList(const std::string& defaultSetFile) {
  std::ifstream in(defaultSetFile);
  if (!in) return std::unexpected(Error::New(fmt::format("cannot read {}", defaultSetFile)));
  std::map<std::string, std::string> data;
  std::string line;
  while (std::getline(in, line)) {
    // Everything from the first '#' on is a comment and is cut off.
    if (std::size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::size_t first = line.find_first_not_of(" \t\r");
    // Blank and comment-only lines are skipped.
    if (first == std::string::npos) continue;
    std::size_t last = line.find_last_not_of(" \t\r");
    // Spaces, tabs and carriage returns are trimmed: "  pods.v1  # core\r" becomes the key
    // "pods.v1"; a name listed twice stays one entry.
    data[line.substr(first, last - first + 1)] = "true";
  }
  // Set after the loop, so deployments.apps is "false" even when the file lists it.
  data["deployments.apps"] = "false";
  return data;
}

}  // namespace calvane::bench
