// The framework's own cost per Execute (lookup, decoding, answer, status)
// against a bare gRPC echo of the same payload on the same in-process channel.
#include <benchmark/benchmark.h>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "src/log/log.h"
#include "src/framework/kind_plugins.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

// A full-sized claim, so that decoding and answering cost what they would for a typical item.
constexpr char kItem[] =
    R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"annotations":{"pv.kubernetes.io/bind-completed":"yes",)"
    R"("volume.beta.kubernetes.io/storage-provisioner":"csi.example.com"},"creationTimestamp":"2024-05-01T10:00:00Z",)"
    R"("finalizers":["kubernetes.io/pvc-protection"],"labels":{"app":"db","tier":"storage"},"name":"data-db-0",)"
    R"("namespace":"shop","resourceVersion":"123456","uid":"5c1d6c1e-2a53-4f0e-9d0b-0d8a1f1e2b3c"},)"
    R"("spec":{"accessModes":["ReadWriteOnce"],"resources":{"requests":{"storage":"10Gi"}},)"
    R"("storageClassName":"fast","volumeMode":"Filesystem","volumeName":"pvc-5c1d6c1e"},)"
    R"("status":{"accessModes":["ReadWriteOnce"],"capacity":{"storage":"10Gi"},"phase":"Bound"}})";
constexpr char kBackup[] =
    R"({"apiVersion":"ormund.io/v1","kind":"Backup","metadata":{"name":"nightly","namespace":"ormund"},)"
    R"("spec":{"includedNamespaces":["shop"],"storageLocation":"default","ttl":"720h0m0s"}})";

// Reports every item as unchanged, so the framework answers with the request's own bytes and no
// re-encoding is measured.
class NothingAction : public BackupItemAction {
 public:
  Result<ResourceSelector> AppliesTo() override { return ResourceSelector{}; }
  Result<BackupItemActionExecuteOutput> Execute(Unstructured, const Backup&) override {
    return BackupItemActionExecuteOutput{};
  }
};

// The same request and answer shapes, with no framework in between.
class EchoService final : public v2::BackupItemAction::Service {
 public:
  // Copies the item into the answer, which is what the framework returns for an unchanged item,
  // but with no lookup or decoding.
  grpc::Status Execute(grpc::ServerContext*, const v2::ExecuteRequest* request,
                       v2::ExecuteResponse* response) override {
    response->set_item(request->item());
    return grpc::Status::OK;
  }
};

// Registers the echo service on the same server builder, so both paths run over one channel.
class EchoPlugin final : public transport::GRPCPlugin {
 public:
  Result<> GRPCServer(transport::GRPCBroker&, grpc::ServerBuilder& server) override {
    server.RegisterService(&service_);
    return Ok();
  }

 private:
  EchoService service_;
};

struct Fixture {
  Fixture() {
    // Registers the no-op action under the name the request uses; the factory does not use the
    // logger it is given.
    backup.Base().Register("ormund.io/nothing", [](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
      return std::make_unique<NothingAction>();
    });
    request.set_plugin("ormund.io/nothing");
    request.set_item(kItem);
    request.set_backup(kBackup);
    // The echo request carries exactly the same plug-in name, item and backup bytes.
    echoRequest.set_plugin(request.plugin());
    echoRequest.set_item(request.item());
    echoRequest.set_backup(request.backup());
  }

  std::unique_ptr<FieldLogger> log = NewServerLogger();
  BackupItemActionPlugin backup{NewPluginBase(PluginKind::kBackupItemAction, {ServerLogger(*log)})};
  EchoPlugin echo;
  // One in-process server that exposes both the framework plug-in and the echo service.
  test::InProcessServer server{{&backup, &echo}};
  std::unique_ptr<generated::BackupItemAction::Stub> stub = generated::BackupItemAction::NewStub(server.Channel());
  // Both stubs share one channel, so transport cost is the same on both paths.
  std::unique_ptr<v2::BackupItemAction::Stub> echoStub = v2::BackupItemAction::NewStub(server.Channel());
  generated::ExecuteRequest request;
  v2::ExecuteRequest echoRequest;
};

// Built on first use and shared by all three benchmarks.
Fixture& fixture() {
  static Fixture* f = new Fixture();  // kept until exit: the gRPC server must outlive every run
  return *f;
}

void BM_ExecuteThroughFramework(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // A new ClientContext on each iteration, since gRPC does not allow one to be reused.
    grpc::ClientContext context;
    generated::ExecuteResponse response;
    grpc::Status status = f.stub->Execute(&context, f.request, &response);
    // A failed call marks the run as skipped, so an error is never timed as a result.
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(response);
  }
}
// Wall time: the server side of a call runs on gRPC's threads.
BENCHMARK(BM_ExecuteThroughFramework)->UseRealTime();

// Baseline: the same bytes answered by a plain echo. Its gap to the framework run is the
// framework's cost.
void BM_EchoSamePayload(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    grpc::ClientContext context;
    v2::ExecuteResponse response;
    grpc::Status status = f.echoStub->Execute(&context, f.echoRequest, &response);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(response);
  }
}
BENCHMARK(BM_EchoSamePayload)->UseRealTime();

// The framework's part alone: the service method called directly.
void BM_FrameworkOwnCost(benchmark::State& state) {
  Fixture& f = fixture();
  // Calls the service object directly with a null context, which Execute never reads, so no gRPC
  // transport is involved.
  BackupItemActionGRPCServer service(f.backup.Base().Mux());
  for (auto _ : state) {
    generated::ExecuteResponse response;
    grpc::Status status = service.Execute(nullptr, &f.request, &response);
    if (!status.ok()) state.SkipWithError(status.error_message().c_str());
    benchmark::DoNotOptimize(response);
  }
}
// CPU time is used here, since the whole call runs on the benchmark thread.
BENCHMARK(BM_FrameworkOwnCost);

}  // namespace
}  // namespace calvane::framework

// Supplies main, which runs every registered benchmark.
BENCHMARK_MAIN();
