// calvane-demo: runs the plug-in the way the host runs it, against a stand-in
// API server holding a sample block list, drives both actions over a handful
// of typical items and prints what they decided.
//
// usage: calvane-demo --plugin PATH [--log FILE]
//
// Exits 0 when every step worked and every decision was the expected one.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>

#include "BackupItemAction.grpc.pb.h"
#include "PluginLister.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/cli/item_diff.h"
#include "src/cli/text_table.h"
#include "src/json/json.h"
#include "src/policy/block_list.h"
#include "src/policy/block_list_lint.h"
#include "test/tools/demo/sample_cluster.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::demo {
namespace {

using Clock = std::chrono::steady_clock;
using cli::DescribeChanges;
using cli::DiffItems;
using cli::ItemChanges;
using cli::TextTable;
using cli::WrapText;

// The ConfigMap the plug-in reads its block list from. startApiServer stores the sample list under
// this name, operatorEdit overwrites it, and shutdown counts GETs of its path, so all three must
// use this one name.
constexpr char kBlockListName[] = "ormund-calvane-plugin-blocked-resources-list";
// Deadline for each gRPC call made through context(). A call that runs longer ends with a non-OK
// status: backupRow and restoreRow turn it into a failed row, while ListPlugins and AppliesTo turn
// it into an error that ends Run.
constexpr auto kCallTimeout = std::chrono::seconds(20);
// Every table and line the demo prints fits in this many columns.
constexpr std::size_t kWidth = 120;
// One line per kind of change; the tables wrap them.
constexpr std::size_t kUnwrapped = static_cast<std::size_t>(-1);

// parseArgs requires plugin. When log is not given, it defaults to a path under /tmp carrying the
// pid, and it is always made absolute.
struct Options {
  std::string plugin;
  std::string log;
};

// Full names of the two actions under the host's domain. Every AppliesTo and Execute request
// carries one as its plugin field, and listPlugins expects them back in this order.
std::string backupperName() { return std::string(kHostDomain) + "/calvane-backupper"; }
std::string restorerName() { return std::string(kHostDomain) + "/calvane-restorer"; }
// backupRow looks for this annotation: a backup whose only change is adding it, with any value,
// counts as kSkipAdded.
std::string skipAnnotation() { return std::string(kHostDomain) + "/skip-from-backup"; }

// Each section title is preceded by a blank line, so the printed sections stay apart.
void heading(std::string_view title) { fmt::print("\n{}\n", title); }

// Elapsed steady-clock time in milliseconds. It is a double so the start-up line can show tenths.
double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Names wrapped into lines of about `width` characters.
std::vector<std::string> wrapNames(const std::vector<std::string>& names, std::size_t width) {
  // This is a greedy fill. For names {"a","bb","ccc"} and width 5, the pieces are "a,", "bb," and
  // "ccc". "a," starts the first line; adding "bb," would give 2+1+3=6>5, so a new line starts.
  // Adding "ccc" to "bb," would give 7>5, so the result is three lines.
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Every name but the last gets a trailing comma, so the wrapped lines still read as one
    // comma-separated list.
    std::string piece = names[i] + (i + 1 < names.size() ? "," : "");
    // The break only happens when the line is non-empty. A single piece longer than width
    // therefore stays whole on a line of its own instead of looping.
    if (!line.empty() && line.size() + 1 + piece.size() > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    line += (line.empty() ? "" : " ") + piece;
  }
  // An empty name list still yields one empty line, so the COUNT row of the table gets a cell to
  // show.
  if (!line.empty() || lines.empty()) lines.push_back(line);
  return lines;
}

// The item in the host's compact form.
Result<std::string> compact(const std::string& text) {
  // Parsing and then encoding gives the sample in the encoder's compact form. backupRow and
  // restoreRow send this text and parse it again as "before", so the diff compares against exactly
  // what was sent.
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed) return std::unexpected(Error::Wrap(parsed.error(), "sample item"));
  return json::Encode(*parsed);
}

// One line an entry: name, value, and what the value does.
TextTable::Cell blockListLines(const std::map<std::string, std::string>& data) {
  // This finds the widest "name: \"value\"" entry: the name and value lengths plus 4 for the
  // colon, space and two quotes. Every entry is padded to it so the explanations line up in one
  // column.
  std::size_t width = 0;
  for (const auto& [name, value] : data) width = std::max(width, name.size() + value.size() + 4);
  // Each served resource is written as plural or plural.group, the form the block list keys use. A
  // key that is not in this set gets "not served by this cluster".
  std::set<std::string> served;
  for (const testing::FakeResource& r : SampleResources()) {
    served.insert(r.group.empty() ? r.plural : r.plural + "." + r.group);
  }
  TextTable::Cell lines;
  for (const auto& [name, value] : data) {
    std::string entry = fmt::format("{}: \"{}\"", name, value);
    // policy::IsBlockingValue alone decides blocked or not. LooksMeantToBlock only adds a note for
    // a value that reads like blocking but is not taken as such.
    std::string what = policy::IsBlockingValue(value) ? "blocked" : "not blocked";
    if (policy::LooksMeantToBlock(value)) what += " (though it looks meant to)";
    if (!served.contains(name)) what += "; not served by this cluster";
    lines.push_back(fmt::format("{:<{}}  {}", entry, width, what));
  }
  return lines;
}

