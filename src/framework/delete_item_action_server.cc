/*
 * Serves the delete item action service by lookup only. Each method runs LookupOnly inside
 * GuardedCall for the requested plug-in name and never fills a response, so the caller gets only
 * the lookup's status.
 */
#include "src/framework/delete_item_action_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Text that follows the type name when a name resolves to a handler that is not a
// DeleteItemAction.
constexpr std::string_view kNotKind = "is not a delete item action";

}  // namespace

grpc::Status DeleteItemActionGRPCServer::AppliesTo(grpc::ServerContext*,
                                                   const generated::DeleteItemActionAppliesToRequest* request,
                                                   generated::DeleteItemActionAppliesToResponse*) {
  return GuardedCall([&] { return LookupOnly<DeleteItemAction>(mux_, request->plugin(), kNotKind); });
}

grpc::Status DeleteItemActionGRPCServer::Execute(grpc::ServerContext*,
                                                 const generated::DeleteItemActionExecuteRequest* request,
                                                 generated::Empty*) {
  return GuardedCall([&] { return LookupOnly<DeleteItemAction>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
