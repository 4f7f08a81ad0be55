// Texts of operating-system failures, in the lower-case form that reads well
// after a colon ("chown /tmp/plugin1: operation not permitted").
#pragma once

#include <string>
#include <string_view>

#include "src/base/error.h"

namespace calvane {

// The system's reason for `err` (an errno value), first letter in lower case.
std::string ErrnoText(int err);

// A stackless error "<op> <path>: <reason>", the form the system's own tools
// use for a failed call on a path.
Error PathError(std::string_view op, std::string_view path, int err);

}  // namespace calvane
