/*
 * Answers every method of the volume snapshotter service with an error. Each method reads only the
 * plug-in name from its request and passes it, with kNotKind, to LookupOnly inside GuardedCall. It
 * returns the resulting status and never writes the response. A name not registered for this kind
 * gets the lookup's error. A handler of another type fails the kind check. A handler that is found
 * and passes gets UNIMPLEMENTED, so no call reaches a handler's operations.
 */
#include "src/framework/volume_snapshotter_server.h"

#include "src/framework/guarded_call.h"
#include "src/framework/kind_interfaces.h"
#include "src/framework/without_handler.h"

namespace calvane::framework {
namespace {

// Phrase that getImpl uses when the named handler exists but is not a VolumeSnapshotter; for the
// object store kind, the test shows such a message as "calvane::framework::test::NotAnAction is
// not an object store".
constexpr std::string_view kNotKind = "is not a volume snapshotter";

}  // namespace

// The lambda captures the request by reference and returns LookupOnly's Result<>, which is an
// error in every case; GuardedCall turns it into the status the client sees.
grpc::Status VolumeSnapshotterGRPCServer::Init(grpc::ServerContext*,
                                               const generated::VolumeSnapshotterInitRequest* request,
                                               generated::Empty*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::CreateVolumeFromSnapshot(grpc::ServerContext*,
                                                                   const generated::CreateVolumeRequest* request,
                                                                   generated::CreateVolumeResponse*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::GetVolumeInfo(grpc::ServerContext*,
                                                        const generated::GetVolumeInfoRequest* request,
                                                        generated::GetVolumeInfoResponse*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::CreateSnapshot(grpc::ServerContext*,
                                                         const generated::CreateSnapshotRequest* request,
                                                         generated::CreateSnapshotResponse*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::DeleteSnapshot(grpc::ServerContext*,
                                                         const generated::DeleteSnapshotRequest* request,
                                                         generated::Empty*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::GetVolumeID(grpc::ServerContext*,
                                                      const generated::GetVolumeIDRequest* request,
                                                      generated::GetVolumeIDResponse*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

grpc::Status VolumeSnapshotterGRPCServer::SetVolumeID(grpc::ServerContext*,
                                                      const generated::SetVolumeIDRequest* request,
                                                      generated::SetVolumeIDResponse*) {
  return GuardedCall([&] { return LookupOnly<VolumeSnapshotter>(mux_, request->plugin(), kNotKind); });
}

}  // namespace calvane::framework
