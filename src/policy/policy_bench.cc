// What a decision costs beside the one ConfigMap read it cannot avoid, and
// what the typed conversion costs inside a restore call.
//
// BM_BareGetConfigMap does what every decision must do at least: load the
// client configuration, make a client, GET the block list. BM_IsObjectBlocked
// adds the CRD-name resolution (discovery warm) and the decision. The restore
// benchmarks run the whole Execute; the conversion benchmarks run only the
// typed round trip that Execute makes, so its share of the call can be read
// off directly.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "src/json/json.h"
#include "src/kube/client.h"
#include "src/kube/typed/typed_object.h"
#include "src/log/log.h"
#include "src/policy/backup_action.h"
#include "src/policy/block_list.h"
#include "src/policy/crd_name.h"
#include "src/policy/restore_action.h"
#include "src/policy/run_stats.h"
#include "src/policy/tables.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_apiserver/nginx_apiserver.h"

namespace calvane::policy {
namespace {

constexpr char kNamespace[] = "ormund";

// A pod of one of the platform's virtual machines, as backups hold them.
constexpr char kVMPod[] = R"({
  "apiVersion": "v1", "kind": "Pod",
  "metadata": {
    "name": "web-7d4b9c6f5-x2k8q", "namespace": "shop", "generateName": "web-7d4b9c6f5-",
    "uid": "0c7f6a52-3d2e-4b8a-9f0e-5a1c2b3d4e5f", "resourceVersion": "1849302",
    "creationTimestamp": "2024-05-01T10:00:00Z",
    "labels": {"app": "web", "pod-template-hash": "7d4b9c6f5", "tier": "frontend"},
    "annotations": {
      "tembro-system-vm-uuid": "4211f3a2-8e6b-1c4d-9a7e-3b5c6d7e8f90",
      "tembro-system-vm-moid": "vm-1042",
      "tembro-system-ephemeral-disk-uuid": "6000C291-2a3b-4c5d-6e7f-8091a2b3c4d5",
      "tembro-system-image-references": "{\"registry.local/shop/web:2.4.1\":\"image-8c1d\"}",
      "tembro-system-network": "{\"interfaces\":[{\"mac\":\"04:50:56:00:a8:01\"}]}",
      "mac": "04:50:56:00:a8:01", "vlan": "1204",
      "vnet.tembro.io/attachment": "{\"name\":\"shop-net\",\"ip\":\"10.244.1.17/28\"}",
      "vnet.tembro.io/mac": "04:50:56:00:a8:01",
      "kubernetes.io/psp": "restricted",
      "prometheus.io/scrape": "true", "prometheus.io/port": "9102"
    },
    "ownerReferences": [{"apiVersion": "apps/v1", "kind": "ReplicaSet", "name": "web-7d4b9c6f5",
                         "uid": "a1b2c3d4-0000-4000-8000-000000000001", "controller": true, "blockOwnerDeletion": true}],
    "finalizers": ["tembro.io/vm-protection"],
    "managedFields": [{"manager": "kube-controller-manager", "operation": "Update", "apiVersion": "v1",
                       "time": "2024-05-01T10:00:00Z", "fieldsType": "FieldsV1", "fieldsV1": {"f:metadata": {}}}]
  },
  "spec": {
    "containers": [{
      "name": "web", "image": "registry.local/shop/web:2.4.1", "imagePullPolicy": "IfNotPresent",
      "args": ["--port=8080", "--log-level=info"],
      "ports": [{"name": "http", "containerPort": 8080, "protocol": "TCP"}, {"name": "metrics", "containerPort": 9102, "protocol": "TCP"}],
      "env": [{"name": "MODE", "value": "production"}, {"name": "POD_NAME", "valueFrom": {"fieldRef": {"apiVersion": "v1", "fieldPath": "metadata.name"}}}],
      "resources": {"limits": {"cpu": "1", "memory": "512Mi"}, "requests": {"cpu": "250m", "memory": "256Mi"}},
      "readinessProbe": {"httpGet": {"path": "/healthz", "port": "http", "scheme": "HTTP"}, "periodSeconds": 10, "timeoutSeconds": 1},
      "volumeMounts": [{"name": "config", "mountPath": "/etc/web", "readOnly": true}, {"name": "kube-api-access", "mountPath": "/var/run/secrets/kubernetes.io/serviceaccount", "readOnly": true}],
      "terminationMessagePath": "/dev/termination-log", "terminationMessagePolicy": "File"
    }],
    "volumes": [{"name": "config", "configMap": {"name": "web-config", "defaultMode": 420}},
                {"name": "kube-api-access", "projected": {"defaultMode": 420, "sources": [{"serviceAccountToken": {"expirationSeconds": 3607, "path": "token"}}]}}],
    "nodeName": "esx-03", "serviceAccountName": "web", "restartPolicy": "Always", "dnsPolicy": "ClusterFirst",
    "terminationGracePeriodSeconds": 30, "schedulerName": "default-scheduler",
    "tolerations": [{"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute", "tolerationSeconds": 300}]
  },
  "status": {
    "phase": "Running", "podIP": "10.244.1.17", "hostIP": "192.168.10.23", "qosClass": "Burstable",
    "startTime": "2024-05-01T10:00:02Z",
    "conditions": [{"type": "Ready", "status": "True", "lastTransitionTime": "2024-05-01T10:00:09Z"}],
    "containerStatuses": [{"name": "web", "ready": true, "restartCount": 0, "image": "registry.local/shop/web:2.4.1",
                           "imageID": "registry.local/shop/web@sha256:4c1d", "containerID": "containerd://9f8e",
                           "started": true, "state": {"running": {"startedAt": "2024-05-01T10:00:05Z"}}}]
  }
})";