// The item's kind on one line, its namespace and name on the next.
TextTable::Cell itemCell(const std::string& label) {
  // The text is split at the first space: the part before it goes on the first line and the rest
  // on the second. A label without a space becomes a single line.
  std::size_t space = label.find(' ');
  if (space == std::string::npos) return {label};
  return {label.substr(0, space), label.substr(space + 1)};
}

// Prints `text` indented, wrapped to the demo's width.
void printWrapped(std::string_view text, std::string_view indent) {
  // Every wrapped line is printed after the indent, so the width given to WrapText is kWidth less
  // the indent's length. This keeps the printed lines within kWidth.
  for (const std::string& line : WrapText(text, kWidth - indent.size(), "  ")) fmt::print("{}{}\n", indent, line);
}

// The server logger's JSON lines on the plug-in's standard error.
std::vector<json::Object> jsonLines(const std::string& text) {
  // Any text that is not a JSON object line is ignored. This includes plain lines, lines that fail
  // to parse, and JSON values that are not objects.
  std::vector<json::Object> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // For the last line without a trailing newline, end is npos. substr with npos then takes the
    // rest of the text, and start jumps to the end so the loop stops.
    std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // The cheap starts_with check skips non-JSON lines before a parse is tried.
    if (!line.starts_with("{")) continue;
    Result<json::Value> v = json::Parse(line);
    if (v && v->IsObject()) out.push_back(std::move(v->AsObject()));
  }
  return out;
}

// It returns an empty string when the key is missing or its value is not a string. Callers can
// then compare the result or test its prefix without checking first.
std::string textOf(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : std::string();
}

// Removes the demo's own temporary directory (kubeconfig) when it goes away.
class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of the pattern in place, so after a successful call the array
  // holds the created directory's path.
  static Result<TempDir> Make() {
    char pattern[] = "/tmp/calvane-demo-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::unexpected(Error::New("cannot make a temporary directory"));
    return TempDir(pattern);
  }
  // The moved-from object is left with an empty path, and its destructor then removes nothing.
  // Only the last owner deletes the directory, and copying is deleted for the same reason.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}
  TempDir(const TempDir&) = delete;
  // Removal errors go into the ignored error_code, so destruction never throws and a directory
  // that is already gone is no problem.
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Runs the demo's steps and keeps the state they pass on. startApiServer sets dir_ and api_, which
// startPlugin uses to build the stubs. appliesTo fills the select sets that filter later items.
// mismatches_ counts wrong results without stopping the run.
class Demo {
 public:
  explicit Demo(Options options) : options_(std::move(options)) {}

  // Runs every step; the first failing step ends the run with its error.
  Result<> Run();
  // Writes what the plug-in printed on standard error to the log file.
  void SaveLog();
  // main treats any count above zero as a failed demo, even when Run returned success.
  int Mismatches() const { return mismatches_; }

 private:
  Result<> startApiServer();
  Result<> startPlugin();
  Result<> listPlugins();
  Result<> appliesTo();
  Result<> runBackups(const std::vector<SampleItem>& items);
  Result<> runRestores(const std::vector<SampleItem>& items);
  Result<> multiplexedMutualTls(const std::vector<SampleItem>& items);
  Result<> operatorEdit();
  Result<> shutdown();
  Result<> pluginLog();

  Result<std::vector<std::string>> backupAppliesTo();
  Result<std::vector<std::string>> restoreAppliesTo();
  // One table row: decision and changes for the item, or the failure as the
  // host sees it.
  std::vector<TextTable::Cell> backupRow(const SampleItem& item);
  std::vector<TextTable::Cell> restoreRow(const SampleItem& item);
  // The decision cell, marked when it is not the expected one.
  TextTable::Cell decisionCell(const std::string& got, const std::string& expected);
  // The row of a call the plug-in failed.
  std::vector<TextTable::Cell> failedRow(const SampleItem& item, const std::string& expected,
                                         const grpc::Status& status);
  void printItemTable(const std::string& title, TextTable& table);

  // A fresh ClientContext is made for each call, since a context serves only one RPC. Each one
  // gets a deadline of kCallTimeout from the moment it is made.
  std::unique_ptr<grpc::ClientContext> context() const {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    return c;
  }

