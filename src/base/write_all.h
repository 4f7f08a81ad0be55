// Writing a whole buffer to a descriptor.
#pragma once

#include <string_view>

#include "src/base/error.h"

namespace calvane {

// Writes all of `data` to `fd`: retries after signals and short writes, and
// waits while a non-blocking descriptor is full. Fails with the system's
// reason (a stackless error); callers with nowhere left to report it ignore it.
Result<> WriteAll(int fd, std::string_view data);

}  // namespace calvane
