/*
 * Answers both item block action calls by resolving the named plug-in through LookupOnly under
 * GuardedCall. Neither call writes anything to its response.
 */
#include "src/framework/item_block_action_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Passed as the lookup's wrong-kind text, giving errors such as "<type> is not an ItemBlock
// action".
constexpr std::string_view kNotKind = "is not an ItemBlock action";

}  // namespace

grpc::Status ItemBlockActionGRPCServer::AppliesTo(grpc::ServerContext*,
                                                  const v1::ItemBlockActionAppliesToRequest* request,
                                                  v1::ItemBlockActionAppliesToResponse*) {
  return GuardedCall([&] { return LookupOnly<ItemBlockAction>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ItemBlockActionGRPCServer::GetRelatedItems(grpc::ServerContext*,
                                                        const v1::ItemBlockActionGetRelatedItemsRequest* request,
                                                        v1::ItemBlockActionGetRelatedItemsResponse*) {
  return GuardedCall([&] { return LookupOnly<ItemBlockAction>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