constexpr char kClaim[] = R"({
  "apiVersion": "v1", "kind": "PersistentVolumeClaim",
  "metadata": {
    "name": "data-db-0", "namespace": "shop", "uid": "5d2c1b0a-1111-4222-8333-944455566677",
    "resourceVersion": "1849310", "creationTimestamp": "2024-05-01T09:58:00Z",
    "labels": {"app": "db"},
    "annotations": {
      "volumehealth.storage.kubernetes.io/health": "accessible",
      "volumehealth.storage.kubernetes.io/health-timestamp": "Wed May  1 10:05:00 UTC 2024",
      "pv.kubernetes.io/bind-completed": "yes", "pv.kubernetes.io/bound-by-controller": "yes",
      "volume.beta.kubernetes.io/storage-provisioner": "csi.tembro.io"
    },
    "finalizers": ["kubernetes.io/pvc-protection"]
  },
  "spec": {"accessModes": ["ReadWriteOnce"], "resources": {"requests": {"storage": "20Gi"}},
           "storageClassName": "tembro-gold", "volumeMode": "Filesystem", "volumeName": "pvc-5d2c1b0a"},
  "status": {"phase": "Bound", "accessModes": ["ReadWriteOnce"], "capacity": {"storage": "20Gi"}}
})";

// Formats every line as the server logger would, then drops it: the
// benchmark measures the action, not the terminal.
class DiscardLogger : public FieldLogger {
 public:
  void Write(Level, std::string message, Fields, std::source_location) override { benchmark::DoNotOptimize(message); }
  Level GetLevel() const override { return Level::kInfo; }
  void SetLevel(Level) override {}
};

// One stand-in cluster for the whole run, made before the first benchmark.
// Safe for concurrent use once made. nginx serves it when it is installed, so
// that the server's own cost stays out of the figures; otherwise our stand-in
// does, and the run says so.
struct Cluster {
  std::unique_ptr<calvane::testing::NginxApiServer> nginx;
  std::unique_ptr<calvane::testing::FakeApiServer> server;
  std::unique_ptr<kube::CachedMapper> mapper;
  std::string dir;
  DiscardLogger log;
};

Cluster* cluster = nullptr;

