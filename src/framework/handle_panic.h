// Turns what escaped a request (a "panic") into the Aborted answer.
#pragma once

#include <exception>
#include <optional>

#include "src/base/error.h"

namespace calvane::framework {

// Every service method that calls actions catches whatever escapes its body
// and answers with this, so that one failing request never stops the process:
//   - a calvane::Error that recorded a stack is used as it is;
//   - a calvane::Error without one becomes "plugin panicked: <text>, stack
//     trace: <dump of this thread's stack>", with a stack starting here;
//   - anything else becomes "plugin panicked: <what()>" (or the thrown type's
//     name), with a stack starting here.
// The result is a status error with code Aborted; nullopt when `panic` is null.
[[gnu::noinline]] std::optional<Error> HandlePanic(std::exception_ptr panic);

}  // namespace calvane::framework
