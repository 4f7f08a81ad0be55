// `calvane-plugin check`: what the plug-in would find if it started now, with
// the configuration it would use, and what to do about each problem. Only
// reads; it never creates the block list.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace calvane::cli {

enum class Mark { kOk, kFail, kNote, kSkipped };

struct CheckLine {
  Mark mark = Mark::kOk;
  std::string check;    // "configuration", "API server", "block list key", ...
  std::string message;  // what was found
  std::string fix;      // what to do, for failures and notes that call for it
  // For block-list entries: which, and what it may have been meant to be.
  std::string key{};
  std::optional<std::string> value{};
  std::vector<std::string> suggestions{};
};

struct CheckReport {
  std::vector<CheckLine> lines;
  // No check failed: the plug-in would start and decide as configured.
  bool Works() const;
};

// Runs every check from the environment, as the plug-in reads it (kubeconfig
// files or the in-cluster service account, ORMUND_NAMESPACE).
CheckReport RunCheck();

// One line per check with its mark; then one line with the verdict.
std::string FormatCheckText(const CheckReport& report);
// The same as one JSON object.
std::string FormatCheckJSON(const CheckReport& report);

}  // namespace calvane::cli