  Options options_;
  // The TempDir holding the kubeconfig is owned here. It is deleted when the Demo is destroyed,
  // after main has finished with the run.
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<testing::FakeApiServer> api_;
  std::unique_ptr<fakehost::PluginProcess> plugin_;
  // A second process, started as a host that asks for multiplexing and
  // mutual TLS starts it.
  std::unique_ptr<fakehost::PluginProcess> muxPlugin_;
  // One channel to the first plug-in process is shared by both stubs. shutdown releases the stubs
  // and then this channel before asking the plug-in to stop.
  std::shared_ptr<grpc::Channel> channel_;
  // multiplexedMutualTls swaps these two stubs for ones on the second process and then puts the
  // originals back. Code that uses them must not keep its own copy across that step.
  std::unique_ptr<generated::BackupItemAction::Stub> backup_;
  std::unique_ptr<generated::RestoreItemAction::Stub> restore_;
  // What each action's AppliesTo selected: the host sends it nothing else.
  std::set<std::string> backupSelects_;
  std::set<std::string> restoreSelects_;
  int mismatches_ = 0;
};

// The steps must run in this order, since each one relies on state that the earlier ones set. The
// first error ends the run, and mismatches do not.
Result<> Demo::Run() {
  fmt::print("Calvane plug-in demo: the plug-in as the host runs it, against a stand-in API server\n");
  // The four set-up steps take no arguments, so they run through a list of member-function
  // pointers called on this.
  for (auto step : {&Demo::startApiServer, &Demo::startPlugin, &Demo::listPlugins, &Demo::appliesTo}) {
    if (Result<> r = (this->*step)(); !r) return r;
  }
  // One sample list goes through the backups, the restores and the multiplexed run, so that their
  // decisions can be compared item by item.
  std::vector<SampleItem> items = SampleItems();
  if (Result<> r = runBackups(items); !r) return r;
  if (Result<> r = runRestores(items); !r) return r;
  if (Result<> r = multiplexedMutualTls(items); !r) return r;
  if (Result<> r = operatorEdit(); !r) return r;
  if (Result<> r = shutdown(); !r) return r;
  return pluginLog();
}

Result<> Demo::startApiServer() {
  Result<TempDir> dir = TempDir::Make();
  if (!dir) return std::unexpected(dir.error());
  dir_ = std::make_unique<TempDir>(std::move(*dir));

  testing::FakeApiServer::Options options;
  options.resources = SampleResources();
  Result<std::unique_ptr<testing::FakeApiServer>> api = testing::FakeApiServer::Start(std::move(options));
  if (!api) return std::unexpected(Error::Wrap(api.error(), "start the stand-in API server"));
  api_ = std::move(*api);
  // The block list is stored before startPlugin runs, because shutdown's report counts one
  // ConfigMap read at each plug-in start-up.
  api_->PutConfigMap(kHostNamespace, kBlockListName, SampleBlockList());

  TextTable table({"SETTING", "VALUE"});
  table.AddLine({"API server", fmt::format("{} (stand-in, in this process)", api_->URL())});
  table.AddLine({"block list", fmt::format("ConfigMap {}/{}", kHostNamespace, kBlockListName)});
  // AddRow takes multi-line cells, while AddLine takes one line per cell. That is why the block
  // list entries and the wrapped note use AddRow.
  table.AddRow({{"  data"}, blockListLines(SampleBlockList())});
  table.AddRow({{"never restored"},
                {"images.imagecontroller.tembro.io, httphealthmonitors.vnet.tembro.io,",
                 "tcphealthmonitors.vnet.tembro.io (built in, whatever the block list says)"}});
  heading("Cluster");
  fmt::print("{}", table.Render());
  return {};
}

Result<> Demo::startPlugin() {
  std::string kubeconfig = api_->WriteKubeconfig(dir_->Path());
  if (kubeconfig.empty()) return std::unexpected(Error::New("cannot write the kubeconfig"));

  fakehost::PluginOptions options;
  options.binary = options_.plugin;
  options.env = {{"KUBECONFIG", kubeconfig}, {"ORMUND_NAMESPACE", std::string(kHostNamespace)}};
  // Timing starts before Start and ends after WaitHandshake. The figure therefore covers launching
  // the process and everything the plug-in does before printing its handshake line.
  Clock::time_point start = Clock::now();
  Result<std::unique_ptr<fakehost::PluginProcess>> plugin = fakehost::PluginProcess::Start(std::move(options));
  if (!plugin) return std::unexpected(Error::Wrap(plugin.error(), "start the plug-in"));
  plugin_ = std::move(*plugin);
  Result<fakehost::Handshake> handshake = plugin_->WaitHandshake();
  if (!handshake) return std::unexpected(Error::Wrap(handshake.error(), "handshake"));
  double startMillis = millisSince(start);

  // Both stubs share this one channel, so backup and restore calls go over the same connection to
  // the plug-in.
  channel_ = plugin_->Connect();
  backup_ = generated::BackupItemAction::NewStub(channel_);
  restore_ = generated::RestoreItemAction::NewStub(channel_);

  TextTable table({"SETTING", "VALUE"});
  table.AddLine({"binary", options_.plugin});
  table.AddLine({"pid", fmt::format("{}", plugin_->Pid())});
  table.AddLine({"environment", fmt::format("ORMUND_PLUGIN={} PLUGIN_PROTOCOL_VERSIONS=2", kHostCookie)});
  table.AddLine({"", fmt::format("PLUGIN_UNIX_SOCKET_DIR={}", plugin_->SocketDir())});
  table.AddLine({"", fmt::format("KUBECONFIG={} ORMUND_NAMESPACE={}", kubeconfig, kHostNamespace)});
  table.AddLine(
      {"handshake", fmt::format("core {}, protocol {}, {} {}, {}", handshake->coreVersion, handshake->appVersion,
                                handshake->network, handshake->address, handshake->protocol)});
  table.AddLine({"start-up", fmt::format("{:.1f} ms from start to handshake line", startMillis)});
  table.FitColumn(1, kWidth);
  heading("Plug-in process, started as the host starts it");
  fmt::print("{}", table.Render());
  return {};
}

