// The operations that backup and restore item actions (version 1) offer, and
// the records that pass between the services and the actions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/json/json.h"

namespace calvane {

// Which items an action applies to. A fresh selector selects nothing.
struct ResourceSelector {
  std::vector<std::string> IncludedNamespaces;
  std::vector<std::string> ExcludedNamespaces;
  std::vector<std::string> IncludedResources;
  std::vector<std::string> ExcludedResources;
  std::string LabelSelector;

  bool operator==(const ResourceSelector&) const = default;
};

struct GroupResource {
  std::string Group;     // empty for the core group
  std::string Resource;  // plural, lower case
  bool operator==(const GroupResource&) const = default;
};

struct GroupVersionResource {
  std::string Group;
  std::string Version;
  std::string Resource;
  bool operator==(const GroupVersionResource&) const = default;
};

// Names one resource instance.
struct ResourceIdentifier {
  calvane::GroupResource GroupResource;
  std::string Namespace;  // empty for cluster-scoped resources
  std::string Name;

  // "resource" for the core group, else "resource.group".
  std::string String() const;
  // True when both group and resource are empty.
  bool Empty() const;
  GroupVersionResource WithVersion(std::string version) const;
  ResourceIdentifier DeepCopy() const;
  void DeepCopyInto(ResourceIdentifier& out) const;

  bool operator==(const ResourceIdentifier&) const = default;
};

// The host's Backup and Restore resources, never read by this program: the
// JSON as the host sent it, checked to be a JSON object (or null).
struct Backup {
  std::string json;
};
struct Restore {
  std::string json;
};

// What a backup item action gives back: no updated item means "unchanged".
struct BackupItemActionExecuteOutput {
  std::optional<Unstructured> UpdatedItem;
  std::vector<ResourceIdentifier> AdditionalItems;
};

struct RestoreItemActionExecuteInput {
  Unstructured Item;
  Unstructured ItemFromBackup;
  calvane::Restore Restore;
};

// What a restore item action gives back. One on which nothing was set means:
// item unchanged, no additional items, restore the item.
struct RestoreItemActionExecuteOutput {
  std::optional<Unstructured> UpdatedItem;
  std::vector<ResourceIdentifier> AdditionalItems;
  bool SkipRestore = false;
  std::string OperationID;
  bool WaitForAdditionalItems = false;
  std::chrono::nanoseconds AdditionalItemsReadyTimeout{0};

  // Each sets its field and returns this same record, for chaining.
  RestoreItemActionExecuteOutput& WithoutRestore();
  RestoreItemActionExecuteOutput& WithOperationID(std::string id);
  RestoreItemActionExecuteOutput& WithItemsWait();
};

struct DeleteItemActionExecuteInput {
  Unstructured Item;
  calvane::Backup Backup;
};

struct OperationProgress {
  bool Completed = false;
  std::string Err;
  std::int64_t NCompleted = 0;
  std::int64_t NTotal = 0;
  std::string OperationUnits;
  std::string Description;
  std::chrono::system_clock::time_point Started;
  std::chrono::system_clock::time_point Updated;
};

// Base of every handler instance that a registry keeps. The services find out
// which operations an instance offers by its dynamic type.
class Handler {
 public:
  virtual ~Handler() = default;
};

// A backup item action, version 1. Instances are called from many request
// threads at once and must be safe for that.
class BackupItemAction : public virtual Handler {
 public:
  virtual Result<ResourceSelector> AppliesTo() = 0;
  // The item is the action's to change and return; the backup is not read.
  virtual Result<BackupItemActionExecuteOutput> Execute(Unstructured item, const Backup& backup) = 0;
};

// A restore item action, version 1. Same threading rule as above. A successful
// Execute returns an output record; nullopt breaks that rule and the service
// treats it as "unchanged".
class RestoreItemAction : public virtual Handler {
 public:
  virtual Result<ResourceSelector> AppliesTo() = 0;
  virtual Result<std::optional<RestoreItemActionExecuteOutput>> Execute(RestoreItemActionExecuteInput input) = 0;
};

}  // namespace calvane
