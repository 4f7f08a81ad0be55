// Credentials never leave the process: a whole backup and restore under each
// kind of credential a kubeconfig can hold, with answers of the API server
// and of the exec plug-in that fail, and every byte the process gives back
// searched for every secret.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "BackupItemAction.grpc.pb.h"
#include "RestoreItemAction.grpc.pb.h"
#include "plugin/grpc_stdio.grpc.pb.h"
#include "src/base/base64.h"
#include "src/base/build_settings.h"
#include "src/transport/tls/certificate.h"
#include "test/integration/probe_host.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"

namespace calvane::integration {
namespace {

const char* const kBlockListPath = "/api/v1/namespaces/ormund/configmaps/ormund-calvane-plugin-blocked-resources-list";
const char* const kToken = "tok-7d1e0c5a93f24b6e8a1f";
const char* const kUser = "soak-admin";
const char* const kPassword = "pw-0b9c44e1d7a26f35";
const char* const kExecToken = "exec-5e2f8a71c09d3b46";
// The text a broken client key holds in place of a key.
const char* const kBrokenKeyText = "brokenkey-61f0a9d2c7e4b835";

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

// Every form in which a secret could show: as is, and as the basic
// authentication header and the key's PEM lines encode them.
std::vector<std::string> secretForms(const std::string& keyPem) {
  std::vector<std::string> forms = {kToken,
                                    kPassword,
                                    kExecToken,
                                    kBrokenKeyText,
                                    Base64Encode(std::string(kUser) + ":" + kPassword),
                                    Base64Encode(keyPem),
                                    Base64Encode(kBrokenKeyText)};
  std::size_t at = 0;
  while (at < keyPem.size()) {
    std::size_t end = keyPem.find('\n', at);
    if (end == std::string::npos) end = keyPem.size();
    std::string line = keyPem.substr(at, end - at);
    if (!line.empty() && !line.starts_with("-----")) forms.push_back(line);
    at = end + 1;
  }
  return forms;
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* buildDir = std::getenv("CALVANE_BUILD_DIR");
    binary_ = std::string(buildDir ? buildDir : ".") + "/calvane-plugin";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_ << " is not built";
    testing::FakeApiServer::Options options;
    options.token = kToken;
    options.basicAuth = std::make_pair(std::string(kUser), std::string(kPassword));
    auto api = testing::FakeApiServer::Start(options);
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    api_->PutConfigMap("ormund", "ormund-calvane-plugin-blocked-resources-list",
                       {{"deployments.apps", "true"}, {"cronjobs.batch", "false"}});
    char pattern[] = "/tmp/secXXXXXX";
    dir_ = ::mkdtemp(pattern);
    Result<transport::tls::CertificatePem> client = transport::tls::NewSelfSignedCertificate();
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    // The exec plug-in answers as the file "mode" says.
    writeFile(dir_ + "/mode", "ok");
    writeFile(dir_ + "/exec.sh",
              fmt::format(R"(#!/bin/sh
mode=$(cat "{0}/mode")
v=client.authentication.k8s.io/v1
case "$mode" in
ok) printf '{{"apiVersion":"%s","kind":"ExecCredential","status":{{"token":"{1}"}}}}' $v ;;
fail) echo "credential helper is down" >&2; exit 3 ;;
cut) printf '{{"apiVersion":"%s","kind":"ExecCredential","status":{{"token":"{1}' $v ;;
version) printf '{{"apiVersion":"v9","kind":"ExecCredential","status":{{"token":"{1}"}}}}' ;;
break) printf '{{"apiVersion":"%s","kind":"ExecCredential","status":{{"token":"{1}\\n{1}"}}}}' $v ;;
esac
)",
                          dir_, kExecToken),
              0700);
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A kubeconfig with every kind of credential, `context` the current one.
  std::string writeKubeconfig(const std::string& context) {
    const std::string ca = Base64Encode(api_->CAPem());
    const std::string path = dir_ + "/kubeconfig-" + context;
    writeFile(path, fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- name: c
  cluster:
    server: {0}
    certificate-authority-data: {1}
users:
- name: token-and-key
  user:
    token: {2}
    client-certificate-data: {3}
    client-key-data: {4}
- name: basic
  user:
    username: {5}
    password: {6}
- name: exec
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: {7}/exec.sh
      interactiveMode: Never
- name: broken-key
  user:
    token: {2}
    client-certificate-data: {3}
    client-key-data: {8}
contexts:
- name: token-and-key
  context: {{cluster: c, user: token-and-key}}
- name: basic
  context: {{cluster: c, user: basic}}
- name: exec
  context: {{cluster: c, user: exec}}
- name: broken-key
  context: {{cluster: c, user: broken-key}}
current-context: {9}
)",
                                api_->URL(), ca, kToken, Base64Encode(client_.certificate),
                                Base64Encode(client_.privateKey), kUser, kPassword, dir_,
                                Base64Encode(std::string("-----BEGIN EC PRIVATE KEY-----\n") + kBrokenKeyText +
                                             "\n-----END EC PRIVATE KEY-----\n"),
                                context));
    return path;
  }

  std::string binary_;
  std::string dir_;
  transport::tls::CertificatePem client_;
  std::unique_ptr<testing::FakeApiServer> api_;
};

// What the process said, wherever it said it.
struct Captured {
  std::string bytes;  // everything, run together with separators
  int successes = 0;
  int failures = 0;

  void Add(const grpc::Status& status) {
    if (status.ok()) {
      ++successes;
      return;
    }
    ++failures;
    bytes += "\n" + status.error_message() + "\n" + status.error_details();
  }
};

