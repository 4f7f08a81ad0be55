/*
 * Checks the Kubernetes resource-quantity grammar by hand: an optional sign, digits with an
 * optional fraction, then a suffix that must be one of the named units or a bounded decimal
 * exponent.
 */
#include "src/kube/typed/text_formats.h"

#include <array>
#include <cstddef>

namespace calvane::kube {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Consumes a run of digits at `pos`; returns how many.
std::size_t skipDigits(std::string_view s, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < s.size() && isDigit(s[pos])) ++pos;
  // Returns 0 and leaves pos unchanged when no digit is at pos.
  return pos - start;
}

bool isQuantitySuffix(std::string_view suffix) {
  static constexpr std::array<std::string_view, 16> kNamed = {"",  "n", "u",  "m",  "k",  "M",  "G",  "T",
                                                              "P", "E", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
  for (std::string_view named : kNamed) {
    if (suffix == named) return true;
  }
  // Anything not named must be an exponent: "e3" passes, "e" and "x3" fail; the empty suffix is
  // named, so a bare number passes.
  if (suffix.size() < 2 || (suffix[0] != 'e' && suffix[0] != 'E')) return false;
  std::size_t pos = 1;
  // The size check above guarantees suffix[1] exists.
  if (suffix[pos] == '+' || suffix[pos] == '-') ++pos;
  // The exponent has to fit a 64-bit integer.
  std::size_t digits = skipDigits(suffix, pos);
  return digits > 0 && digits <= 18 && pos == suffix.size();
}

}  // namespace

bool IsQuantity(std::string_view text) {
  std::size_t pos = 0;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
  std::size_t digits = skipDigits(text, pos);
  // Digits on both sides of the point are counted together, so ".5" and "5." pass but "." alone
  // has 0 digits and fails.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits += skipDigits(text, pos);
  }
  // Everything after the number must form the suffix, so "1 Gi" fails on " Gi".
  return digits > 0 && isQuantitySuffix(text.substr(pos));
}

}  // namespace calvane::kube
