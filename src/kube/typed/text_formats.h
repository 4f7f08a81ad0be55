// Checks of the text forms that typed fields accept.
#pragma once

#include <string_view>

namespace calvane::kube {

// True when `text` is a Kubernetes resource quantity: an optionally signed
// decimal number ("12", "1.5", ".5", "5.") with one suffix: none, a decimal SI
// suffix (n u m k M G T P E), a binary SI suffix (Ki Mi Gi Ti Pi Ei) or a
// decimal exponent ("e3", "E-2").
bool IsQuantity(std::string_view text);

}  // namespace calvane::kube
