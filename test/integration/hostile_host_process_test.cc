// A host that misbehaves: connections that say nothing, streams it never
// reads, calls naming plug-ins that do not exist, messages at the size limit,
// thousands of calls at once, connections until the process runs out of
// descriptors. The plug-in answers every other call throughout and never
// exits.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
#include "grpc/health/v1/health.grpc.pb.h"
#include "src/base/build_settings.h"
#include "src/json/json.h"
#include "test/integration/probe_host.h"
#include "test/tools/fake_apiserver/fake_apiserver.h"
#include "test/tools/unix_connect.h"

namespace calvane::integration {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

const std::string kItem =
    R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"web","namespace":"apps"}})";

std::string backupper() { return std::string(kHostDomain) + "/calvane-backupper"; }

// A connection to the plug-in's socket that has said nothing; -1 when the
// connection is refused.
int connectSilently(const std::string& address) { return calvane::testing::ConnectUnix(address, SOCK_NONBLOCK); }

// False once the process has ended, reaped or not.
bool alive(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!in || !std::getline(in, stat)) return false;
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The end of what the process wrote on standard error.
std::string lastWords(const fakehost::PluginProcess& p) {
  const std::string err = p.Stderr();
  return err.size() > 3000 ? err.substr(err.size() - 3000) : err;
}

class HostileHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* buildDir = std::getenv("CALVANE_BUILD_DIR");
    binary_ = std::string(buildDir ? buildDir : ".") + "/calvane-plugin";
    ASSERT_TRUE(std::filesystem::exists(binary_)) << binary_ << " is not built";
    auto api = testing::FakeApiServer::Start();
    ASSERT_TRUE(api) << api.error().Text();
    api_ = std::move(*api);
    api_->PutConfigMap("ormund", "ormund-calvane-plugin-blocked-resources-list",
                       {{"deployments.apps", "false"}, {"cronjobs.batch", "true"}});
    char pattern[] = "/tmp/hhXXXXXX";
    dir_ = ::mkdtemp(pattern);
    kubeconfig_ = api_->WriteKubeconfig(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The plug-in, started through `prefix` (a program that runs the rest of
  // its arguments) when that is given.
  std::unique_ptr<fakehost::PluginProcess> start(std::vector<std::string> prefix = {}) {
    fakehost::PluginOptions o;
    if (prefix.empty()) {
      o.binary = binary_;
    } else {
      o.binary = prefix.front();
      o.args.assign(prefix.begin() + 1, prefix.end());
      o.args.push_back(binary_);
    }
    o.env = {{"KUBECONFIG", kubeconfig_}, {"ORMUND_NAMESPACE", "ormund"}, {"HOME", dir_}};
    auto started = fakehost::PluginProcess::Start(o);
    EXPECT_TRUE(started) << started.error().Text();
    if (!started) return nullptr;
    Result<fakehost::Handshake> h = (*started)->WaitHandshake();
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return nullptr;
    return std::move(*started);
  }

  std::string binary_;
  std::string dir_;
  std::string kubeconfig_;
  std::unique_ptr<testing::FakeApiServer> api_;
};

grpc::Status execute(generated::BackupItemAction::Stub& stub, const std::string& plugin, const std::string& item,
                     generated::ExecuteResponse* response, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  generated::ExecuteRequest request;
  request.set_plugin(plugin);
  request.set_item(item);
  request.set_backup("{}");
  return stub.Execute(&context, request, response);
}

// One call that must succeed and give the item back as it came.
void expectServed(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = generated::BackupItemAction::NewStub(channel);
  generated::ExecuteResponse response;
  grpc::Status status = execute(*stub, backupper(), kItem, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.item(), kItem);
}

TEST_F(HostileHostTest, SilentConnectionsUnreadStreamsUnknownNamesAndLargeMessagesLeaveOtherCallsServed) {
  auto p = start();
  ASSERT_TRUE(p);
  const std::string address = p->handshake()->address;

  // Connections that never say a word.
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) silent.push_back(connectSilently(address));
  EXPECT_EQ(std::count(silent.begin(), silent.end(), -1), 0);

  // Streams whose answers the host never reads.
  auto watchChannel = p->Connect();
  auto health = grpc::health::v1::Health::NewStub(watchChannel);
  std::vector<std::unique_ptr<grpc::ClientContext>> watchContexts;
  std::vector<std::unique_ptr<grpc::ClientReader<HealthCheckResponse>>> watches;
  for (int i = 0; i < 32; ++i) {
    watchContexts.push_back(std::make_unique<grpc::ClientContext>());
    HealthCheckRequest request;
    request.set_service("plugin");
    watches.push_back(health->Watch(watchContexts.back().get(), request));
  }

  auto channel = p->Connect();
  expectServed(channel);

  // Thousands of calls naming plug-ins that do not exist, from a few threads.
  std::atomic<int> refused{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      auto stub = generated::BackupItemAction::NewStub(channel);
      for (int i = 0; i < 300; ++i) {
        const std::string name = fmt::format("{}/unknown-{}-{}", kHostDomain, t, i);
        generated::ExecuteResponse response;
        grpc::Status status = execute(*stub, name, kItem, &response);
        const bool right =
            status.error_code() == grpc::StatusCode::UNKNOWN &&
            status.error_message() ==
                fmt::format("BackupItemAction plugin: {} was not found or has an invalid name format", name);
        ++(right ? refused : wrong);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(refused.load(), 2400);
  EXPECT_EQ(wrong.load(), 0);
  expectServed(channel);

  // An item just under the 4 MiB limit comes back whole; one over it fails
  // that call alone.
  auto stub = generated::BackupItemAction::NewStub(channel);
  const std::string head = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"name":"big"},"data":{"k":")";
  const std::string tail = "\"}}";
  const std::size_t room = 4 * 1024 * 1024 - 1024;
  const std::string big = head + std::string(room - head.size() - tail.size(), 'b') + tail;
  generated::ExecuteResponse response;
  grpc::Status status = execute(*stub, backupper(), big, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.item(), big);
  const std::string tooBig = head + std::string(4 * 1024 * 1024, 'b') + tail;
  status = execute(*stub, backupper(), tooBig, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << status.error_message();
  expectServed(channel);

  for (int fd : silent) {
    if (fd >= 0) ::close(fd);
  }
  for (auto& c : watchContexts) c->TryCancel();
  for (auto& w : watches) (void)w->Finish();
  ShutDownCleanly(*p);
}

// `depth` arrays inside one another around a 1.
std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST_F(HostileHostTest, DeepOrHugeJsonInAnyFieldIsAnErrorOrTheRightAnswer) {
  auto p = start();
  ASSERT_TRUE(p);
  // As a host's stack takes them: trailers of up to 16 MiB.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_MAX_METADATA_SIZE, 16 << 20);
  auto channel = grpc::CreateCustomChannel("unix:" + p->handshake()->address, grpc::InsecureChannelCredentials(), args);
  auto backup = generated::BackupItemAction::NewStub(channel);
  auto restore = generated::RestoreItemAction::NewStub(channel);
  const std::string restorer = std::string(kHostDomain) + "/calvane-restorer";
  const std::string deep = nested(json::kMaxDepth - 8);
  const std::string tooDeep = nested(json::kMaxDepth + 1);
  std::string huge = "[";
  for (int i = 0; i < 1'000'000; ++i) huge += i == 0 ? "1" : ",1";
  huge += "]";
  const std::string vmPod =
      R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"vm","namespace":"apps",)"
      R"("annotations":{"tembro-system-vm-uuid":"u","keep":"k"}},"spec":{"containers":[{"name":"c",)"
      R"("image":"i"}],"x":)";
  struct Case {
    std::string name;
    bool restore;
    std::string item;
    std::string resource = "{}";  // the Backup or the Restore
  } cases[] = {
      {"deep spec of a blocked item, encoded anew", false,
       R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"c"},"spec":)" + deep + "}"},
      {"deep spec of an item sent back as it came", false,
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":)" + deep + "}"},
      {"too deep a spec", false,
       R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d"},"spec":)" + tooDeep + "}"},
      {"deep annotations of a blocked item", false,
       R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"c","annotations":)" + deep + "}}"},
      {"deep labels", false, R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"labels":)" + deep + "}}"},
      {"deep apiVersion and kind", false, R"({"apiVersion":)" + deep + R"(,"kind":)" + deep + "}"},
      {"deep Backup", false, kItem, R"({"kind":"Backup","spec":)" + deep + "}"},
      {"huge array in a blocked item", false,
       R"({"apiVersion":"batch/v1","kind":"CronJob","metadata":{"name":"c"},"spec":)" + huge + "}"},
      {"deep field of a pod rebuilt on restore", true, vmPod + deep + "}}"},
      {"huge field of a pod rebuilt on restore", true, vmPod + huge + "}}"},
      {"deep field of a claim on restore", true,
       R"({"apiVersion":"v1","kind":"PersistentVolumeClaim","metadata":{"name":"c"},"spec":{"x":)" + deep + "}}"},
      {"deep Restore", true, kItem, R"({"kind":"Restore","spec":)" + deep + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    grpc::Status status;
    std::string answer;
    if (c.restore) {
      generated::RestoreItemActionExecuteRequest request;
      request.set_plugin(restorer);
      request.set_item(c.item);
      request.set_itemfrombackup(c.item);
      request.set_restore(c.resource);
      generated::RestoreItemActionExecuteResponse response;
      status = restore->Execute(&context, request, &response);
      answer = response.item();
    } else {
      generated::ExecuteRequest request;
      request.set_plugin(backupper());
      request.set_item(c.item);
      request.set_backup(c.resource);
      generated::ExecuteResponse response;
      status = backup->Execute(&context, request, &response);
      answer = response.item();
    }
    // An error of the action's own, or an answer whose deep part survived.
    if (status.ok()) {
      EXPECT_TRUE(json::Parse(answer)) << answer.substr(0, 200);
      // Restore drops fields the typed forms lack.
      if (!c.restore && c.item.find(deep) != std::string::npos) {
        EXPECT_NE(answer.find(deep), std::string::npos);
      }
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN)
          << status.error_message().substr(0, 300) << " (" << status.error_message().size() << " bytes)";
    }
    ASSERT_TRUE(alive(p->Pid())) << lastWords(*p);
    expectServed(channel);
  }
  ShutDownCleanly(*p);
}

