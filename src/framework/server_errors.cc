/*
 * Converts between the program's Error values and gRPC statuses. NewStatusError hides a GRPCStatus
 * inside an Error as its payload, and StatusOf gets it back, whether the error is that status or
 * wraps it. NewGRPCErrorWithCode builds or reuses such a status, then appends extra messages and
 * the error's own stack, which ErrorStack turns into a generated::Stack. ToGRPCStatus turns the
 * result into the grpc::Status a service returns, with any details in a google.rpc.Status trailer.
 * FromGRPCStatus reverses that on the receiving side.
 */
#include "src/framework/server_errors.h"

#include <fmt/format.h>

#include "google/rpc/status.pb.h"
#include "src/base/stack.h"

namespace calvane::framework {
namespace {

// Packs each message after the details the status already has.
Result<> attachDetails(GRPCStatus& status, std::span<const google::protobuf::Message* const> details) {
  // Any OK status is refused, even with nothing to attach, so a wrapped OK status always ends up
  // as the Unknown "error adding details" status.
  if (status.code == grpc::StatusCode::OK) {
    return std::unexpected(Error::Plain("details cannot be added to a status with code OK"));
  }
  // Packing into a local vector first means a message that fails halfway leaves status.details
  // exactly as it was.
  std::vector<google::protobuf::Any> packed;
  packed.reserve(details.size());
  for (const google::protobuf::Message* message : details) {
    google::protobuf::Any any;
    if (!any.PackFrom(*message)) {
      return std::unexpected(Error::Plain(fmt::format("cannot pack a {} message", message->GetTypeName())));
    }
    packed.push_back(std::move(any));
  }
  // New details follow the existing ones, so the order is the status's earlier details, then the
  // caller's, then the stack.
  for (auto& any : packed) status.details.push_back(std::move(any));
  return Ok();
}

}  // namespace

Error NewStatusError(GRPCStatus status) {
  std::string text = status.message;
  // The message is copied before the status is moved into the payload, so the error's text and the
  // payload's message start out equal.
  return Error::Plain(std::move(text)).With(std::move(status));
}

std::optional<GRPCStatus> StatusOf(const Error& error) {
  // An error that is itself the status returns it unchanged, e.g. NOT_FOUND "missing" stays
  // "missing".
  if (const GRPCStatus* own = error.Payload<GRPCStatus>()) return *own;
  const GRPCStatus* wrapped = error.Find<GRPCStatus>();
  if (wrapped == nullptr) return std::nullopt;
  GRPCStatus status = *wrapped;
  // A wrapped status takes the wrapper's full text, e.g. wrapping "missing" with "looking up"
  // gives "looking up: missing".
  status.message = error.Text();
  return status;
}

Error NewGRPCErrorWithCode(const Error& error, grpc::StatusCode code,
                           std::span<const google::protobuf::Message* const> details) {
  std::optional<GRPCStatus> existing = StatusOf(error);
  GRPCStatus status = existing ? std::move(*existing) : GRPCStatus{code, error.Text(), {}};

  std::vector<const google::protobuf::Message*> all(details.begin(), details.end());
  // The stack is a local object, and its address stays valid while attachDetails reads it because
  // both live until this function returns.
  std::optional<generated::Stack> stack = ErrorStack(error);
  if (stack) all.push_back(&*stack);

  // On failure, both the found status and its details are dropped, and only the Unknown
  // explanation is returned.
  if (Result<> attached = attachDetails(status, all); !attached) {
    return NewStatusError({grpc::StatusCode::UNKNOWN,
                           fmt::format("error adding details to the gRPC error: {}", attached.error().Text()),
                           {}});
  }
  return NewStatusError(std::move(status));
}

Error NewGRPCError(const Error& error) { return NewGRPCErrorWithCode(error, grpc::StatusCode::UNKNOWN); }

std::optional<generated::Stack> ErrorStack(const Error& error) {
  // Only this error's own recorded program counters are named; a stack held by a wrapped error
  // gives nullopt here.
  if (!error.HasStack()) return std::nullopt;
  generated::Stack stack;
  for (std::uintptr_t pc : error.StackPcs()) {
    FrameLocation location = GetFrameLocationInfo(pc);
    generated::StackFrame* frame = stack.add_frames();
    frame->set_file(std::move(location.file));
    // The frame's line is narrowed to the proto's 32-bit field.
    frame->set_line(static_cast<std::int32_t>(location.line));
    frame->set_function(std::move(location.function));
  }
  return stack;
}

grpc::Status ToGRPCStatus(const Error& error) {
  std::optional<GRPCStatus> status = StatusOf(error);
  // A failure never reaches the client as success, whatever it wraps.
  if (!status || status->code == grpc::StatusCode::OK) return grpc::Status(grpc::StatusCode::UNKNOWN, error.Text());
  // With no details, no trailer is sent at all.
  if (status->details.empty()) return grpc::Status(status->code, status->message);
  // The whole status travels in the standard details trailer.
  google::rpc::Status wire;
  wire.set_code(static_cast<std::int32_t>(status->code));
  wire.set_message(status->message);
  for (const auto& any : status->details) *wire.add_details() = any;
  // The third grpc::Status argument is the serialized binary details string that peers read as the
  // standard trailer.
  return grpc::Status(status->code, status->message, wire.SerializeAsString());
}

grpc::Status ToGRPCStatus(const Result<>& result) {
  if (result) return grpc::Status::OK;
  return ToGRPCStatus(result.error());
}

Error FromGRPCStatus(const grpc::Status& status) {
  GRPCStatus out{status.error_code(), status.error_message(), {}};
  google::rpc::Status wire;
  // A missing or unparsable trailer only leaves the details empty; the code and message still come
  // from the status, and even OK yields an Error.
  if (!status.error_details().empty() && wire.ParseFromString(status.error_details())) {
    out.details.assign(wire.details().begin(), wire.details().end());
  }
  return NewStatusError(std::move(out));
}

}  // namespace calvane::framework