std::string item(const std::string& apiVersion, const std::string& kind, int n) {
  return fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{{"name":"item-{}","namespace":"apps"}}}})",
                     apiVersion, kind, n);
}

// A backup and a restore of a few items, some of them meeting a fault.
void backupAndRestore(fakehost::PluginProcess& p, testing::FakeApiServer& api, Captured& got,
                      const std::function<void(int)>& beforeRound) {
  auto channel = p.Connect();
  auto backup = generated::BackupItemAction::NewStub(channel);
  auto restore = generated::RestoreItemAction::NewStub(channel);
  const std::string backupper = std::string(kHostDomain) + "/calvane-backupper";
  const std::string restorer = std::string(kHostDomain) + "/calvane-restorer";
  const testing::Fault faults[] = {
      {},
      {.status = 401, .reason = "Unauthorized"},
      {.status = 403, .reason = "Forbidden"},
      {.status = 500, .reason = "InternalError"},
      {.dropConnection = true},
  };
  int round = 0;
  for (const testing::Fault& fault : faults) {
    beforeRound(round++);
    if (fault.status != 0 || fault.dropConnection) api.InjectFault(kBlockListPath, fault, 2);
    {
      grpc::ClientContext context;
      generated::BackupItemActionAppliesToRequest request;
      request.set_plugin(backupper);
      generated::BackupItemActionAppliesToResponse response;
      got.Add(backup->AppliesTo(&context, request, &response));
    }
    for (const std::string& it : {item("apps/v1", "Deployment", round), item("batch/v1", "CronJob", round),
                                  item("example.tembro.io/v1", "Gadget", round)}) {
      grpc::ClientContext context;
      generated::ExecuteRequest request;
      request.set_plugin(backupper);
      request.set_item(it);
      request.set_backup(R"({"kind":"Backup"})");
      generated::ExecuteResponse response;
      got.Add(backup->Execute(&context, request, &response));
    }
    {
      grpc::ClientContext context;
      generated::RestoreItemActionAppliesToRequest request;
      request.set_plugin(restorer);
      generated::RestoreItemActionAppliesToResponse response;
      got.Add(restore->AppliesTo(&context, request, &response));
    }
    for (const std::string& it : {item("v1", "ConfigMap", round), item("apps/v1", "Deployment", round)}) {
      grpc::ClientContext context;
      generated::RestoreItemActionExecuteRequest request;
      request.set_plugin(restorer);
      request.set_item(it);
      request.set_itemfrombackup(it);
      request.set_restore(R"({"kind":"Restore"})");
      generated::RestoreItemActionExecuteResponse response;
      got.Add(restore->Execute(&context, request, &response));
    }
  }
}

TEST_F(SecretsTest, NoCredentialReachesAnyOutputWhateverFails) {
  const std::vector<std::string> secrets = secretForms(client_.privateKey);
  struct Case {
    std::string context;
    std::vector<std::string> execModes;  // per round, for the exec plug-in
    bool works;                          // its credential gets through
    std::string serverToken;             // the bearer token the server takes
  };
  const Case cases[] = {
      {"token-and-key", {}, true, kToken},
      {"basic", {}, true, kToken},
      {"exec", {"ok", "fail", "cut", "version", "break"}, true, kExecToken},
      {"broken-key", {}, false, kToken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context);
    writeFile(dir_ + "/mode", "ok");
    api_->SetToken(c.serverToken);
    const std::string kubeconfig = writeKubeconfig(c.context);
    fakehost::PluginOptions o;
    o.binary = binary_;
    o.env = {{"KUBECONFIG", kubeconfig}, {"ORMUND_NAMESPACE", "ormund"}, {"HOME", dir_}};
    auto started = fakehost::PluginProcess::Start(o);
    ASSERT_TRUE(started) << started.error().Text();
    fakehost::PluginProcess& p = **started;
    Captured got;
    Result<fakehost::Handshake> h = p.WaitHandshake();
    if (!h) {
      // A credential that cannot be used ends the start: its output still
      // must not show it.
      ASSERT_FALSE(c.works) << h.error().Text();
      Result<fakehost::ExitStatus> exit = p.WaitExit();
      ASSERT_TRUE(exit) << exit.error().Text();
      EXPECT_EQ(exit->code, 1);
    } else {
      // The host reads the captured output for as long as the process runs.
      auto stdioChannel = p.Connect();
      grpc::ClientContext stdioContext;
      std::string stdio;
      std::thread reader([&] {
        auto stream = plugin::GRPCStdio::NewStub(stdioChannel)->StreamStdio(&stdioContext, google::protobuf::Empty());
        plugin::StdioData data;
        while (stream->Read(&data)) stdio += data.data();
        (void)stream->Finish();
      });
      backupAndRestore(p, *api_, got, [&](int round) {
        if (round < static_cast<int>(c.execModes.size())) writeFile(dir_ + "/mode", c.execModes[round]);
      });
      ShutDownCleanly(p);
      stdioContext.TryCancel();
      reader.join();
      got.bytes += "\n" + stdio;
      if (c.works) {
        EXPECT_GT(got.successes, 0) << "the credential never got through:" << got.bytes;
      }
      EXPECT_GT(got.failures, 0);
    }
    got.bytes += "\n" + p.Stdout() + "\n" + p.Stderr();
    for (const std::string& secret : secrets) {
      const std::size_t at = got.bytes.find(secret);
      EXPECT_EQ(at, std::string::npos) << "\"" << secret << "\" shows in: "
                                       << got.bytes.substr(at == std::string::npos ? 0 : (at < 200 ? 0 : at - 200),
                                                           400);
    }
  }
}

}  // namespace
}  // namespace calvane::integration