Unstructured decode(const char* text) {
  Result<Unstructured> item = DecodeUnstructured(text);
  if (!item) std::abort();
  return std::move(*item);
}

void BM_BareGetConfigMap(benchmark::State& state) {
  for (auto _ : state) {
    Result<kube::ClientConfig> config = kube::GetKubeClientConfig();
    if (!config) {
      state.SkipWithError(config.error().Text().c_str());
      break;
    }
    Result<std::unique_ptr<kube::ApiClient>> client = kube::ApiClient::New(*config);
    if (!client) {
      state.SkipWithError(client.error().Text().c_str());
      break;
    }
    Result<kube::ConfigMap> configMap = (*client)->GetConfigMap(kNamespace, kBlockListConfigMapName);
    if (!configMap) {
      state.SkipWithError(configMap.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(configMap->data);
  }
}
BENCHMARK(BM_BareGetConfigMap)->Threads(1)->Threads(8)->UseRealTime();

void BM_IsObjectBlocked(benchmark::State& state) {
  const Unstructured item = decode(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web"}})");
  for (auto _ : state) {
    Result<BlockDecision> decision = IsObjectBlocked(item, *cluster->mapper, cluster->log);
    if (!decision || !decision->blocked) {
      state.SkipWithError("wrong decision");
      break;
    }
  }
}
BENCHMARK(BM_IsObjectBlocked)->Threads(1)->Threads(8)->UseRealTime();

void restoreExecute(benchmark::State& state, const char* text) {
  NewRestoreItemAction action(cluster->log, *cluster->mapper);
  const Unstructured item = decode(text);
  for (auto _ : state) {
    // The input is the service's to give away; copying it is part of the call.
    auto out = action.Execute(RestoreItemActionExecuteInput{item, item, Restore{}});
    if (!out || !*out || !(*out)->UpdatedItem) {
      state.SkipWithError("restore failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
void BM_RestoreExecutePod(benchmark::State& state) { restoreExecute(state, kVMPod); }
void BM_RestoreExecuteClaim(benchmark::State& state) { restoreExecute(state, kClaim); }
BENCHMARK(BM_RestoreExecutePod);
BENCHMARK(BM_RestoreExecuteClaim);

// The counters of the run summary, on (1) and off (0), on the whole Execute:
// run with --benchmark_enable_random_interleaving and repetitions to compare
// the two side by side on a noisy machine.
void BM_BackupExecuteCounters(benchmark::State& state) {
  ProcessRunStats().SetEnabled(state.range(0) != 0);
  NewBackupItemAction action(cluster->log, *cluster->mapper);
  const Unstructured item =
      decode(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop"}})");
  for (auto _ : state) {
    auto out = action.Execute(item, Backup{});
    if (!out || !out->UpdatedItem) {
      state.SkipWithError("backup failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  ProcessRunStats().SetEnabled(true);
}
BENCHMARK(BM_BackupExecuteCounters)->ArgName("counters")->Arg(0)->Arg(1)->Threads(1)->Threads(8)->UseRealTime();

void BM_RestoreExecutePodCounters(benchmark::State& state) {
  ProcessRunStats().SetEnabled(state.range(0) != 0);
  restoreExecute(state, kVMPod);
  ProcessRunStats().SetEnabled(true);
}
BENCHMARK(BM_RestoreExecutePodCounters)->ArgName("counters")->Arg(0)->Arg(1);

// What the counters of one blocked backup item cost alone: the item, the
// block, the read with its latency.
void BM_CountersOfOneItem(benchmark::State& state) {
  RunStats& stats = ProcessRunStats();
  for (auto _ : state) {
    stats.ItemExamined(ActionKind::kBackup);
    stats.BlockListRead(std::chrono::microseconds(350));
    stats.ItemBlocked(ActionKind::kBackup, "deployments.apps");
  }
}
BENCHMARK(BM_CountersOfOneItem)->Threads(1)->Threads(8)->UseRealTime();

// The other per-item addition: the fields that name the item on its lines.
void BM_ItemLogFields(benchmark::State& state) {
  const Unstructured item = decode(kVMPod);
  for (auto _ : state) {
    Fields fields = ItemLogFields(item);
    benchmark::DoNotOptimize(fields);
  }
}
BENCHMARK(BM_ItemLogFields);

// The typed round trip alone, with the same copying of the input.
void BM_ConversionPod(benchmark::State& state) {
  const Unstructured item = decode(kVMPod);
  for (auto _ : state) {
    Unstructured copy = item;
    Result<kube::TypedObject> pod = kube::PodFromUnstructured(copy);
    if (!pod) {
      state.SkipWithError(pod.error().Text().c_str());
      break;
    }
    pod->ReplaceMetadata(pod->Name(), pod->Namespace(), pod->Labels(), pod->Annotations());
    Result<Unstructured> back = kube::ToUnstructured(*pod);
    benchmark::DoNotOptimize(back);
  }
}
void BM_ConversionClaim(benchmark::State& state) {
  const Unstructured item = decode(kClaim);
  for (auto _ : state) {
    Unstructured copy = item;
    Result<kube::TypedObject> claim = kube::PersistentVolumeClaimFromUnstructured(copy);
    if (!claim) {
      state.SkipWithError(claim.error().Text().c_str());
      break;
    }
    claim->SetAnnotations(claim->Annotations());
    Result<Unstructured> back = kube::ToUnstructured(*claim);
    benchmark::DoNotOptimize(back);
  }
}
BENCHMARK(BM_ConversionPod);
BENCHMARK(BM_ConversionClaim);

bool setUp() {
  cluster = new Cluster;
  char pattern[] = "/tmp/policy_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return false;
  cluster->dir = pattern;

  // The block list as a real cluster holds it after the first start.
  std::map<std::string, std::string> data;
  for (const TableEntry& entry : DefaultBlockSet()) data.emplace(entry.key, "true");
  data.emplace("deployments.apps", "true");

  std::string kubeconfig;
  calvane::testing::NginxApiServer::Options options;
  options.configmaps.push_back({kNamespace, std::string(kBlockListConfigMapName), data});
  auto nginx = calvane::testing::NginxApiServer::Start(options);
  if (nginx) {
    cluster->nginx = std::move(*nginx);
    kubeconfig = cluster->nginx->WriteKubeconfig(cluster->dir);
    benchmark::AddCustomContext("apiserver", "nginx");
  } else {
    fmt::print(stderr, "nginx unavailable ({}); measuring against our own stand-in\n", nginx.error().Text());
    auto server = calvane::testing::FakeApiServer::Start();
    if (!server) {
      fmt::print(stderr, "cannot start the stand-in API server: {}\n", server.error().Text());
      return false;
    }
    cluster->server = std::move(*server);
    cluster->server->PutConfigMap(kNamespace, std::string(kBlockListConfigMapName), data);
    kubeconfig = cluster->server->WriteKubeconfig(cluster->dir);
    benchmark::AddCustomContext("apiserver", "calvane stand-in");
  }
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  setenv("ORMUND_NAMESPACE", kNamespace, 1);

  auto mapper = GetCachedMapper();
  if (!mapper) {
    fmt::print(stderr, "{}\n", mapper.error().Text());
    return false;
  }
  cluster->mapper = std::move(*mapper);
  // Discovery warm: the one fetch of the process happens here.
  Result<std::string> warm = ResolveCRDName(*cluster->mapper, "apps", "v1", "Deployment");
  if (!warm) {
    fmt::print(stderr, "{}\n", warm.error().Text());
    return false;
  }
  return true;
}

void tearDown() {
  cluster->mapper.reset();
  cluster->server.reset();
  cluster->nginx.reset();
  std::filesystem::remove_all(cluster->dir);
  delete cluster;
}

}  // namespace
}  // namespace calvane::policy

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!calvane::policy::setUp()) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  calvane::policy::tearDown();
  return 0;
}
