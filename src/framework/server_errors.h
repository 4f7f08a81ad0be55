// How failures travel to the host: a gRPC status whose message is the error's
// full text and whose details carry the stack the error recorded.
#pragma once

#include <google/protobuf/any.pb.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Shared.pb.h"
#include "src/base/error.h"

namespace calvane::framework {

// A gRPC status carried inside an Error (its payload), so that wrapping an
// error never loses the code and details. Immutable once attached.
struct GRPCStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  std::vector<google::protobuf::Any> details;
};

// An error whose text is the status's message and whose payload is `status`.
Error NewStatusError(GRPCStatus status);

// The status that `error` is or wraps. When it only wraps one, the status's
// message becomes the error's full text. nullopt when there is none.
std::optional<GRPCStatus> StatusOf(const Error& error);

// Turns an error into a status error. A status the error is or wraps keeps
// its code (`code` is then unused) and its details; otherwise the status has
// `code` and the error's text. `details` and then the error's own stack are
// appended as details. When they cannot be attached the result is an Unknown
// status "error adding details to the gRPC error: ..." without details.
Error NewGRPCErrorWithCode(const Error& error, grpc::StatusCode code,
                           std::span<const google::protobuf::Message* const> details = {});

// The same with code Unknown and no extra details.
Error NewGRPCError(const Error& error);

// The stack that `error` itself recorded, named frame by frame; nullopt when
// it recorded none. The errors it wraps are not looked at.
std::optional<generated::Stack> ErrorStack(const Error& error);

// The answer a service method returns: the status that `error` is or wraps,
// or Unknown with its text and no details.
grpc::Status ToGRPCStatus(const Error& error);
grpc::Status ToGRPCStatus(const Result<>& result);

// The error a client makes of a received status; details that the peer sent
// in the standard trailer become the status's details. OK gives an error too.
Error FromGRPCStatus(const grpc::Status& status);

}  // namespace calvane::framework
