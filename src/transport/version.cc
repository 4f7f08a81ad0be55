/*
 * Parses the host's comma-separated version list and picks one of the offered versions.
 * NegotiateVersion splits the list and parses each piece with parseInteger, keeping unparsable
 * pieces verbatim. InvalidVersionReport formats one such piece for the caller to print.
 */
#include "src/transport/version.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include "src/log/log_text.h"

namespace calvane::transport {
namespace {

// A decimal integer with an optional sign that fits in 64 bits, and nothing else.
std::optional<std::int64_t> parseInteger(std::string_view piece) {
  std::string_view digits = piece;
  bool negative = false;
  // from_chars for an unsigned type accepts no sign, so the sign is stripped here and applied
  // after the range check.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPositive = INT64_MAX;
  // A negative value may reach INT64_MAX + 1, and that magnitude maps straight to INT64_MIN
  // because negating it as int64 would overflow.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return std::nullopt;
  if (negative) return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  return static_cast<std::int64_t>(magnitude);
}

}  // namespace

VersionChoice NegotiateVersion(std::string_view hostVersions, std::span<const unsigned> offered) {
  VersionChoice choice;
  std::vector<std::int64_t> host;
  if (!hostVersions.empty()) {
    std::size_t start = 0;
    while (true) {
      std::size_t comma = hostVersions.find(',', start);
      std::string_view piece =
          hostVersions.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      if (auto v = parseInteger(piece)) {
        host.push_back(*v);
      } else {
        choice.invalidPieces.emplace_back(piece);
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  std::vector<unsigned> ours(offered.begin(), offered.end());
  // Sorted descending, the loop stops at the first shared version; with none shared it ends on the
  // lowest: host "7" with offered {1,2,3} tries 3, 2, 1 and keeps 1.
  std::sort(ours.begin(), ours.end(), std::greater<>());
  for (unsigned v : ours) {
    choice.version = v;
    if (std::find(host.begin(), host.end(), static_cast<std::int64_t>(v)) != host.end()) break;
  }
  return choice;
}

std::string InvalidVersionReport(std::string_view piece) {
  return "server sent invalid plugin version " + QuoteText(piece);
}

}  // namespace calvane::transport
