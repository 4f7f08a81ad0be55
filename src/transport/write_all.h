#pragma once

#include <string_view>

namespace calvane::transport {

// Writes all of `data` to `fd`, retrying after interrupts and short writes.
// False when the descriptor refuses; there is nowhere left to report that.
bool WriteAll(int fd, std::string_view data);

}  // namespace calvane::transport
