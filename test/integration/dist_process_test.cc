// The self-contained executable (dist/) where a host runs it: inside a root
// file system that holds nothing but the C library, started there by the
// stand-in host, backing up and restoring items against the stand-in API
// server. And the image that installs it: its entrypoint copies the
// executable into a target folder, from where it serves the same way.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/base64.h"
#include "src/base/build_settings.h"
#include "src/json/json.h"
#include "src/kube/run_command.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/fake_host/plugin_process.h"
#include "test/tools/fake_host/reflection_client.h"

extern char** environ;

namespace calvane::integration {
namespace {

namespace fs = std::filesystem;

constexpr char kNamespace[] = "ormund";
constexpr char kBlockListName[] = "ormund-calvane-plugin-blocked-resources-list";
constexpr char kImageTag[] = "latest";

std::string distProgram() { return CALVANE_DIST_DIR "/calvane-plugin"; }
std::string distImage() { return CALVANE_DIST_DIR "/calvane-plugin-image.tar"; }

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `script` with /bin/sh; what it printed on either output, or an error
// holding that when it fails.
Result<std::string> runShell(const std::string& script) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  Result<kube::CommandResult> ran =
      kube::RunCommand("/bin/sh", {"sh", "-c", "exec 2>&1; " + script}, env, std::chrono::seconds(120), 1 << 20);
  if (!ran) return std::unexpected(ran.error());
  if (ran->signal != 0 || ran->exitCode != 0) {
    return std::unexpected(Error::New(
        fmt::format("{}\nfailed (exit {}, signal {}):\n{}", script, ran->exitCode, ran->signal, ran->output)));
  }
  return ran->output;
}

// Copies every file of the machine's C library package into `root`, as
// packaged: folders that are symbolic links here (/lib64 on a merged /usr)
// become folders, links to files stay links.
Result<> copyCLibrary(const std::string& root) {
  Result<std::string> listed = runShell("dpkg-query -L libc6");
  if (!listed) return std::unexpected(listed.error());
  std::istringstream lines(*listed);
  int files = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("/")) continue;  // "diverted by ..." notes
    fs::path from(line);
    fs::path to = fs::path(root) / fs::path(line).relative_path();
    std::error_code e;
    if (fs::is_directory(from, e)) {
      fs::create_directories(to, e);
      if (e) return std::unexpected(Error::New(fmt::format("mkdir {}: {}", to.string(), e.message())));
      continue;
    }
    if (!fs::exists(fs::symlink_status(from, e))) continue;
    fs::create_directories(to.parent_path(), e);
    if (fs::is_symlink(fs::symlink_status(from, e))) {
      fs::copy_symlink(from, to, e);
    } else {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, e);
      ++files;
    }
    if (e) return std::unexpected(Error::New(fmt::format("copy {}: {}", line, e.message())));
  }
  if (files == 0) return std::unexpected(Error::New("dpkg-query -L libc6 listed no files"));
  return {};
}

std::string mkdtempOrEmpty(const char* prefix) {
  std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

// One item, and what each action must make of it.
struct ItemCase {
  std::string label;
  std::string json;
  bool backupSkip;                                   // the skip annotation added
  bool restoreSkip;                                  // the skip flag set
  std::vector<std::string> restoreDropsAnnotations;  // gone from the restored item
};

// The block list is absent when the plug-in starts, so it seeds the default
// set, which blocks the platform's virtual machines.
std::vector<ItemCase> itemCases() {
  return {
      {"blocked VirtualMachine",
       R"({"apiVersion":"vmservice.tembro.io/v1alpha1","kind":"VirtualMachine",)"
       R"("metadata":{"name":"web-vm-1","namespace":"shop"},"spec":{"className":"small"}})",
       true,
       true,
       {}},
      {"plain Deployment",
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"shop",)"
       R"("annotations":{"team":"a"}},"spec":{"replicas":3}})",
       false,
       false,
       {}},
      {"claim with volume-health annotations",
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"data","namespace":"shop",)"
       R"("annotations":{"volumehealth.storage.kubernetes.io/health":"accessible",)"
       R"("volumehealth.storage.kubernetes.io/health-timestamp":"Tue May 14 09:30:00 UTC 2024",)"
       R"("pv.kubernetes.io/bind-completed":"yes"}},"spec":{"volumeName":"pv-1"}})",
       false,
       false,
       {"volumehealth.storage.kubernetes.io/health", "volumehealth.storage.kubernetes.io/health-timestamp"}},
  };
}

