#include "src/framework/proto_stack_error.h"

#include <optional>

#include "src/framework/server_errors.h"

namespace calvane::framework {

std::string ProtoStackError::File() const { return stack_.frames_size() > 0 ? stack_.frames(0).file() : ""; }

std::int32_t ProtoStackError::Line() const { return stack_.frames_size() > 0 ? stack_.frames(0).line() : 0; }

std::string ProtoStackError::Function() const { return stack_.frames_size() > 0 ? stack_.frames(0).function() : ""; }

calvane::Error ProtoStackError::AsError() const {
  // A layer of the same text over the received error, so that its status
  // stays reachable; the stack recorded by WithStack is dropped, the location
  // here says where the failure really was.
  return calvane::Error::WithStack(received_)
      .WithPcs(StackPcs{})
      .With(ErrorLocation{File(), static_cast<int>(Line()), Function()});
}

calvane::Error FromGRPCError(const calvane::Error& error) {
  std::optional<GRPCStatus> status = StatusOf(error);
  if (!status) return NewStatusError({grpc::StatusCode::UNKNOWN, error.Text(), {}});
  for (const google::protobuf::Any& detail : status->details) {
    generated::Stack stack;
    if (detail.Is<generated::Stack>() && detail.UnpackTo(&stack)) {
      return ProtoStackError(error, std::move(stack)).AsError();
    }
  }
  return error;
}

}  // namespace calvane::framework
