/*
 * Serves version-1 backup item actions over gRPC. Each public method runs a private worker inside
 * GuardedCall, which turns the worker's Result into the grpc::Status the host gets back. A worker
 * first finds the named plug-in in the shared ServerMux through getImpl, which also rejects a
 * handler whose dynamic type is not BackupItemAction. It then decodes the request, calls the
 * action and fills the response. Every error passes through NewGRPCError, and the tests show that
 * this keeps a wrapped status code and attaches a stack detail.
 */
#include "src/framework/backup_item_action_server.h"

#include "src/framework/get_impl.h"
#include "src/framework/guarded_call.h"
#include "src/framework/server_errors.h"
#include "src/framework/wire_records.h"
#include "src/json/json.h"

namespace calvane::framework {
namespace {

// Text that follows the handler's type name when the name resolves to a handler of another type,
// as in "<type> is not a backup item action".
constexpr std::string_view kNotBackupItemAction = "is not a backup item action";

}  // namespace

grpc::Status BackupItemActionGRPCServer::AppliesTo(grpc::ServerContext*,
                                                   const generated::BackupItemActionAppliesToRequest* request,
                                                   generated::BackupItemActionAppliesToResponse* response) {
  return GuardedCall([&] { return appliesTo(*request, *response); });
}

grpc::Status BackupItemActionGRPCServer::Execute(grpc::ServerContext*, const generated::ExecuteRequest* request,
                                                 generated::ExecuteResponse* response) {
  return GuardedCall([&] { return execute(*request, *response); });
}

Result<> BackupItemActionGRPCServer::appliesTo(const generated::BackupItemActionAppliesToRequest& request,
                                               generated::BackupItemActionAppliesToResponse& response) {
  Result<BackupItemAction*> action = getImpl<BackupItemAction>(mux_, request.plugin(), kNotBackupItemAction);
  if (!action) return std::unexpected(NewGRPCError(action.error()));
  Result<ResourceSelector> selector = (*action)->AppliesTo();
  // On success the selector is always written, even one with every field empty, so the response
  // carries a resourceselector whenever the call succeeds.
  if (!selector) return std::unexpected(NewGRPCError(selector.error()));
  *response.mutable_resourceselector() = ResourceSelectorToProto(*selector);
  return Ok();
}

Result<> BackupItemActionGRPCServer::execute(const generated::ExecuteRequest& request,
                                             generated::ExecuteResponse& response) {
  // The lookup comes first: a request for an unknown plug-in fails the same
  // way whatever else it holds.
  Result<BackupItemAction*> action = getImpl<BackupItemAction>(mux_, request.plugin(), kNotBackupItemAction);
  if (!action) return std::unexpected(NewGRPCError(action.error()));

  // Decoding errors are given a stack here, so this function is their first frame. An item whose
  // kind is missing or empty fails at this step, and so does one that is not a JSON object.
  Result<Unstructured> item = DecodeUnstructured(request.item());
  if (!item) return std::unexpected(NewGRPCError(Error::WithStack(item.error())));
  // The backup is only checked, never read by the action. An empty string fails to parse, and the
  // action is not called.
  Result<Backup> backup = DecodeBackup(request.backup());
  if (!backup) return std::unexpected(NewGRPCError(Error::WithStack(backup.error())));

  // The decoded item is moved into the action, which may change it and return it. The backup is
  // passed by reference.
  Result<BackupItemActionExecuteOutput> output = (*action)->Execute(std::move(*item), *backup);
  if (!output) return std::unexpected(NewGRPCError(output.error()));

  if (!output->UpdatedItem) {
    // Unchanged: the host gets its own bytes back, untouched.
    response.set_item(TakeRequestBytes(request.item()));
  } else {
    // An updated item is encoded again, and that can change its bytes. The tests show sorted keys,
    // escaped angle brackets and 3.0 written as 3. A value that JSON cannot hold, such as NaN,
    // fails here after the action has already run.
    Result<std::string> encoded = EncodeUnstructured(*output->UpdatedItem);
    if (!encoded) return std::unexpected(NewGRPCError(Error::WithStack(encoded.error())));
    response.set_item(std::move(*encoded));
  }
  // Additional items are copied in the order the action listed them.
  for (const ResourceIdentifier& id : output->AdditionalItems) {
    *response.add_additionalitems() = ResourceIdentifierToProto(id);
  }
  return Ok();
}

}  // namespace calvane::framework
