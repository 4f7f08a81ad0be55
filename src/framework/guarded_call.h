// The one place where a service method's body is run under the panic handler.
#pragma once

#include <grpcpp/support/status.h>

#include <exception>

#include "src/framework/handle_panic.h"
#include "src/framework/server_errors.h"

namespace calvane::framework {

// Runs `body` (returning Result<> whose error is already a status error) and
// answers with its status; whatever escapes it becomes the Aborted answer and
// the process goes on serving.
template <class Body>
grpc::Status GuardedCall(Body&& body) {
  try {
    return ToGRPCStatus(body());
  } catch (...) {
    return ToGRPCStatus(*HandlePanic(std::current_exception()));
  }
}

}  // namespace calvane::framework
