/*
 * Explains what the backup and restore actions would decide for manifest objects by running each
 * object through the same policy decision code, with a logger that discards everything. The block
 * list comes from a ConfigMap file or the cluster, and the mapper comes from saved discovery or
 * the cluster. ExplainItems resolves each object's CRD name and makes one block decision, then
 * hands that decision to backupVerdict and restoreVerdict, which turn the action results into a
 * decision word and a reason. FormatExplainText and FormatExplainJSON render the same
 * ExplainedItem list, and RunExplain chains these steps, stopping at the first input that cannot
 * be read.
 */
#include "src/cli/explain.h"

#include <algorithm>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/cli/manifests.h"
#include "src/cli/text_table.h"
#include "src/kube/api_status.h"
#include "src/kube/saved_discovery.h"
#include "src/log/fields_logger.h"
#include "src/log/log_text.h"
#include "src/policy/backup_action.h"
#include "src/policy/crd_name.h"
#include "src/policy/restore_action.h"
#include "src/policy/tables.h"

namespace calvane::cli {
namespace {

// The reasons are wrapped so that a table stays within 120 columns.
constexpr std::size_t kBackupWidth = 26;
// This width is passed to FitColumn for the restore column after the backup column has been
// wrapped, and the test holds every table line to it.
constexpr std::size_t kTableWidth = 120;

// Reasons show block-list values in quotes, so a value of true reads as "true", which is what the
// tests compare against.
std::string quoted(std::string_view text) { return QuoteText(text); }

// Gives an empty string when the member is absent or is not a string, so callers can compare a
// kind or name without checking it first.
std::string textAt(const json::Object& o, std::string_view name) {
  const json::Value* v = o.Find(name);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Why the block list gives this decision, in words.
std::string blockReason(const policy::BlockDecision& d) {
  // The checks go from outermost to innermost: a missing list comes before an unlisted name, and
  // an unlisted name comes before the value. For example, a listed value of false gives: block
  // list says "false", which does not block.
  if (!d.blockListFound) return "no block list";
  if (!d.listed) return "not in the block list";
  if (d.blocked) return fmt::format("block list says {}", quoted(d.value));
  return fmt::format("block list says {}, which does not block", quoted(d.value));
}

// Runs the backup action's decision with its logs discarded. Key and value are filled whenever the
// CRD name is listed, whatever the outcome. An UpdatedItem in the output is read as marked to
// skip, and no update as passed. On error, reason and error hold the same text, so both the table
// and the JSON show what the host would get.
Verdict backupVerdict(const Unstructured& item, const policy::BlockDecision& d) {
  DiscardLogger quiet;
  Verdict v;
  if (d.listed) {
    v.key = d.crdName;
    v.value = d.value;
  }
  Result<BackupItemActionExecuteOutput> out = policy::ApplyBackupDecision(item, d, quiet);
  if (!out) {
    v.decision = "fails";
    v.reason = out.error().Text();
    v.error = out.error().Text();
    return v;
  }
  v.decision = out->UpdatedItem ? "marked to skip" : "passed";
  v.reason = blockReason(d);
  return v;
}

// Runs the restore decision with the item as both the item and the original, and with an empty
// Restore. Each RestoreStep then maps to a decision word and a reason. `changes` is assigned only
// when the action returns an updated item; otherwise it is left as the caller passed it.
Verdict restoreVerdict(const Unstructured& item, const policy::BlockDecision& d, std::vector<FieldChange>& changes) {
  DiscardLogger quiet;
  Verdict v;
  if (d.listed) {
    v.key = d.crdName;
    v.value = d.value;
  }
  Result<policy::RestoreOutcome> out =
      policy::ApplyRestoreDecision(RestoreItemActionExecuteInput{item, item, Restore{}}, d, quiet);
  if (!out) {
    v.decision = "fails";
    v.reason = out.error().Text();
    v.error = out.error().Text();
    return v;
  }
  // Set before the switch because the rebuilt and claim-changed reasons list these annotations.
  v.annotations = out->annotationsRemoved;
  // This text starts the pod and claim reasons, giving for example: not in the block list; no ...
  // annotation.
  const std::string notBlocked = blockReason(d);
  switch (out->step) {
    case policy::RestoreStep::kSkippedBlocked:
      v.decision = "skipped";
      v.reason = blockReason(d);
      break;
    case policy::RestoreStep::kSkippedAlways:
      v.decision = "skipped";
      v.reason = "always skipped on restore";
      break;
    case policy::RestoreStep::kPodRebuilt:
      v.decision = "rebuilt";
      v.reason = fmt::format("pod of a virtual machine; annotations dropped: {}", fmt::join(v.annotations, ", "));
      break;
    case policy::RestoreStep::kPodPassed:
      v.decision = "passed";
      v.reason = fmt::format("{}; no {} annotation", notBlocked, policy::kVMUUIDAnnotation);
      break;
    case policy::RestoreStep::kClaimChanged:
      v.decision = "annotations removed";
      v.reason = fmt::format("{}", fmt::join(v.annotations, ", "));
      break;
    case policy::RestoreStep::kClaimPassed:
      v.decision = "passed";
      v.reason = fmt::format("{}; no volume-health annotations", notBlocked);
      break;
    case policy::RestoreStep::kPassed:
      v.decision = "passed";
      v.reason = notBlocked;
      break;
  }
  if (out->output.UpdatedItem) {
    // The changes compare the input item with the restored one, field by field.
    changes = FieldChanges(json::Value(item.Object()), json::Value(out->output.UpdatedItem->Object()));
  }
  return v;
}

// The cell holds two texts, the decision and then the reason.
TextTable::Cell verdictCell(const Verdict& v) { return {v.decision, v.reason}; }

std::string itemName(const ExplainedItem& item) {
  // Items without a namespace show the bare name; the others show namespace/name, e.g. shop/web.
  return item.namespace_.empty() ? item.name : fmt::format("{}/{}", item.namespace_, item.name);
}

// Optional members are written only when set, so an unlisted item that passes carries just a
// decision and a reason.
json::Value verdictJSON(const Verdict& v) {
  json::Object o;
  o.Set("decision", v.decision);
  o.Set("reason", v.reason);
  if (!v.key.empty()) o.Set("key", v.key);
  if (v.value) o.Set("value", *v.value);
  if (!v.error.empty()) o.Set("error", v.error);
  if (!v.annotations.empty()) {
    json::Array a;
    for (const std::string& s : v.annotations) a.push_back(json::Value(s));
    o.Set("annotationsRemoved", std::move(a));
  }
  return json::Value(std::move(o));
}

// Change values are held as compact JSON text. Parsing them back nests them as real JSON, and text
// that does not parse is kept as a string.
json::Value parsedOr(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  return v ? std::move(*v) : json::Value(text);
}

}  // namespace

// Picks the first ConfigMap it sees unless one named as the block list turns up. A later named one
// then replaces it, and unnamed ones never do. Objects of other kinds are skipped and not counted.
// For example, with three ConfigMaps of which the second is named, the second is chosen and the
// description says it is one of 3.
Result<BlockListSource> BlockListFromFile(const std::string& path) {
  Result<std::vector<json::Value>> objects = ReadObjects({path});
  if (!objects) return std::unexpected(objects.error());
  const json::Object* chosen = nullptr;
  int configMaps = 0;
  for (const json::Value& o : *objects) {
    const json::Object& object = o.AsObject();
    if (textAt(object, "kind") != "ConfigMap") continue;
    ++configMaps;
    const json::Value* meta = object.Find("metadata");
    bool named =
        meta != nullptr && meta->IsObject() && textAt(meta->AsObject(), "name") == policy::kBlockListConfigMapName;
    if (chosen == nullptr || named) chosen = &object;
  }
  if (chosen == nullptr) return std::unexpected(Error::New(fmt::format("{}: no ConfigMap in it", path)));
  BlockListSource source;
  policy::BlockList list;
  // resourceVersion stays empty when the metadata has none.
  if (const json::Value* meta = chosen->Find("metadata"); meta != nullptr && meta->IsObject()) {
    list.resourceVersion = textAt(meta->AsObject(), "resourceVersion");
  }
  // A missing or null data member gives an empty list, not an error. Any value that is not a
  // string is refused, because an unquoted true in YAML parses as a boolean.
  if (const json::Value* data = chosen->Find("data"); data != nullptr && !data->IsNull()) {
    if (!data->IsObject())
      return std::unexpected(Error::New(fmt::format("{}: the ConfigMap's data is not a map", path)));
    for (const auto& [key, value] : data->AsObject()) {
      if (!value.IsString()) {
        return std::unexpected(Error::New(
            fmt::format("{}: the value of {} is not a text; the API server refuses such a ConfigMap (quote the value)",
                        path, key)));
      }
      list.data.emplace(key, value.AsString());
    }
  }
  source.description = configMaps > 1 ? fmt::format("file {} (one of its {} ConfigMaps)", path, configMaps)
                                      : fmt::format("file {}", path);
  source.list = std::move(list);
  return source;
}

// Reads the list the way the actions do. The namespace in the description comes from the
// environment variable and is shown empty when unset. A not-found error becomes a source without a
// list, and any other error is wrapped and returned.
Result<BlockListSource> BlockListFromCluster() {
  DiscardLogger quiet;
  Result<std::shared_ptr<const policy::BlockList>> list = policy::RetrieveBlockList(quiet);
  const char* ns = std::getenv(policy::kNamespaceEnvVar);
  std::string where = fmt::format("ConfigMap {}/{}", ns == nullptr ? "" : ns, policy::kBlockListConfigMapName);
  if (!list) {
    if (kube::IsNotFound(list.error())) {
      return BlockListSource{std::nullopt, fmt::format("none: {} does not exist, so nothing is blocked", where)};
    }
    return std::unexpected(Error::Wrap(list.error(), "reading the block list from the cluster"));
  }
  std::string description = fmt::format("{} in the cluster, resourceVersion {}", where, (*list)->resourceVersion);
  // Dereferencing the shared pointer copies the block list into the source's optional.
  return BlockListSource{**list, std::move(description)};
}

// Every document must be a discovery resource list. A file of anything else, such as a ConfigMap,
// fails in DiscoveryTableFromResourceLists, and the path is prefixed to the error.
Result<std::unique_ptr<kube::CachedMapper>> MapperFromFile(const std::string& path) {
  Result<std::vector<json::Value>> objects = ReadObjects({path});
  if (!objects) return std::unexpected(objects.error());
  Result<kube::DiscoveryTable> table = kube::DiscoveryTableFromResourceLists(*objects);
  if (!table) return std::unexpected(Error::Wrap(table.error(), path));
  return kube::NewTableMapper(std::move(*table));
}

// The output keeps the input order, one entry per object. A kind the mapper cannot resolve gets
// the same failing verdict for both actions without either action being run. Its error repeats the
// message the host gets from the block check.
std::vector<ExplainedItem> ExplainItems(const std::vector<json::Value>& objects, const BlockListSource& source,
                                        kube::CachedMapper& mapper) {
  std::vector<ExplainedItem> out;
  // With no block list, DecideBlock is given null.
  const policy::BlockList* list = source.list ? &*source.list : nullptr;
  for (const json::Value& object : objects) {
    Unstructured item(object.AsObject());
    ExplainedItem e;
    e.apiVersion = item.GetAPIVersion();
    e.kind = item.GetKind();
    e.namespace_ = item.GetNamespace();
    e.name = item.GetName();
    Result<std::string> crdName = policy::UnstructuredToCRDName(item, mapper);
    if (!crdName) {
      e.fails = true;
      // What the host would get back, and in the reason why.
      Verdict failed{"fails", fmt::format("kind not served: {}", crdName.error().Text())};
      failed.error =
          fmt::format("Failed during IsObjectBlocked check: Could not translate item kind {} to CRD name", e.kind);
      e.backup = failed;
      e.restore = failed;
      out.push_back(std::move(e));
      continue;
    }
    e.crdName = *crdName;
    // One decision is shared by both verdicts, so backup and restore always judge the same
    // block-list entry.
    policy::BlockDecision decision = policy::DecideBlock(*crdName, list);
    e.backup = backupVerdict(item, decision);
    e.restore = restoreVerdict(item, decision, e.restoreChanges);
    // The item fails if either action would return an error.
    e.fails = e.backup.decision == "fails" || e.restore.decision == "fails";
    out.push_back(std::move(e));
  }
  return out;
}

// The header names the block-list source. Backup reasons are wrapped to kBackupWidth first, then
// the restore column is fitted against kTableWidth. Change sections follow only when showChanges
// is set.
std::string FormatExplainText(const std::vector<ExplainedItem>& items, const BlockListSource& source,
                              bool showChanges) {
  std::string out = fmt::format("Block list: {}\n", source.description);
  TextTable table({"ITEM", "CRD NAME", "BACKUP", "RESTORE"});
  for (const ExplainedItem& item : items) {
    table.AddRow({{item.kind, itemName(item)},
                  {item.crdName.empty() ? "-" : item.crdName},
                  verdictCell(item.backup),
                  verdictCell(item.restore)});
  }
  table.WrapColumn(2, kBackupWidth);
  table.FitColumn(3, kTableWidth);
  out += table.Render("");
  if (!showChanges) return out;
  for (const ExplainedItem& item : items) {
    // Items the restore leaves untouched have no changes and get no section.
    if (item.restoreChanges.empty()) continue;
    out += fmt::format("\nRestore changes to {} {}:\n", item.kind, itemName(item));
    for (const std::string& line : DescribeFieldChanges(item.restoreChanges)) out += fmt::format("  {}\n", line);
  }
  return out;
}

// With showChanges, every item gets a restoreChanges array, even an empty one. before is left out
// for additions and after for removals.
std::string FormatExplainJSON(const std::vector<ExplainedItem>& items, const BlockListSource& source,
                              bool showChanges) {
  json::Array array;
  for (const ExplainedItem& item : items) {
    json::Object o;
    o.Set("apiVersion", item.apiVersion);
    o.Set("kind", item.kind);
    if (!item.namespace_.empty()) o.Set("namespace", item.namespace_);
    o.Set("name", item.name);
    o.Set("crdName", item.crdName);
    o.Set("backup", verdictJSON(item.backup));
    o.Set("restore", verdictJSON(item.restore));
    if (showChanges) {
      json::Array changes;
      for (const FieldChange& c : item.restoreChanges) {
        json::Object change;
        change.Set("op", c.op == FieldChange::Op::kRemoved ? "remove"
                         : c.op == FieldChange::Op::kAdded ? "add"
                                                           : "change");
        change.Set("path", c.path);
        if (c.op != FieldChange::Op::kAdded) change.Set("before", parsedOr(c.before));
        if (c.op != FieldChange::Op::kRemoved) change.Set("after", parsedOr(c.after));
        changes.push_back(json::Value(std::move(change)));
      }
      o.Set("restoreChanges", std::move(changes));
    }
    array.push_back(json::Value(std::move(o)));
  }
  json::Object blockList;
  blockList.Set("source", source.description);
  blockList.Set("found", source.list.has_value());
  if (source.list) blockList.Set("resourceVersion", source.list->resourceVersion);
  json::Object root;
  root.Set("blockList", std::move(blockList));
  root.Set("items", std::move(array));
  Result<std::string> text = json::Encode(json::Value(std::move(root)));
  // The output always ends with a newline, and it is {} if encoding fails.
  return (text ? *text : std::string("{}")) + "\n";
}

// Steps run in a fixed order: read the inputs (standard input when none are given), get the block
// list, get the mapper, then list served resources. Each failure prints one message to err and
// returns 1. Items are decided and printed only after all of these succeed.
int RunExplain(const ExplainOptions& options, std::ostream& out, std::ostream& err) {
  std::vector<std::string> inputs = options.inputs;
  if (inputs.empty()) inputs.push_back("-");
  Result<std::vector<json::Value>> objects = ReadObjects(inputs);
  if (!objects) {
    err << "calvane-plugin explain: " << objects.error().Text() << "\n";
    return 1;
  }
  Result<BlockListSource> source =
      options.blockListFile.empty() ? BlockListFromCluster() : BlockListFromFile(options.blockListFile);
  if (!source) {
    err << "calvane-plugin explain: " << source.error().Text() << "\n";
    return 1;
  }
  Result<std::unique_ptr<kube::CachedMapper>> mapper =
      options.discoveryFile.empty() ? policy::GetCachedMapper() : MapperFromFile(options.discoveryFile);
  if (!mapper) {
    err << "calvane-plugin explain: " << mapper.error().Text() << "\n";
    return 1;
  }
  // Discovery that cannot be read would fail every item alike: say it once.
  if (Result<std::vector<kube::RESTMapping>> served = (*mapper)->ServedResources(); !served) {
    err << "calvane-plugin explain: reading discovery: " << served.error().Text() << "\n";
    return 1;
  }
  std::vector<ExplainedItem> items = ExplainItems(*objects, *source, **mapper);
  out << (options.json ? FormatExplainJSON(items, *source, options.showChanges)
                       : FormatExplainText(items, *source, options.showChanges));
  // Once the output is written, the status is 1 if any item would fail and 0 otherwise.
  return std::any_of(items.begin(), items.end(), [](const ExplainedItem& i) { return i.fails; }) ? 1 : 0;
}

}  // namespace calvane::cli
