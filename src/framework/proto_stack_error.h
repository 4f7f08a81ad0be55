// The host side's view of a failed call: the received error together with the
// stack that the plug-in sent with it.
#pragma once

#include <cstdint>
#include <string>

#include "Shared.pb.h"
#include "src/base/error.h"

namespace calvane::framework {

// Immutable. Reports the plug-in's source location of the failure: the first
// frame of the received stack.
class ProtoStackError {
 public:
  ProtoStackError(calvane::Error received, generated::Stack stack)
      : received_(std::move(received)), stack_(std::move(stack)) {}

  // The received error's text.
  const std::string& Error() const { return received_.Text(); }
  // The first frame's file, line and function; empty and 0 without frames.
  std::string File() const;
  std::int32_t Line() const;
  std::string Function() const;

  const generated::Stack& Stack() const { return stack_; }
  // The received error (same text, status kept) carrying its location as an
  // ErrorLocation, which the log's error hook reports.
  calvane::Error AsError() const;

 private:
  calvane::Error received_;
  generated::Stack stack_;
};

// Makes a received error usable by the host: an error that is no status
// becomes an Unknown status error with its text; a status with a Stack
// detail (the first that decodes) becomes a ProtoStackError (returned through
// AsError); any other status error comes back unchanged.
calvane::Error FromGRPCError(const calvane::Error& error);

}  // namespace calvane::framework
