// Checks of the text forms that typed fields accept.
#pragma once

#include <string_view>

namespace calvane::kube {

// True when `text` is a Kubernetes resource quantity: an optionally signed
// decimal number ("12", "1.5", ".5", "5.") with one suffix: none, a decimal SI
// suffix (n u m k M G T P E), a binary SI suffix (Ki Mi Gi Ti Pi Ei) or a
// decimal exponent ("e3", "E-2").
bool IsQuantity(std::string_view text);

// True when `text` is an RFC 3339 date and time as Go's time.RFC3339 layout
// parses it: "2024-02-29T13:04:05Z", with optional fractional seconds and a
// "Z" or "+hh:mm"/"-hh:mm" offset; fields are range-checked, leap years too.
bool IsRfc3339Time(std::string_view text);

}  // namespace calvane::kube
