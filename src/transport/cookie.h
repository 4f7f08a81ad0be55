// The check that the process was started by the host.
#pragma once

#include <string_view>

namespace calvane::transport {

// What a process not started by the host prints on standard error before it
// ends with status 1.
inline constexpr std::string_view kRefusalText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

// True when `got` equals `want`. The time taken depends only on the lengths,
// never on where the first differing byte is.
bool CookieMatches(std::string_view got, std::string_view want);

}  // namespace calvane::transport
