// The gRPC service of object stores. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "ObjectStore.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class ObjectStoreGRPCServer final : public generated::ObjectStore::Service {
 public:
  explicit ObjectStoreGRPCServer(ServerMux& mux) : mux_(mux) {}

  grpc::Status Init(grpc::ServerContext* context, const generated::ObjectStoreInitRequest* request,
                    generated::Empty* response) override;
  grpc::Status PutObject(grpc::ServerContext* context, grpc::ServerReader<generated::PutObjectRequest>* reader,
                         generated::Empty* response) override;
  grpc::Status ObjectExists(grpc::ServerContext* context, const generated::ObjectExistsRequest* request,
                            generated::ObjectExistsResponse* response) override;
  grpc::Status GetObject(grpc::ServerContext* context, const generated::GetObjectRequest* request,
                         grpc::ServerWriter<generated::Bytes>* writer) override;
  grpc::Status ListCommonPrefixes(grpc::ServerContext* context, const generated::ListCommonPrefixesRequest* request,
                                  generated::ListCommonPrefixesResponse* response) override;
  grpc::Status ListObjects(grpc::ServerContext* context, const generated::ListObjectsRequest* request,
                           generated::ListObjectsResponse* response) override;
  grpc::Status DeleteObject(grpc::ServerContext* context, const generated::DeleteObjectRequest* request,
                            generated::Empty* response) override;
  grpc::Status CreateSignedURL(grpc::ServerContext* context, const generated::CreateSignedURLRequest* request,
                               generated::CreateSignedURLResponse* response) override;

 private:
  // The first message of the stream; fails with "EOF" when it ends first.
  Result<generated::PutObjectRequest> receiveFirst(grpc::ServerReader<generated::PutObjectRequest>& reader);

  ServerMux& mux_;
};

}  // namespace calvane::framework