Result<> Demo::listPlugins() {
  auto stub = generated::PluginLister::NewStub(channel_);
  generated::ListPluginsResponse response;
  // The unique_ptr from context() lives until the end of the full expression. The raw pointer
  // therefore stays valid for the whole synchronous call.
  grpc::Status status = stub->ListPlugins(context().get(), generated::Empty(), &response);
  if (!status.ok()) return std::unexpected(Error::Wrap(fakehost::StatusError(status), "ListPlugins"));

  TextTable table({"KIND", "NAME", "COMMAND"});
  for (const generated::PluginIdentifier& p : response.plugins()) table.AddLine({p.kind(), p.name(), p.command()});
  heading("Plug-ins offered (PluginLister/ListPlugins)");
  fmt::print("{}", table.Render());
  // Both the count and the order are checked: the backupper first, then the restorer. A difference
  // is counted as a mismatch, not returned as an error.
  if (response.plugins_size() != 2 || response.plugins(0).name() != backupperName() ||
      response.plugins(1).name() != restorerName()) {
    fmt::print("  expected {} then {}\n", backupperName(), restorerName());
    ++mismatches_;
  }
  return {};
}

Result<std::vector<std::string>> Demo::backupAppliesTo() {
  generated::BackupItemActionAppliesToRequest request;
  request.set_plugin(backupperName());
  generated::BackupItemActionAppliesToResponse response;
  grpc::Status status = backup_->AppliesTo(context().get(), request, &response);
  if (!status.ok()) return std::unexpected(Error::Wrap(fakehost::StatusError(status), "backup AppliesTo"));
  // Only the included resources are kept; no other part of the selector is looked at.
  const auto& included = response.resourceselector().includedresources();
  return std::vector<std::string>(included.begin(), included.end());
}

Result<std::vector<std::string>> Demo::restoreAppliesTo() {
  generated::RestoreItemActionAppliesToRequest request;
  request.set_plugin(restorerName());
  generated::RestoreItemActionAppliesToResponse response;
  grpc::Status status = restore_->AppliesTo(context().get(), request, &response);
  if (!status.ok()) return std::unexpected(Error::Wrap(fakehost::StatusError(status), "restore AppliesTo"));
  const auto& included = response.resourceselector().includedresources();
  return std::vector<std::string>(included.begin(), included.end());
}

Result<> Demo::appliesTo() {
  Result<std::vector<std::string>> backup = backupAppliesTo();
  if (!backup) return std::unexpected(backup.error());
  Result<std::vector<std::string>> restore = restoreAppliesTo();
  if (!restore) return std::unexpected(restore.error());
  // The names are stored as sets so runBackups, runRestores and multiplexedMutualTls can test each
  // item's crdName with contains.
  backupSelects_ = std::set<std::string>(backup->begin(), backup->end());
  restoreSelects_ = std::set<std::string>(restore->begin(), restore->end());

  TextTable table({"PLUG-IN", "COUNT", "INCLUDED RESOURCES"});
  table.AddRow({{backupperName()}, {fmt::format("{}", backup->size())}, wrapNames(*backup, 72)});
  table.AddRow({{restorerName()}, {fmt::format("{}", restore->size())}, wrapNames(*restore, 72)});
  heading("Resources each action applies to (AppliesTo); the host sends each action only items of these");
  fmt::print("{}", table.Render());
  // Claims, then every key of the block list; the restorer adds pods and the
  // three skip-set kinds.
  std::size_t keys = SampleBlockList().size();
  // For example, with a block list of 5 keys the backupper should list 6 names and the restorer 10
  // (2 + 5 + 3).
  if (backup->size() != 1 + keys || restore->size() != 2 + keys + 3) {
    fmt::print("  expected {} and {} names\n", 1 + keys, 2 + keys + 3);
    ++mismatches_;
  }
  return {};
}

