// Standard base64 (RFC 4648 alphabet), as kubeconfig "-data" fields, basic
// authentication, JSON bytes fields and the handshake's certificate use it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calvane {

// With "=" padding unless `pad` is false.
std::string Base64Encode(std::string_view bytes, bool pad = true);
// Line breaks and blanks are skipped; anything else outside the alphabet, or
// wrong padding, gives nullopt.
std::optional<std::string> Base64Decode(std::string_view text);
// The strict inverse of Base64Encode(bytes, /*pad=*/false): nothing but the
// alphabet, no padding, and only the canonical text of its bytes.
std::optional<std::string> Base64DecodeUnpadded(std::string_view text);

}  // namespace calvane
