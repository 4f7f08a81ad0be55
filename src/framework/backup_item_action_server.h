// The gRPC service through which the host drives backup item actions.
#pragma once

#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls; the registry and the
// actions guard themselves.
class BackupItemActionGRPCServer final : public generated::BackupItemAction::Service {
 public:
  explicit BackupItemActionGRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const generated::BackupItemActionAppliesToRequest* request,
                         generated::BackupItemActionAppliesToResponse* response) override;
  grpc::Status Execute(grpc::ServerContext* context, const generated::ExecuteRequest* request,
                       generated::ExecuteResponse* response) override;

 private:
  Result<> appliesTo(const generated::BackupItemActionAppliesToRequest& request,
                     generated::BackupItemActionAppliesToResponse& response);
  Result<> execute(const generated::ExecuteRequest& request, generated::ExecuteResponse& response);

  ServerMux& mux_;
};

}  // namespace calvane::framework
