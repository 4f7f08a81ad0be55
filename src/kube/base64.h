// Standard base64 (with padding), as kubeconfig "-data" fields and basic
// authentication use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calvane::kube {

std::string Base64Encode(std::string_view bytes);
// Line breaks and blanks are skipped; anything else outside the alphabet, or
// wrong padding, gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace calvane::kube
