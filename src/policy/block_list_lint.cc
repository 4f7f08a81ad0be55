#include "src/policy/block_list_lint.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/log/log_text.h"
#include "src/policy/crd_name.h"
#include "src/policy/tables.h"

namespace calvane::policy {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool isDNSLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string quoted(std::string_view text) { return QuoteText(text); }

std::string describeKey(const KeyFinding& finding, bool shaped) {
  std::string out = quoted(finding.key);
  if (!shaped) out += " (not a CRD name)";
  if (!finding.closest.empty()) out += fmt::format(" (did you mean {}?)", fmt::join(finding.closest, " or "));
  return out;
}

}  // namespace

bool IsCRDNameShaped(std::string_view key) {
  if (key.empty() || key.size() > 253) return false;
  for (;;) {
    std::size_t dot = key.find('.');
    if (!isDNSLabel(key.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    key.remove_prefix(dot + 1);
  }
}

bool LooksMeantToBlock(std::string_view value) {
  if (IsBlockingValue(value)) return false;
  static constexpr std::string_view kMeant[] = {"1",  "t",      "true",    "y",     "yes",
                                                "on", "enable", "enabled", "block", "blocked"};
  std::string word = lower(trimBlanks(value));
  return std::find(std::begin(kMeant), std::end(kMeant), word) != std::end(kMeant);
}

std::vector<std::string> ServedCRDNames(const std::vector<kube::RESTMapping>& resources) {
  std::set<std::string> names;
  for (const kube::RESTMapping& r : resources) names.insert(CRDNameOf(r));
  return {names.begin(), names.end()};
}

std::vector<std::string> ClosestServedNames(std::string_view key, const std::vector<kube::RESTMapping>& resources,
                                            std::size_t limit) {
  const std::string wanted = lower(trimBlanks(key));
  const std::size_t dot = wanted.find('.');
  const std::string_view first = std::string_view(wanted).substr(0, dot);
  const std::string_view group =
      dot == std::string::npos ? std::string_view() : std::string_view(wanted).substr(dot + 1);
  const std::size_t reach = std::max<std::size_t>(2, wanted.size() / 8);

  std::set<std::tuple<std::size_t, std::string>> ranked;
  for (const kube::RESTMapping& r : resources) {
    std::string name = CRDNameOf(r);
    std::string kind = lower(r.kind);
    bool sameGroup = group.empty() || group == r.group;
    if (wanted == name) {
      ranked.emplace(0, std::move(name));
    } else if (sameGroup && (first == r.resource || first == kind)) {
      // The kind or the plural, with the right group or none.
      ranked.emplace(1, std::move(name));
    } else if (std::size_t d = editDistance(wanted, name); d <= reach) {
      ranked.emplace(1 + d, std::move(name));
    }
  }
  std::vector<std::string> out;
  for (auto& [score, name] : ranked) {
    if (out.size() == limit) break;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

BlockListFindings LintBlockList(const std::map<std::string, std::string>& data,
                                const std::vector<kube::RESTMapping>* served) {
  BlockListFindings findings;
  findings.keysChecked = served != nullptr;
  std::vector<std::string> names;
  if (served != nullptr) names = ServedCRDNames(*served);
  for (const auto& [key, value] : data) {
    if (!IsCRDNameShaped(key)) {
      findings.notCRDShaped.push_back(
          {key, served != nullptr ? ClosestServedNames(key, *served) : std::vector<std::string>()});
    } else if (served != nullptr && !std::binary_search(names.begin(), names.end(), key)) {
      if (DefaultBlockSet().Contains(key)) {
        findings.defaultNotServed.push_back(key);
      } else {
        findings.notServed.push_back({key, ClosestServedNames(key, *served)});
      }
    }
    if (LooksMeantToBlock(value)) findings.meantToBlock.emplace_back(key, value);
    if (RestoreSkipSet().Contains(key)) findings.alwaysSkipped.push_back(key);
  }
  return findings;
}

std::string BlockListWarning(const BlockListFindings& findings) {
  if (!findings.Troubling()) return "";
  std::vector<std::string> parts;
  if (!findings.meantToBlock.empty()) {
    std::vector<std::string> entries;
    for (const auto& [key, value] : findings.meantToBlock) entries.push_back(fmt::format("{}={}", key, quoted(value)));
    parts.push_back(
        fmt::format("values that do not block although they look meant to (only 1, t, T, TRUE, true or "
                    "True block): {}",
                    fmt::join(entries, ", ")));
  }
  if (!findings.notCRDShaped.empty() || !findings.notServed.empty()) {
    std::vector<std::string> keys;
    for (const KeyFinding& f : findings.notCRDShaped) keys.push_back(describeKey(f, false));
    for (const KeyFinding& f : findings.notServed) keys.push_back(describeKey(f, true));
    parts.push_back(fmt::format("keys that name no resource the cluster serves: {}", fmt::join(keys, ", ")));
  }
  return fmt::format("Block list {} has entries that block nothing: {}", kBlockListConfigMapName,
                     fmt::join(parts, "; "));
}

void WarnAboutBlockList(const BlockList& list, kube::CachedMapper& mapper, FieldLogger& log) {
  if (!log.Enabled(Level::kWarning)) return;
  Result<std::vector<kube::RESTMapping>> served = mapper.ServedResources();
  std::string warning = BlockListWarning(LintBlockList(list.data, served ? &*served : nullptr));
  if (warning.empty()) return;
  // About the block list, not about the item whose decision read it.
  log.Undecorated().WithField(kBlockListVersionField, list.resourceVersion).Warn(std::move(warning));
}

}  // namespace calvane::policy
