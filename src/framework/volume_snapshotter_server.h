// The gRPC service of volume snapshotters. This program registers none, so every call
// fails with the lookup error of the plug-in it names.
#pragma once

#include <grpcpp/grpcpp.h>

#include "VolumeSnapshotter.grpc.pb.h"
#include "src/framework/server_mux.h"

namespace calvane::framework {

// Safe for concurrent use: keeps nothing between calls.
class VolumeSnapshotterGRPCServer final : public generated::VolumeSnapshotter::Service {
 public:
  // Keeps only a reference to mux, which must outlive this service; no other state is held, so
  // calls on any number of threads share nothing here.
  explicit VolumeSnapshotterGRPCServer(ServerMux& mux) : mux_(mux) {}

  // Each of the seven overrides reads only request->plugin(), ignores context and leaves response
  // unwritten; none can succeed, because LookupOnly returns an error whether or not the named
  // handler exists.
  grpc::Status Init(grpc::ServerContext* context, const generated::VolumeSnapshotterInitRequest* request,
                    generated::Empty* response) override;
  grpc::Status CreateVolumeFromSnapshot(grpc::ServerContext* context, const generated::CreateVolumeRequest* request,
                                        generated::CreateVolumeResponse* response) override;
  grpc::Status GetVolumeInfo(grpc::ServerContext* context, const generated::GetVolumeInfoRequest* request,
                             generated::GetVolumeInfoResponse* response) override;
  grpc::Status CreateSnapshot(grpc::ServerContext* context, const generated::CreateSnapshotRequest* request,
                              generated::CreateSnapshotResponse* response) override;
  grpc::Status DeleteSnapshot(grpc::ServerContext* context, const generated::DeleteSnapshotRequest* request,
                              generated::Empty* response) override;
  grpc::Status GetVolumeID(grpc::ServerContext* context, const generated::GetVolumeIDRequest* request,
                           generated::GetVolumeIDResponse* response) override;
  grpc::Status SetVolumeID(grpc::ServerContext* context, const generated::SetVolumeIDRequest* request,
                           generated::SetVolumeIDResponse* response) override;

 private:
  // Not owned; handlers registered in the mux after construction are still found, since the lookup
  // runs at each call.
  ServerMux& mux_;
};

}  // namespace calvane::framework
