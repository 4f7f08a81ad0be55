/*
 * Validates plug-in names of the form "<subdomain>/<name>". ValidatePluginName applies its rules
 * in a fixed order: exactly one slash, both parts non-empty, first part a valid subdomain, and
 * name not already taken. It returns an error for the first rule broken. The subdomain check
 * gathers every problem it finds, the length problem first and then the pattern problem, and they
 * are reported together joined by "; ".
 */
#include "src/framework/plugin_name.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <vector>

#include "src/log/log_text.h"

namespace calvane::framework {
namespace {

// Applies to the first part only. A first part of 254 letters fails on length even though it
// matches the pattern.
constexpr std::size_t kMaxSubdomainLength = 253;
// Appears only in the message text. The real check is done by hand in matchesSubdomainPattern, so
// changing either one means changing the other to match.
constexpr std::string_view kSubdomainPattern = R"([a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*)";
constexpr std::string_view kAcceptedFormat = "Accepted format: <DNS subdomain>/<non-empty name>.";

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Dot-separated labels of lower-case letters, digits and '-', each starting
// and ending with a letter or digit: exactly what kSubdomainPattern matches.
bool matchesSubdomainPattern(std::string_view text) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = text.find('.', start);
    // With no dot left, the label runs to the end of the text. For "a..b" the second label starts
    // at 2 and is empty, which is how doubled, leading or trailing dots fail.
    std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Example: "ormund.io-" splits into "ormund" and "io-". The second label ends with '-', so the
    // check returns false.
    if (label.empty() || !isLowerAlnum(label.front()) || !isLowerAlnum(label.back())) return false;
    for (char c : label) {
      if (!isLowerAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Both checks always run. A first part that is too long and also has a bad character therefore
// yields two problems, length first.
std::vector<std::string> subdomainProblems(std::string_view text) {
  std::vector<std::string> problems;
  if (text.size() > kMaxSubdomainLength) {
    problems.push_back(fmt::format("must be no more than {} characters", kMaxSubdomainLength));
  }
  if (!matchesSubdomainPattern(text)) {
    problems.push_back(fmt::format(
        "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', "
        "and must start and end with an alphanumeric character (e.g. '{}', regex used for validation is '{}')",
        "example.com", kSubdomainPattern));
  }
  return problems;
}

}  // namespace

Result<> ValidatePluginName(std::string_view name, std::span<const std::string> existing) {
  std::size_t slash = name.find('/');
  // Catches "ormund.io", which has no slash, and "a/b/c", where a second search starting after the
  // first slash finds another one.
  if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos) {
    return std::unexpected(Error::New(fmt::format(
        "plugin name must have exactly two parts separated by a `/`. {} {} is invalid", kAcceptedFormat, name)));
  }
  std::string_view first = name.substr(0, slash);
  std::string_view second = name.substr(slash + 1);
  if (first.empty() || second.empty()) {
    return std::unexpected(Error::New(
        fmt::format("both parts of the plugin name must be non-empty. {} {} is invalid", kAcceptedFormat, name)));
  }
  if (std::vector<std::string> problems = subdomainProblems(first); !problems.empty()) {
    return std::unexpected(Error::New(
        fmt::format("first part of the plugin name must be a valid DNS subdomain. {} first part {} is invalid: {}",
                    kAcceptedFormat, QuoteText(first), fmt::join(problems, "; "))));
  }
  // Compares the whole name exactly and case-sensitively. Because this check runs last, a badly
  // formed name is reported for its form even if it appears in `existing`.
  if (std::find(existing.begin(), existing.end(), name) != existing.end()) {
    return std::unexpected(Error::New(fmt::format("plugin name {} already exists", name)));
  }
  return Ok();
}

}  // namespace calvane::framework
