// The gRPC service of version-2 backup item actions. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "backupitemaction/v2/BackupItemAction.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class BackupItemActionV2GRPCServer final : public v2::BackupItemAction::Service {
 public:
  explicit BackupItemActionV2GRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status AppliesTo(grpc::ServerContext* context, const v2::BackupItemActionAppliesToRequest* request,
                         v2::BackupItemActionAppliesToResponse* response) override;
  grpc::Status Execute(grpc::ServerContext* context, const v2::ExecuteRequest* request,
                       v2::ExecuteResponse* response) override;
  grpc::Status Progress(grpc::ServerContext* context, const v2::BackupItemActionProgressRequest* request,
                        v2::BackupItemActionProgressResponse* response) override;
  grpc::Status Cancel(grpc::ServerContext* context, const v2::BackupItemActionCancelRequest* request,
                      google::protobuf::Empty* response) override;

 private:
  ServerMux& mux_;
};

}  // namespace calvane::framework
