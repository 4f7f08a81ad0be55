/*
 * Serves the version-2 backup item action service by lookup only. Each method runs LookupOnly
 * inside GuardedCall for the plug-in named in its request and never fills a response. As the
 * header states, no such actions are registered, so each call returns the status of that lookup.
 */
#include "src/framework/backup_item_action_v2_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Text that follows the handler's type name when a name resolves to a handler that is not a
// BackupItemActionV2.
constexpr std::string_view kNotKind = "is not a backup item action";

}  // namespace

grpc::Status BackupItemActionV2GRPCServer::AppliesTo(grpc::ServerContext*,
                                                     const v2::BackupItemActionAppliesToRequest* request,
                                                     v2::BackupItemActionAppliesToResponse*) {
  // The response pointer is left unnamed and untouched, and the other three methods follow the
  // same pattern.
  return GuardedCall([&] { return LookupOnly<BackupItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status BackupItemActionV2GRPCServer::Execute(grpc::ServerContext*, const v2::ExecuteRequest* request,
                                                   v2::ExecuteResponse*) {
  return GuardedCall([&] { return LookupOnly<BackupItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status BackupItemActionV2GRPCServer::Progress(grpc::ServerContext*,
                                                    const v2::BackupItemActionProgressRequest* request,
                                                    v2::BackupItemActionProgressResponse*) {
  return GuardedCall([&] { return LookupOnly<BackupItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status BackupItemActionV2GRPCServer::Cancel(grpc::ServerContext*,
                                                  const v2::BackupItemActionCancelRequest* request,
                                                  google::protobuf::Empty*) {
  return GuardedCall([&] { return LookupOnly<BackupItemActionV2>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
