// Agreement on the application protocol version with the host.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace calvane::transport {

struct VersionChoice {
  unsigned version = 0;
  // Pieces of the host's list that are not decimal integers, in order.
  std::vector<std::string> invalidPieces;
};

// Picks the highest of `offered` that the host lists in `hostVersions`
// (decimal integers with an optional sign, separated by "," with nothing
// trimmed); when none is listed, the lowest offered version.
// REQUIRES: `offered` is not empty.
VersionChoice NegotiateVersion(std::string_view hostVersions, std::span<const unsigned> offered);

// The report written to standard error for one invalid piece (no line feed).
std::string InvalidVersionReport(std::string_view piece);

}  // namespace calvane::transport