// The annotations of the item that a response carries in its field "item".
Result<json::Object> returnedAnnotations(const std::string& responseJson) {
  Result<json::Value> response = json::Parse(responseJson);
  if (!response || !response->IsObject()) return std::unexpected(Error::New("response is not an object"));
  const json::Value* item = response->AsObject().Find("item");
  if (item == nullptr || !item->IsString()) return std::unexpected(Error::New("response has no item"));
  std::optional<std::string> bytes = Base64Decode(item->AsString());
  if (!bytes) return std::unexpected(Error::New("item is not base64"));
  Result<json::Value> parsed = json::Parse(*bytes);
  if (!parsed || !parsed->IsObject()) return std::unexpected(Error::New("item is not a JSON object: " + *bytes));
  const json::Value* metadata = parsed->AsObject().Find("metadata");
  const json::Value* annotations =
      metadata != nullptr && metadata->IsObject() ? metadata->AsObject().Find("annotations") : nullptr;
  if (annotations == nullptr || !annotations->IsObject()) return json::Object();
  return annotations->AsObject();
}

class CLibraryRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = testing::FakeApiServer::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    root_ = mkdtempOrEmpty("cr");
    sockets_ = mkdtempOrEmpty("cs");
    scratch_ = mkdtempOrEmpty("cx");
    ASSERT_FALSE(root_.empty() || sockets_.empty() || scratch_.empty());
    Result<> copied = copyCLibrary(root_);
    ASSERT_TRUE(copied) << copied.error().Text();

    // The API server's CA and a kubeconfig naming it by its path inside.
    fs::create_directories(root_ + "/etc/calvane");
    std::ofstream(root_ + "/etc/calvane/ca.crt") << api_->CAPem();
    std::ofstream(root_ + "/etc/calvane/kubeconfig") << fmt::format(
        "apiVersion: v1\nkind: Config\n"
        "clusters:\n- name: c\n  cluster:\n    server: {}\n    certificate-authority: /etc/calvane/ca.crt\n"
        "users:\n- name: u\n  user:\n    token: {}\n"
        "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
        "current-context: x\n",
        api_->URL(), api_->Token());
  }

  void TearDown() override {
    // Mounts were made in the child's own namespace and went with it.
    std::error_code e;
    for (const std::string& dir : {root_, sockets_, scratch_}) {
      if (!dir.empty()) fs::remove_all(dir, e);
    }
  }

  // Puts `program` into the root as /calvane-plugin, starts it there, backs
  // up and restores every item of itemCases() through it, and shuts it down.
  void backUpAndRestoreInRoot(const std::string& program) {
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: make dist builds it";
    fs::copy_file(program, root_ + "/calvane-plugin", fs::copy_options::overwrite_existing);

    // The socket folder appears at the same path inside the root, so that the
    // path in the handshake line means the same socket on both sides.
    fs::create_directories(root_ + sockets_);
    fakehost::PluginOptions o;
    o.binary = "/usr/bin/unshare";
    o.args = {"--mount", "--propagation",
              "private", "/bin/sh",
              "-c",      R"(mount --bind "$1" "$2$1" && exec chroot "$2" /calvane-plugin)",
              "sh",      sockets_,
              root_};
    o.socketDir = sockets_;
    o.env = {{"KUBECONFIG", "/etc/calvane/kubeconfig"}, {"ORMUND_NAMESPACE", kNamespace}, {"HOME", "/"}};
    Result<std::unique_ptr<fakehost::PluginProcess>> started = fakehost::PluginProcess::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    std::unique_ptr<fakehost::PluginProcess> plugin = std::move(*started);
    Result<fakehost::Handshake> handshake = plugin->WaitHandshake();
    ASSERT_TRUE(handshake) << handshake.error().Text();
    fakehost::ReflectionClient client(plugin->Connect());

    // The block list was seeded from inside the root.
    EXPECT_TRUE(api_->ConfigMapData(kNamespace, kBlockListName)) << plugin->Stderr();

    const std::string backupper = std::string(kHostDomain) + "/calvane-backupper";
    const std::string restorer = std::string(kHostDomain) + "/calvane-restorer";
    const std::string skip = std::string(kHostDomain) + "/skip-from-backup";
    for (const ItemCase& c : itemCases()) {
      SCOPED_TRACE(c.label);
      std::string item = Base64Encode(c.json);
      Result<std::string> backedUp = client.CallJSON(
          "generated.BackupItemAction/Execute",
          fmt::format(R"({{"plugin":"{}","item":"{}","backup":"{}"}})", backupper, item, Base64Encode("{}")));
      ASSERT_TRUE(backedUp) << backedUp.error().Text() << plugin->Stderr();
      Result<json::Object> annotations = returnedAnnotations(*backedUp);
      ASSERT_TRUE(annotations) << annotations.error().Text() << "\n" << *backedUp;
      EXPECT_EQ(annotations->Find(skip) != nullptr, c.backupSkip) << *backedUp;

      Result<std::string> restored =
          client.CallJSON("generated.RestoreItemAction/Execute",
                          fmt::format(R"({{"plugin":"{}","item":"{}","itemFromBackup":"{}","restore":"{}"}})", restorer,
                                      item, item, Base64Encode("{}")));
      ASSERT_TRUE(restored) << restored.error().Text() << plugin->Stderr();
      EXPECT_EQ(restored->find(R"("skipRestore":true)") != std::string::npos, c.restoreSkip) << *restored;
      if (c.restoreSkip) continue;
      Result<json::Object> after = returnedAnnotations(*restored);
      ASSERT_TRUE(after) << after.error().Text() << "\n" << *restored;
      Result<json::Value> sent = json::Parse(c.json);
      ASSERT_TRUE(sent);
      const json::Value* sentAnnotations = sent->AsObject().Find("metadata")->AsObject().Find("annotations");
      ASSERT_NE(sentAnnotations, nullptr);
      for (const auto& [name, value] : sentAnnotations->AsObject()) {
        bool dropped = std::find(c.restoreDropsAnnotations.begin(), c.restoreDropsAnnotations.end(), name) !=
                       c.restoreDropsAnnotations.end();
        EXPECT_EQ(after->Find(name) == nullptr, dropped) << name << " in " << *restored;
      }
    }
    grpc::Status status = plugin->Shutdown();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    Result<fakehost::ExitStatus> exit = plugin->WaitExit();
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(*exit, (fakehost::ExitStatus{0, std::nullopt})) << fakehost::DescribeExit(*exit) << plugin->Stderr();
  }

  std::unique_ptr<testing::FakeApiServer> api_;
  std::string root_;     // the root file system the plug-in runs in
  std::string sockets_;  // the plug-in's socket folder, outside and inside
  std::string scratch_;  // anything else
};