TEST_F(HostileHostTest, ThousandsOfCallsAtOnceAreAllAnswered) {
  auto p = start();
  ASSERT_TRUE(p);
  auto channel = p->Connect();
  auto stub = generated::BackupItemAction::NewStub(channel);
  constexpr int kCalls = 2000;
  struct Call {
    grpc::ClientContext context;
    generated::ExecuteRequest request;
    generated::ExecuteResponse response;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<generated::ExecuteResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  grpc::CompletionQueue queue;
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<Call>();
    c->context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(120));
    c->request.set_plugin(backupper());
    c->request.set_item(
        fmt::format(R"({{"apiVersion":"apps/v1","kind":"Deployment","metadata":{{"name":"w{}"}}}})", i));
    c->request.set_backup("{}");
    c->reader = stub->AsyncExecute(&c->context, c->request, &queue);
    c->reader->Finish(&c->response, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  int answered = 0;
  int right = 0;
  void* tag = nullptr;
  bool ok = false;
  while (answered < kCalls && queue.Next(&tag, &ok)) {
    ++answered;
    auto* c = static_cast<Call*>(tag);
    if (c->status.ok() && c->response.item() == c->request.item()) {
      ++right;
    } else if (right + 5 > answered) {
      ADD_FAILURE() << c->status.error_message();
    }
  }
  EXPECT_EQ(answered, kCalls);
  EXPECT_EQ(right, kCalls);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  expectServed(channel);
  ShutDownCleanly(*p);
}

TEST_F(HostileHostTest, OutOfDescriptorsRefusesConnectionsThenRecovers) {
  // Few descriptors, so that the host's connections use them up.
#ifdef CALVANE_UBSAN
  // The undefined-behaviour checker reads an object's type through a pipe
  // of its own; with no descriptor left it cannot make one, takes every
  // object it checks for one of the wrong type and ends the process. The
  // build without sanitizers runs this case.
  GTEST_SKIP() << "the undefined-behaviour checker cannot run without descriptors";
#endif
  auto p = start({"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_TRUE(p);
  const std::string address = p->handshake()->address;
  auto channel = p->Connect();
  expectServed(channel);

  std::vector<int> held;
  for (int i = 0; i < 400; ++i) {
    int fd = connectSilently(address);
    if (fd >= 0) held.push_back(fd);
  }
  // Some were taken in before the descriptors ran out.
  EXPECT_GT(held.size(), 0u);
  // A new connection is not served while they last...
  {
    auto starved = p->Connect();
    auto stub = generated::BackupItemAction::NewStub(starved);
    generated::ExecuteResponse response;
    grpc::Status status = execute(*stub, backupper(), kItem, &response, std::chrono::seconds(2));
    EXPECT_FALSE(status.ok());
  }
  ASSERT_TRUE(alive(p->Pid())) << lastWords(*p);
  // The process did run out: nearly every descriptor it may have is open.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", p->Pid()))) {
    ++open;
  }
  EXPECT_GE(open, 60u);

  // ... and is once they close.
  for (int fd : held) ::close(fd);
  auto fresh = p->Connect();
  ASSERT_TRUE(fresh->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(20)));
  expectServed(fresh);
  ShutDownCleanly(*p);
}

}  // namespace
}  // namespace calvane::integration
