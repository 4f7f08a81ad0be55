/*
 * Answers every version-2 restore item action RPC with only a plug-in lookup through LookupOnly.
 * No action is called and no response is filled in. Each call runs inside GuardedCall, as in the
 * version-1 server, so a lookup failure reaches the host as an error status.
 */
#include "src/framework/restore_item_action_v2_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Differs from the version-1 text only by "(v2)", so the two services' type errors can be told
// apart.
constexpr std::string_view kNotKind = "is not a restore item action (v2)";

}  // namespace

grpc::Status RestoreItemActionV2GRPCServer::AppliesTo(grpc::ServerContext*,
                                                      const v2::RestoreItemActionAppliesToRequest* request,
                                                      v2::RestoreItemActionAppliesToResponse*) {
  // Only the plug-in name is read from the request. The response parameter is unnamed, so nothing
  // is ever written to it.
  return GuardedCall([&] { return LookupOnly<RestoreItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status RestoreItemActionV2GRPCServer::Execute(grpc::ServerContext*,
                                                    const v2::RestoreItemActionExecuteRequest* request,
                                                    v2::RestoreItemActionExecuteResponse*) {
  return GuardedCall([&] { return LookupOnly<RestoreItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status RestoreItemActionV2GRPCServer::Progress(grpc::ServerContext*,
                                                     const v2::RestoreItemActionProgressRequest* request,
                                                     v2::RestoreItemActionProgressResponse*) {
  // Progress, Cancel and AreAdditionalItemsReady take the same path, differing only in the request
  // type whose plugin field is read.
  return GuardedCall([&] { return LookupOnly<RestoreItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status RestoreItemActionV2GRPCServer::Cancel(grpc::ServerContext*,
                                                   const v2::RestoreItemActionCancelRequest* request,
                                                   google::protobuf::Empty*) {
  return GuardedCall([&] { return LookupOnly<RestoreItemActionV2>(mux_, request->plugin(), kNotKind); });
}

grpc::Status RestoreItemActionV2GRPCServer::AreAdditionalItemsReady(
    grpc::ServerContext*, const v2::RestoreItemActionItemsReadyRequest* request,
    v2::RestoreItemActionItemsReadyResponse*) {
  return GuardedCall([&] { return LookupOnly<RestoreItemActionV2>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
