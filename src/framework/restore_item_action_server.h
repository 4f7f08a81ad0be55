// The gRPC service through which the host drives restore item actions.
#pragma once

#include <grpcpp/grpcpp.h>

#include "RestoreItemAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls; the registry and the
// actions guard themselves.
class RestoreItemActionGRPCServer final : public generated::RestoreItemAction::Service {
 public:
  explicit RestoreItemActionGRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const generated::RestoreItemActionAppliesToRequest* request,
                         generated::RestoreItemActionAppliesToResponse* response) override;
  grpc::Status Execute(grpc::ServerContext* context, const generated::RestoreItemActionExecuteRequest* request,
                       generated::RestoreItemActionExecuteResponse* response) override;

 private:
  Result<> appliesTo(const generated::RestoreItemActionAppliesToRequest& request,
                     generated::RestoreItemActionAppliesToResponse& response);
  Result<> execute(const generated::RestoreItemActionExecuteRequest& request,
                   generated::RestoreItemActionExecuteResponse& response);

  ServerMux& mux_;
};

}  // namespace calvane::framework