TextTable::Cell Demo::decisionCell(const std::string& got, const std::string& expected) {
  // A matching decision is one line. Otherwise a second line shows the expected value and the
  // mismatch is counted. Every row goes through here, so each wrong row counts exactly once.
  if (got == expected) return {got};
  ++mismatches_;
  return {got, fmt::format("(EXPECTED: {})", expected)};
}

std::vector<TextTable::Cell> Demo::failedRow(const SampleItem& item, const std::string& expected,
                                             const grpc::Status& status) {
  // The status is shown the way the host would render it. Non-empty error details are taken as the
  // plug-in's stack and noted as such.
  TextTable::Cell what = {"the host sees: " + fakehost::StatusError(status).Text()};
  if (!status.error_details().empty()) what.push_back("with the plug-in's stack as a detail");
  return {itemCell(item.label), {item.crdName}, decisionCell(kFailed, expected), std::move(what)};
}

std::vector<TextTable::Cell> Demo::backupRow(const SampleItem& item) {
  Result<std::string> sent = compact(item.json);
  // A sample that is not valid JSON is never sent. Its row shows "bad sample", which decisionCell
  // compares with the expected decision like any other.
  if (!sent) return {itemCell(item.label), {item.crdName}, decisionCell("bad sample", item.expectBackup), {}};
  generated::ExecuteRequest request;
  request.set_plugin(backupperName());
  request.set_item(*sent);
  request.set_backup(SampleBackup());
  generated::ExecuteResponse response;
  grpc::Status status = backup_->Execute(context().get(), request, &response);
  if (!status.ok()) return failedRow(item, item.expectBackup, status);
  Result<json::Value> before = json::Parse(*sent);
  Result<json::Value> after = json::Parse(response.item());
  // If either the sent text or the plug-in's reply fails to parse, no diff is possible and the
  // decision is "not JSON".
  if (!before || !after) return {itemCell(item.label), {item.crdName}, decisionCell("not JSON", item.expectBackup), {}};
  ItemChanges changes = DiffItems(*before, *after);

  // Any change starts out as "changed". The item is unchanged only with no difference at all, and
  // kSkipAdded only when the single change is one added skip annotation. That annotation together
  // with any other change stays "changed".
  std::string decision = "changed";
  if (changes.Empty()) {
    decision = kUnchanged;
  } else if (changes.annotationsAdded.size() == 1 &&
             changes.annotationsAdded.front().starts_with(skipAnnotation() + "=")) {
    decision = kSkipAdded;
  }
  return {itemCell(item.label),
          {item.crdName},
          decisionCell(decision, item.expectBackup),
          DescribeChanges(changes, kUnwrapped)};
}

std::vector<TextTable::Cell> Demo::restoreRow(const SampleItem& item) {
  Result<std::string> sent = compact(item.json);
  if (!sent) return {itemCell(item.label), {item.crdName}, decisionCell("bad sample", item.expectRestore), {}};
  generated::RestoreItemActionExecuteRequest request;
  request.set_plugin(restorerName());
  request.set_item(*sent);
  // The same text goes in as both the item and the backed-up item, as the restore table's title
  // says.
  request.set_itemfrombackup(*sent);
  request.set_restore(SampleRestore());
  generated::RestoreItemActionExecuteResponse response;
  grpc::Status status = restore_->Execute(context().get(), request, &response);
  if (!status.ok()) return failedRow(item, item.expectRestore, status);
  Result<json::Value> before = json::Parse(*sent);
  Result<json::Value> after = json::Parse(response.item());
  if (!before || !after) {
    return {itemCell(item.label), {item.crdName}, decisionCell("not JSON", item.expectRestore), {}};
  }
  ItemChanges changes = DiffItems(*before, *after);

  std::string decision = "changed";
  TextTable::Cell what = DescribeChanges(changes, kUnwrapped);
  // skiprestore takes precedence over the diff, and it also replaces the WHAT CHANGED text. That
  // text then says whether the returned item still differs from the one sent.
  if (response.skiprestore()) {
    decision = kSkipped;
    what = {changes.Empty() ? "not created; the host's item sent back as it was" : "skipped, item changed too"};
  } else if (changes.Empty()) {
    decision = kUnchanged;
  } else if (changes.MetadataDropped()) {
    decision = kRebuilt;
  } else if (!changes.annotationsRemoved.empty()) {
    decision = kAnnotationsRemoved;
  }
  return {itemCell(item.label), {item.crdName}, decisionCell(decision, item.expectRestore), std::move(what)};
}

void Demo::printItemTable(const std::string& title, TextTable& table) {
  // Column 3 is WHAT CHANGED in both four-column item tables. operatorEdit has an extra leading
  // column, so it fits column 4 itself.
  table.FitColumn(3, kWidth);
  heading(title);
  fmt::print("{}", table.Render());
}

