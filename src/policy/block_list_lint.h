// Entries of a block list that do not do what they seem to: keys that cannot
// be CRD names or name nothing the cluster serves, and values that read as
// meant to block but do not. Both the operator's check and the serving
// process use these; neither changes a decision.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/kube/client.h"
#include "src/log/log.h"
#include "src/policy/block_list.h"

namespace calvane::policy {

// A lower-case plural, optionally a dot and an API group, each part a DNS
// label: "pods", "deployments.apps". ConfigMap keys allow more ("_", upper
// case), which no CRD name has.
bool IsCRDNameShaped(std::string_view key);

// A value that does not block although it reads as meant to: "yes", "y",
// "on", "enabled", "block", or a blocking word in another case or with
// blanks around it (" true", "tRUE").
bool LooksMeantToBlock(std::string_view value);

// The CRD names of discovered resources, sorted, without repeats.
std::vector<std::string> ServedCRDNames(const std::vector<kube::RESTMapping>& resources);

// Served CRD names that `key` was probably meant to be, nearest first, at
// most `limit`: same kind or plural in the key's group, or a few letters apart.
std::vector<std::string> ClosestServedNames(std::string_view key, const std::vector<kube::RESTMapping>& resources,
                                            std::size_t limit = 3);

struct KeyFinding {
  std::string key;
  std::vector<std::string> closest;  // served names it may have been meant to be
};

struct BlockListFindings {
  bool keysChecked = false;                                       // false: the cluster's resources were not known
  std::vector<KeyFinding> notCRDShaped;                           // never matches an item
  std::vector<KeyFinding> notServed;                              // CRD-name shaped, not served, not a default entry
  std::vector<std::string> defaultNotServed;                      // default entries of add-ons this cluster lacks
  std::vector<std::pair<std::string, std::string>> meantToBlock;  // key, value
  std::vector<std::string> alwaysSkipped;                         // keys restore skips anyway (still used on backup)

  // Entries that do not do what they seem to.
  bool Troubling() const { return !notCRDShaped.empty() || !notServed.empty() || !meantToBlock.empty(); }
};

// `served` nullptr: keys are checked for their shape only.
BlockListFindings LintBlockList(const std::map<std::string, std::string>& data,
                                const std::vector<kube::RESTMapping>* served);

// The warning the serving process writes for findings ("" when not
// Troubling): the values that do not block and the keys that name nothing.
std::string BlockListWarning(const BlockListFindings& findings);

// Writes BlockListWarning at warning level through `log` (undecorated: the
// line is about the block list, not an item), with the list's
// resourceVersion. Every call that finds something writes: reads of the
// block list call it once per content (RetrieveBlockList), and only once the
// mapper has its discovery fetch, as this asks for the served resources.
void WarnAboutBlockList(const BlockList& list, kube::CachedMapper& mapper, FieldLogger& log);

}  // namespace calvane::policy
