// `calvane-plugin explain`: what the two actions would decide for items read
// from manifests, and why, made by the actions' own decision code.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/cli/item_diff.h"
#include "src/json/json.h"
#include "src/kube/cached_mapper.h"
#include "src/policy/block_list.h"

namespace calvane::cli {

// The block list to decide with, and where it came from.
struct BlockListSource {
  std::optional<policy::BlockList> list;  // nullopt: there is none, nothing is blocked
  std::string description;                // "ConfigMap ormund/... in the cluster", "file bl.yaml"
};

// The ConfigMap in a manifest file: the one object of kind ConfigMap, or the
// one named as the block list when there are several.
Result<BlockListSource> BlockListFromFile(const std::string& path);
// The cluster's block list, read as the actions read it; a missing ConfigMap
// is no error.
Result<BlockListSource> BlockListFromCluster();

// A mapper from a file of saved discovery documents (see the README for
// saving one with kubectl).
Result<std::unique_ptr<kube::CachedMapper>> MapperFromFile(const std::string& path);

struct Verdict {
  std::string decision;  // "marked to skip", "passed", "skipped", "rebuilt", "annotations removed", "fails"
  std::string reason;
  std::string error{};                     // when it fails: the error the host would get
  std::string key{};                       // the block-list entry decided on, if any
  std::optional<std::string> value{};      // its value
  std::vector<std::string> annotations{};  // dropped from a pod or removed from a claim
};

struct ExplainedItem {
  std::string apiVersion;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string crdName;  // empty when the kind does not resolve
  bool fails = false;   // an action would return an error for it
  Verdict backup;
  Verdict restore;
  std::vector<FieldChange> restoreChanges;  // the restored item against the item
};

// Decides each object as both actions would, with `source`'s block list and
// `mapper` for the CRD names. Writes no log lines.
std::vector<ExplainedItem> ExplainItems(const std::vector<json::Value>& objects, const BlockListSource& source,
                                        kube::CachedMapper& mapper);

// A header naming the block list, then one table row per item; with
// `showChanges`, each restored item's changes after the table.
std::string FormatExplainText(const std::vector<ExplainedItem>& items, const BlockListSource& source, bool showChanges);
std::string FormatExplainJSON(const std::vector<ExplainedItem>& items, const BlockListSource& source, bool showChanges);

struct ExplainOptions {
  std::vector<std::string> inputs;  // files; "-" or none: standard input
  std::string blockListFile;        // empty: the cluster's block list
  std::string discoveryFile;        // empty: the cluster's discovery
  bool json = false;
  bool showChanges = false;
};

// The whole command: 0 when every item was decided, 1 when an action would
// fail for one or the inputs or the cluster cannot be read.
int RunExplain(const ExplainOptions& options, std::ostream& out, std::ostream& err);

}  // namespace calvane::cli