TEST_F(CLibraryRootTest, TheExecutableBacksUpAndRestoresWithNothingButTheCLibrary) {
  backUpAndRestoreInRoot(distProgram());
}

// As a host installs it: the image unpacked, its entrypoint run in its own
// root with an empty folder mounted at /target, and the executable it left
// there run as above.
TEST_F(CLibraryRootTest, TheImageEntrypointInstallsTheExecutable) {
  ASSERT_TRUE(fs::exists(distImage())) << distImage() << " is missing: make image builds it";
  const std::string layout = scratch_ + "/layout";
  const std::string bundle = scratch_ + "/bundle";
  const std::string target = scratch_ + "/target";
  fs::create_directories(layout);
  fs::create_directories(target);
  Result<std::string> unpacked =
      runShell(fmt::format("tar -xf {} -C {} && umoci unpack --image {} {}", shellQuoted(distImage()),
                           shellQuoted(layout), shellQuoted(layout + ":" + kImageTag), shellQuoted(bundle)));
  ASSERT_TRUE(unpacked) << unpacked.error().Text();

  // The command the runtime would start, from the bundle's configuration.
  std::ifstream configFile(bundle + "/config.json");
  std::stringstream configText;
  configText << configFile.rdbuf();
  Result<json::Value> config = json::Parse(configText.str());
  ASSERT_TRUE(config && config->IsObject()) << configText.str();
  const json::Value* process = config->AsObject().Find("process");
  ASSERT_TRUE(process != nullptr && process->IsObject());
  const json::Value* args = process->AsObject().Find("args");
  ASSERT_TRUE(args != nullptr && args->IsArray() && !args->AsArray().empty()) << configText.str();
  std::string command;
  for (const json::Value& arg : args->AsArray()) command += " " + shellQuoted(arg.AsString());

  const std::string rootfs = bundle + "/rootfs";
  Result<std::string> installed = runShell(
      fmt::format("unshare --mount --propagation private /bin/sh -c {} sh {} {}",
                  shellQuoted(R"(mkdir -p "$1/target" && mount --bind "$2" "$1/target" && exec chroot "$1")" + command),
                  shellQuoted(rootfs), shellQuoted(target)));
  ASSERT_TRUE(installed) << installed.error().Text();

  const std::string copied = target + "/calvane-plugin";
  ASSERT_TRUE(fs::exists(copied)) << "the entrypoint left no executable in the target folder";
  EXPECT_NE(fs::status(copied).permissions() & fs::perms::owner_exec, fs::perms::none);
  Result<std::string> same = runShell("cmp " + shellQuoted(copied) + " " + shellQuoted(distProgram()));
  EXPECT_TRUE(same) << same.error().Text();
  backUpAndRestoreInRoot(copied);
}

}  // namespace
}  // namespace calvane::integration
