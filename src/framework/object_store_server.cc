/*
 * Serves the object store calls by resolving the plug-in each request names through LookupOnly
 * under GuardedCall, so anything thrown becomes an Aborted answer instead of ending the process.
 * None of the methods fills its response or writes to its stream. PutObject differs: the plug-in
 * name arrives inside a client stream. It therefore reads one message first and turns a stream
 * that ends at once into a status error.
 */
#include "src/framework/object_store_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Passed as the lookup's wrong-kind text, as in "<type> is not an object store".
constexpr std::string_view kNotKind = "is not an object store";

}  // namespace

grpc::Status ObjectStoreGRPCServer::Init(grpc::ServerContext*, const generated::ObjectStoreInitRequest* request,
                                         generated::Empty*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::PutObject(grpc::ServerContext*,
                                              grpc::ServerReader<generated::PutObjectRequest>* reader,
                                              generated::Empty*) {
  // The explicit Result<> return type is needed because the lambda returns from two places whose
  // expressions have different types.
  return GuardedCall([&]() -> Result<> {
    // Only the first message is read: it names the plug-in.
    Result<generated::PutObjectRequest> first = receiveFirst(*reader);
    // Made into a status error here, since GuardedCall expects its body's errors to be status
    // errors already.
    if (!first) return std::unexpected(NewGRPCError(first.error()));
    return LookupOnly<ObjectStore>(mux_, first->plugin(), kNotKind);
  });
}

Result<generated::PutObjectRequest> ObjectStoreGRPCServer::receiveFirst(
    grpc::ServerReader<generated::PutObjectRequest>& reader) {
  generated::PutObjectRequest first;
  // Read returns false when the client closes the stream without sending, so a PutObject with zero
  // messages fails with "EOF".
  if (!reader.Read(&first)) return std::unexpected(Error::New("EOF"));
  return first;
}

grpc::Status ObjectStoreGRPCServer::ObjectExists(grpc::ServerContext*, const generated::ObjectExistsRequest* request,
                                                 generated::ObjectExistsResponse*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::GetObject(grpc::ServerContext*, const generated::GetObjectRequest* request,
                                              grpc::ServerWriter<generated::Bytes>*) {
  // Fails before anything is written to the stream.
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::ListCommonPrefixes(grpc::ServerContext*,
                                                       const generated::ListCommonPrefixesRequest* request,
                                                       generated::ListCommonPrefixesResponse*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::ListObjects(grpc::ServerContext*, const generated::ListObjectsRequest* request,
                                                generated::ListObjectsResponse*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::DeleteObject(grpc::ServerContext*, const generated::DeleteObjectRequest* request,
                                                 generated::Empty*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

grpc::Status ObjectStoreGRPCServer::CreateSignedURL(grpc::ServerContext*,
                                                    const generated::CreateSignedURLRequest* request,
                                                    generated::CreateSignedURLResponse*) {
  return GuardedCall([&] { return LookupOnly<ObjectStore>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