Result<> Demo::runBackups(const std::vector<SampleItem>& items) {
  TextTable table({"ITEM", "CRD NAME", "DECISION", "WHAT CHANGED"});
  std::vector<std::string> unselected;
  for (const SampleItem& item : items) {
    // Restore-only items are neither sent to the backupper nor listed as unselected.
    if (item.restoreOnly) continue;
    // Items whose resource AppliesTo did not select are listed rather than sent, matching what the
    // host sends each action.
    if (!backupSelects_.contains(item.crdName)) {
      unselected.push_back(item.label);
      continue;
    }
    table.AddRow(backupRow(item));
  }
  printItemTable(fmt::format("Backup: Execute of {} for each item it applies to", backupperName()), table);
  printWrapped(fmt::format("Not sent, as AppliesTo does not select their resources: {}.", fmt::join(unselected, ", ")),
               "  ");
  return {};
}

Result<> Demo::runRestores(const std::vector<SampleItem>& items) {
  TextTable table({"ITEM", "CRD NAME", "DECISION", "WHAT CHANGED"});
  std::vector<std::string> unselected;
  for (const SampleItem& item : items) {
    if (!restoreSelects_.contains(item.crdName)) {
      unselected.push_back(item.label);
      continue;
    }
    table.AddRow(restoreRow(item));
  }
  printItemTable(
      fmt::format("Restore: Execute of {} for each item it applies to (item and backed-up item alike)", restorerName()),
      table);
  // The note is printed only when some item was left out. Its wording names the misspelt key, so
  // it assumes the sample data that causes this.
  if (!unselected.empty()) {
    printWrapped(fmt::format("Not sent: {}. Its block-list key is misspelt (statefulset.apps), so neither action "
                             "selects it; the plug-in's warning at the end names the key.",
                             fmt::join(unselected, ", ")),
                 "  ");
  }
  printWrapped(
      "The Issuer comes from a backup of a cluster that served cert-manager issuers; this one does not, so the "
      "plug-in cannot name its resource and the call fails. The host logs the error and carries on.",
      "  ");
  return {};
}

Result<> Demo::multiplexedMutualTls(const std::vector<SampleItem>& items) {
  fakehost::PluginOptions options;
  options.binary = options_.plugin;
  // The second process gets the same environment as the first, plus the multiplexing and
  // mutual-TLS options set below.
  options.env = {{"KUBECONFIG", api_->WriteKubeconfig(dir_->Path())},
                 {"ORMUND_NAMESPACE", std::string(kHostNamespace)}};
  options.multiplex = "true";
  // A client certificate made here, passed in PLUGIN_CLIENT_CERT.
  options.mutualTls = true;
  Result<std::unique_ptr<fakehost::PluginProcess>> plugin = fakehost::PluginProcess::Start(std::move(options));
  if (!plugin) return std::unexpected(Error::Wrap(plugin.error(), "start the multiplexed plug-in"));
  muxPlugin_ = std::move(*plugin);
  Result<fakehost::Handshake> handshake = muxPlugin_->WaitHandshake();
  if (!handshake) return std::unexpected(Error::Wrap(handshake.error(), "multiplexed handshake"));
  // A multiplexed start without a server certificate cannot use mutual TLS. Either one missing
  // ends the run as an error, not a mismatch.
  if (!muxPlugin_->Multiplexed() || handshake->serverCert.empty()) {
    return std::unexpected(Error::New("the plug-in did not announce multiplexing and a server certificate"));
  }

  // Two streams of the one session, each with its own TLS: the backups on one
  // and the restores on the other. The rows count as mismatches when a
  // decision differs from the plain run's.
  std::string socket = handshake->address;
  // The plain stubs are moved aside so that backupRow and restoreRow, which call through backup_
  // and restore_, reach the second process. They are moved back before operatorEdit and shutdown
  // use them again.
  auto plainBackup = std::move(backup_);
  auto plainRestore = std::move(restore_);
  backup_ = generated::BackupItemAction::NewStub(muxPlugin_->Connect());
  restore_ = generated::RestoreItemAction::NewStub(muxPlugin_->Connect());
  // The rows are thrown away, but decisionCell still counts any wrong decision. Comparing
  // mismatches_ with this snapshot tells whether the multiplexed run agreed.
  const int mismatchesBefore = mismatches_;
  std::size_t calls = 0;
  for (const SampleItem& item : items) {
    if (!item.restoreOnly && backupSelects_.contains(item.crdName)) {
      (void)backupRow(item);
      ++calls;
    }
    if (restoreSelects_.contains(item.crdName)) {
      (void)restoreRow(item);
      ++calls;
    }
  }
  backup_ = std::move(plainBackup);
  restore_ = std::move(plainRestore);
  // A non-OK Shutdown status only goes into the table, since the plug-in may stop serving before
  // answering. Only the exit code and the leftover socket file end the run.
  grpc::Status status = muxPlugin_->Shutdown();
  Result<fakehost::ExitStatus> exit = muxPlugin_->WaitExit(std::chrono::seconds(20));
  if (!exit) return std::unexpected(Error::Wrap(exit.error(), "wait for the multiplexed plug-in to exit"));
  // The socket path is checked only after the process has exited, so a file still there counts as
  // left behind by the plug-in.
  bool socketGone = !std::filesystem::exists(socket);

  TextTable table({"CHECK", "RESULT"});
  table.AddLine({"environment", "PLUGIN_MULTIPLEX_GRPC=true PLUGIN_CLIENT_CERT=<a client certificate made here>"});
  table.AddLine(
      {"handshake",
       fmt::format("{} fields; field 6 a server certificate ({} base64 characters), field 7 {:?}",
                   handshake->multiplex ? 7 : 6, handshake->serverCert.size(), handshake->multiplex.value_or(""))});
  table.AddLine({"session", "one connection; 3 streams (backups, restores, Shutdown), each with TLS of its own"});
  table.AddLine({"decisions", fmt::format("{} Execute calls, {}", calls,
                                          mismatches_ == mismatchesBefore ? "every one as over plain connections above"
                                                                          : "SOME DIFFER from the expected ones")});
  table.AddLine({"Shutdown", status.ok() ? "answered OK" : "no answer: the plug-in stopped serving at once"});
  table.AddLine({"exit status", fakehost::DescribeExit(*exit)});
  table.AddLine({"socket file", fmt::format("{} {}", socket, socketGone ? "removed" : "STILL THERE")});
  table.FitColumn(1, kWidth);
  heading("Multiplexed mode with mutual TLS: the same items in a second process");
  fmt::print("{}", table.Render());
  // These checks come after printing, so the table is shown even when the step fails.
  if (exit->code != 0) {
    return std::unexpected(Error::New(fmt::format("multiplexed plug-in ended with {}", DescribeExit(*exit))));
  }
  if (!socketGone) return std::unexpected(Error::New(fmt::format("socket file {} is still there", socket)));
  return {};
}

