/*
 * Serves the host's restore item action calls. Each RPC runs its private counterpart inside
 * GuardedCall, which turns the Result into a gRPC status. The private methods look up the named
 * plug-in in the mux, call the action and fill in the response. Execute decodes the two items and
 * the restore from their bytes before calling the action, and re-encodes the item only when the
 * action replaced it.
 */
#include "src/framework/restore_item_action_server.h"

#include "src/framework/get_impl.h"
#include "src/framework/guarded_call.h"
#include "src/framework/server_errors.h"
#include "src/framework/wire_records.h"
#include "src/json/json.h"

namespace calvane::framework {
namespace {

// The getImpl error text used when a name resolves to something that is not a RestoreItemAction.
// The tests show it preceded by that object's type name.
constexpr std::string_view kNotRestoreItemAction = "is not a restore item action";

}  // namespace

grpc::Status RestoreItemActionGRPCServer::AppliesTo(grpc::ServerContext*,
                                                    const generated::RestoreItemActionAppliesToRequest* request,
                                                    generated::RestoreItemActionAppliesToResponse* response) {
  // An exception thrown by the action ends as an ABORTED "plugin panicked: ..." status, as the
  // Execute tests show. Errors returned as a Result keep UNKNOWN.
  return GuardedCall([&] { return appliesTo(*request, *response); });
}

grpc::Status RestoreItemActionGRPCServer::Execute(grpc::ServerContext*,
                                                  const generated::RestoreItemActionExecuteRequest* request,
                                                  generated::RestoreItemActionExecuteResponse* response) {
  return GuardedCall([&] { return execute(*request, *response); });
}

Result<> RestoreItemActionGRPCServer::appliesTo(const generated::RestoreItemActionAppliesToRequest& request,
                                                generated::RestoreItemActionAppliesToResponse& response) {
  Result<RestoreItemAction*> action = getImpl<RestoreItemAction>(mux_, request.plugin(), kNotRestoreItemAction);
  // Lookup errors already carry a stack whose first frame is in ServerMux::GetHandler. They are
  // only wrapped here, not given a new stack.
  if (!action) return std::unexpected(NewGRPCError(action.error()));
  Result<ResourceSelector> selector = (*action)->AppliesTo();
  if (!selector) return std::unexpected(NewGRPCError(selector.error()));
  *response.mutable_resourceselector() = ResourceSelectorToProto(*selector);
  return Ok();
}

Result<> RestoreItemActionGRPCServer::execute(const generated::RestoreItemActionExecuteRequest& request,
                                              generated::RestoreItemActionExecuteResponse& response) {
  // The lookup comes first: a request for an unknown plug-in fails the same
  // way whatever else it holds.
  Result<RestoreItemAction*> action = getImpl<RestoreItemAction>(mux_, request.plugin(), kNotRestoreItemAction);
  if (!action) return std::unexpected(NewGRPCError(action.error()));

  // Decoded in this order, stopping at the first failure.
  Result<Unstructured> item = DecodeUnstructured(request.item());
  // Decode errors get WithStack here, so the reported frame is this method and not the decoder.
  if (!item) return std::unexpected(NewGRPCError(Error::WithStack(item.error())));
  Result<Unstructured> itemFromBackup = DecodeUnstructured(request.itemfrombackup());
  if (!itemFromBackup) return std::unexpected(NewGRPCError(Error::WithStack(itemFromBackup.error())));
  // An empty restore fails only after both items have decoded.
  Result<Restore> restore = DecodeRestore(request.restore());
  if (!restore) return std::unexpected(NewGRPCError(Error::WithStack(restore.error())));

  Result<std::optional<RestoreItemActionExecuteOutput>> output = (*action)->Execute(
      RestoreItemActionExecuteInput{std::move(*item), std::move(*itemFromBackup), std::move(*restore)});
  if (!output) return std::unexpected(NewGRPCError(output.error()));
  // An action that returns neither an error nor an output changed nothing.
  RestoreItemActionExecuteOutput result = std::move(*output).value_or(RestoreItemActionExecuteOutput{});

  // Only UpdatedItem decides this. An output that merely sets SkipRestore or lists additional
  // items still returns the original bytes, with their spacing and member order intact.
  if (!result.UpdatedItem) {
    // Unchanged: the host gets its own bytes back, untouched.
    response.set_item(TakeRequestBytes(request.item()));
  } else {
    // Re-encoding sorts members, escapes "<", "&" and ">" and writes 3.0 as 3. An item handed back
    // unchanged as UpdatedItem can therefore differ byte for byte from the input.
    Result<std::string> encoded = EncodeUnstructured(*result.UpdatedItem);
    if (!encoded) return std::unexpected(NewGRPCError(Error::WithStack(encoded.error())));
    response.set_item(std::move(*encoded));
  }
  // Additional items are sent in the order the action listed them.
  for (const ResourceIdentifier& id : result.AdditionalItems) {
    *response.add_additionalitems() = ResourceIdentifierToProto(id);
  }
  // The version-1 answer has no room for the operation ID or the wait.
  response.set_skiprestore(result.SkipRestore);
  return Ok();
}

}  // namespace calvane::framework