Result<> Demo::operatorEdit() {
  // The edited list is the sample list with deployments.apps set to "true". It is written to the
  // same ConfigMap while the first plug-in is still running, so the next calls read it.
  std::map<std::string, std::string> edited = SampleBlockList();
  edited["deployments.apps"] = "true";
  api_->PutConfigMap(kHostNamespace, kBlockListName, edited);

  SampleItem deployment;
  // The loop keeps the last sample whose crdName is deployments.apps. Its expectations are then
  // changed to the skip decisions the edited list should cause.
  for (SampleItem& item : SampleItems()) {
    if (item.crdName == "deployments.apps") deployment = std::move(item);
  }
  deployment.expectBackup = kSkipAdded;
  deployment.expectRestore = kSkipped;

  TextTable table({"ACTION", "ITEM", "CRD NAME", "DECISION", "WHAT CHANGED"});
  std::vector<TextTable::Cell> backup = backupRow(deployment);
  // A leading ACTION cell is inserted so each row fits the five-column table.
  backup.insert(backup.begin(), TextTable::Cell{"backup"});
  table.AddRow(std::move(backup));
  std::vector<TextTable::Cell> restore = restoreRow(deployment);
  restore.insert(restore.begin(), TextTable::Cell{"restore"});
  table.AddRow(std::move(restore));
  table.FitColumn(4, kWidth);

  heading("Operator edit: deployments.apps set from \"false\" to \"true\" in the ConfigMap");
  fmt::print("  The same process (pid {}) answers; the next call reads the edited block list.\n", plugin_->Pid());
  fmt::print("{}", table.Render());
  return {};
}

Result<> Demo::shutdown() {
  // The socket path is taken from the handshake before the process stops, and checked once it has
  // exited.
  std::string socket = plugin_->handshake()->address;
  // The stubs hold references to the channel. All three are released, so the plain connection
  // closes before Shutdown is sent.
  backup_.reset();
  restore_.reset();
  channel_.reset();
  grpc::Status status = plugin_->Shutdown();
  Result<fakehost::ExitStatus> exit = plugin_->WaitExit(std::chrono::seconds(20));
  if (!exit) return std::unexpected(Error::Wrap(exit.error(), "wait for the plug-in to exit"));
  bool socketGone = !std::filesystem::exists(socket);
  int reads = api_->RequestCount(fmt::format("/api/v1/namespaces/{}/configmaps/{}", kHostNamespace, kBlockListName));

  TextTable table({"CHECK", "RESULT"});
  table.AddLine({"controller Shutdown", status.ok() ? "answered OK"
                                                    : fmt::format("no answer ({}): the plug-in stopped serving at once",
                                                                  fakehost::StatusError(status).Text())});
  table.AddLine({"exit status", fakehost::DescribeExit(*exit)});
  table.AddLine({"socket file", fmt::format("{} {}", socket, socketGone ? "removed" : "STILL THERE")});
  table.AddLine(
      {"block list reads",
       fmt::format("{} GETs of the ConfigMap: one at each start-up of the two processes, then one per call", reads)});
  table.FitColumn(1, kWidth);
  heading("Shutdown through the controller (plugin.GRPCController/Shutdown)");
  fmt::print("{}", table.Render());
  if (exit->code != 0) return std::unexpected(Error::New(fmt::format("plug-in ended with {}", DescribeExit(*exit))));
  if (!socketGone) return std::unexpected(Error::New(fmt::format("socket file {} is still there", socket)));
  return {};
}

Result<> Demo::pluginLog() {
  // Only the first process's standard error is searched. The multiplexed process's output is only
  // saved by SaveLog.
  std::vector<json::Object> lines = jsonLines(plugin_->Stderr());
  std::vector<std::string> warnings;
  std::vector<std::string> summaries;
  for (const json::Object& line : lines) {
    const std::string message = textOf(line, "@message");
    // Only warnings about the block list are kept. Each one is prefixed with the block list
    // version field from the same JSON line.
    if (textOf(line, "@level") == "warn" && message.starts_with("Block list ")) {
      warnings.push_back(
          fmt::format("(block list resourceVersion {}) {}", textOf(line, policy::kBlockListVersionField), message));
    }
    if (message.starts_with("Plug-in summary: ")) summaries.push_back(message);
  }
  heading("What the plug-in wrote into the host's log about this run (server logger, JSON lines)");
  fmt::print("  Warnings about the block list, one per distinct content (the operator's edit made a second):\n");
  for (const std::string& w : warnings) printWrapped(w, "    ");
  fmt::print("  Summary, written when the host shut the plug-in down:\n");
  for (const std::string& s : summaries) printWrapped(s, "    ");
  // Exactly two warnings are expected, one for the sample list and one for the edited list, and
  // one summary from shutdown. Any other count is a mismatch.
  if (warnings.size() != 2 || summaries.size() != 1) {
    fmt::print("  EXPECTED: 2 warnings and 1 summary line\n");
    ++mismatches_;
  }
  return {};
}

void Demo::SaveLog() {
  if (plugin_ == nullptr) return;
  // Let a plug-in that is still running finish its lines; it is killed when
  // the process object goes away.
  std::string text = plugin_->Stderr();
  // The log file is truncated and rewritten on every run.
  std::ofstream out(options_.log, std::ios::binary | std::ios::trunc);
  out << text;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  fmt::print("\nThe plug-in's standard error ({} lines) is in {}\n", lines, options_.log);
  if (muxPlugin_ == nullptr) return;
  std::string muxText = muxPlugin_->Stderr();
  // The second process's log goes beside the first, with ".multiplexed" added to its name.
  std::string muxLog = options_.log + ".multiplexed";
  std::ofstream(muxLog, std::ios::binary | std::ios::trunc) << muxText;
  fmt::print("That of the multiplexed process with mutual TLS ({} lines) is in {}\n",
             std::count(muxText.begin(), muxText.end(), '\n'), muxLog);
}

const char kUsage[] = "usage: calvane-demo --plugin PATH [--log FILE]\n";

// Each flag needs a following value, and when a flag is repeated the last value wins. A flag given
// last without a value, or any other argument, is reported as unknown.
Result<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if ((arg == "--plugin" || arg == "--log") && i + 1 < argc) {
      (arg == "--plugin" ? o.plugin : o.log) = argv[++i];
    } else {
      return std::unexpected(Error::New(fmt::format("unknown argument {:?}", arg)));
    }
  }
  if (o.plugin.empty()) return std::unexpected(Error::New("--plugin is required"));
  // The default name carries the pid, so separate runs write separate logs.
  if (o.log.empty()) o.log = fmt::format("/tmp/calvane-demo-{}-plugin.log", ::getpid());
  std::error_code ignored;
  // The path is made absolute so the location SaveLog prints works from any directory. Any error
  // from this is ignored.
  o.log = std::filesystem::absolute(o.log, ignored).string();
  return o;
}

}  // namespace
}  // namespace calvane::demo

int main(int argc, char** argv) {
  using namespace calvane::demo;
  // Bad arguments print the error and the usage, then exit with 2.
  calvane::Result<Options> options = parseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\n{}", options.error().Text(), kUsage);
    return 2;
  }
  Demo demo(std::move(*options));
  calvane::Result<> result = demo.Run();
  // Everything the demo printed is flushed to stdout before SaveLog prints and before any failure
  // message goes to stderr.
  std::fflush(stdout);
  // SaveLog runs whether Run succeeded or failed, so the plug-in's log is kept for a failed run
  // too.
  demo.SaveLog();
  if (!result) {
    fmt::print(stderr, "\ndemo FAILED: {}\n", result.error().Text());
    return 1;
  }
  // Even with every step working, wrong decisions or counts still make the exit status 1.
  if (demo.Mismatches() > 0) {
    fmt::print(stderr, "\ndemo FAILED: {} results differ from the expected ones (marked EXPECTED above)\n",
               demo.Mismatches());
    return 1;
  }
  fmt::print("\nDemo finished: every step worked and every decision was the expected one.\n");
  return 0;
}
