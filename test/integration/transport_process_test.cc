// The transport seen from the host: handshake, socket, services, signals and
// shutdown of a real process.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "src/transport/cookie.h"
#include "test/integration/probe_host.h"
#include "test/tools/fake_host/reflection_client.h"

namespace calvane::integration {
namespace {

using fakehost::ExitStatus;
using fakehost::PluginProcess;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Health Check for one service name; the answer goes to response when given and is dropped
// otherwise, and the 20-second deadline bounds a call that cannot connect.
grpc::Status check(const std::shared_ptr<grpc::Channel>& channel, const std::string& service,
                   HealthCheckResponse* response = nullptr) {
  HealthCheckResponse ignored;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  HealthCheckRequest request;
  request.set_service(service);
  return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, response ? response : &ignored);
}

// Used to prove that no socket file was left behind in the directory.
bool isEmptyDir(const std::string& dir) { return std::filesystem::is_empty(dir); }

TEST(TransportProcessTest, RefusesWithoutTheHostsCookie) {
  // Cookie unset, the right value with a trailing line feed, and empty: each must be refused.
  for (std::optional<std::string> cookie :
       {std::optional<std::string>(), std::optional<std::string>(std::string(kHostCookie) + "\n"),
        std::optional<std::string>("")}) {
    fakehost::PluginOptions o = ProbeOptions();
    o.cookie = cookie;
    auto p = PluginProcess::Start(o);
    ASSERT_TRUE(p);
    Result<ExitStatus> exit = (*p)->WaitExit();
    ASSERT_TRUE(exit) << exit.error().Text();
    EXPECT_EQ(*exit, (ExitStatus{1, std::nullopt}));
    EXPECT_EQ((*p)->Stderr(), transport::kRefusalText);
    // Pins the refusal text at 168 bytes, so a change to kRefusalText itself also fails here.
    EXPECT_EQ((*p)->Stderr().size(), 168u);
    EXPECT_EQ((*p)->Stdout(), "");
    // A refused process never creates its socket.
    EXPECT_TRUE(isEmptyDir((*p)->SocketDir()));
  }
}

TEST(TransportProcessTest, HandshakeLineForEveryVersionListAndMultiplexValue) {
  struct Case {
    std::optional<std::string> versions;
    std::optional<std::string> multiplex;
    std::string stderrPrefix;  // what comes before the first record
    // Whether the handshake line ends with a seventh field.
    bool seventh;
  } cases[] = {
      {std::nullopt, std::nullopt, "", false},
      {"1", std::nullopt, "", false},
      {"3", std::nullopt, "", false},
      {"3,2", std::nullopt, "", false},
      {"2, 3", std::nullopt, "server sent invalid plugin version \" 3\"", false},
      {"2", "false", "", true},
      {"2", "1", "", true},
  };
  // A list with a space in it, as in "2, 3", is reported on stderr before the first record, and
  // the process still serves version 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.versions.value_or("<unset>") + " / " + c.multiplex.value_or("<unset>"));
    fakehost::PluginOptions o = ProbeOptions();
    o.protocolVersions = c.versions;
    o.multiplex = c.multiplex;
    auto p = StartServing(o);
    ASSERT_TRUE(p);
    const fakehost::Handshake& h = *p->handshake();
    // Version 2 is announced for every case, even for the lists "1" and "3".
    EXPECT_EQ(h.appVersion, 2);
    EXPECT_EQ(h.serverCert, "");
    EXPECT_EQ(h.multiplex.has_value(), c.seventh);
    if (c.seventh) {
      EXPECT_EQ(*h.multiplex, "true");
    }
    // Without TLS the sixth field is empty, so a multiplexed line ends in "||true".
    std::string want = "1|2|unix|" + h.address + "|grpc|" + (c.seventh ? "|true" : "") + "\n";
    EXPECT_EQ(p->Stdout(), want);
    EXPECT_TRUE(std::filesystem::path(h.address).parent_path() == p->SocketDir());
    // The socket is named plugin followed by 1 to 10 digits.
    EXPECT_TRUE(
        std::regex_match(std::filesystem::path(h.address).filename().string(), std::regex(R"(plugin\d{1,10})")));
    // The report has no line feed: the first record continues its line.
    ASSERT_TRUE(p->WaitStderr("\"plugin address\""));
    std::string err = p->Stderr();
    // 11 is the length of the opening {"@level":" that every record starts with.
    EXPECT_EQ(err.substr(0, c.stderrPrefix.size() + 11), c.stderrPrefix + R"({"@level":")") << err;
    // "false" keeps plain connections; "1" serves streams of one session,
    // which the stand-in host uses as the host does when it is announced.
    EXPECT_EQ(p->Multiplexed(), c.multiplex == "1");
    EXPECT_TRUE(check(p->Connect(), "plugin").ok());
    ShutDownCleanly(*p);
  }
}

TEST(TransportProcessTest, MissingSocketDirectoryEndsWithoutHandshake) {
  fakehost::PluginOptions o = ProbeOptions();
  // The pid keeps the missing directory name unique between runs.
  o.socketDir = "/tmp/no-such-dir-" + std::to_string(::getpid());
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p);
  Result<ExitStatus> exit = (*p)->WaitExit();
  ASSERT_TRUE(exit);
  // A missing directory ends the process with code 0 and no handshake line.
  EXPECT_EQ(*exit, (ExitStatus{0, std::nullopt}));
  EXPECT_EQ((*p)->Stdout(), "");
  std::vector<std::string> records = Records((*p)->Stderr(), "plugin init error");
  ASSERT_EQ(records.size(), 1u) << (*p)->Stderr();
  EXPECT_TRUE(std::regex_match(
      records[0], std::regex(R"re(\{"@level":"error","@message":"plugin init error",)re" + kTimestamp +
                             R"re(,"error":"open /tmp/no-such-dir-\d+/plugin\d+: no such file or directory"\}\n)re")))
      << records[0];
}

TEST(TransportProcessTest, FailedRegistrationClosesTheSocket) {
  fakehost::PluginOptions o = ProbeOptions();
  o.env.emplace_back("PROBE_FAIL_REGISTRATION", "1");
  // The probe's registration fails when PROBE_FAIL_REGISTRATION is set, so the process must end
  // before it serves.
  auto p = PluginProcess::Start(o);
  ASSERT_TRUE(p);
  Result<ExitStatus> exit = (*p)->WaitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ExitStatus{0, std::nullopt}));
  EXPECT_EQ((*p)->Stdout(), "");
  std::vector<std::string> records = Records((*p)->Stderr(), "protocol init");
  ASSERT_EQ(records.size(), 1u) << (*p)->Stderr();
  EXPECT_NE(records[0].find(R"("error":"probe registration refused")"), std::string::npos) << records[0];
  // The socket, once made, is removed again when registration fails.
  EXPECT_TRUE(isEmptyDir((*p)->SocketDir()));
}

TEST(TransportProcessTest, NumericGroupOwnsTheSocketWithModeRwRw) {
  fakehost::PluginOptions o = ProbeOptions();
  o.socketGroup = "4242";
  auto p = StartServing(o);
  ASSERT_TRUE(p);
  struct stat st {};
  ASSERT_EQ(::stat(p->handshake()->address.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_gid, 4242u);
  // The mask keeps the permission bits together with setuid, setgid and sticky, and drops the file
  // type, so only rw for owner and group may remain.
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  // The group changes, the owner stays the user running the test.
  EXPECT_EQ(st.st_uid, ::getuid());
  ShutDownCleanly(*p);
}

TEST(TransportProcessTest, ServesHealthReflectionAndSurvivesOversizedMessages) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  auto channel = p->Connect();

  HealthCheckResponse response;
  // Both the empty name and "plugin" report SERVING.
  for (std::string name : {"", "plugin"}) {
    ASSERT_TRUE(check(channel, name, &response).ok()) << name;
    EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);
  }
  grpc::Status unknown = check(channel, "BackupItemAction");
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(unknown.error_message(), "unknown service");

  // One byte over 4 MiB in the request fails that call only.
  grpc::Status big = check(channel, std::string(4 * 1024 * 1024, 'x'));
  // Only that call fails: the next check succeeds and the channel stays READY.
  EXPECT_EQ(big.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << big.error_message();
  EXPECT_TRUE(check(channel, "plugin").ok());
  // false asks for the state without starting a new connection attempt.
  EXPECT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);

  fakehost::ReflectionClient client(channel);
  // Compared as sets, so order and repeats in the listing do not matter.
  const std::set<std::string> want = {"grpc.health.v1.Health",
                                      "grpc.reflection.v1.ServerReflection",
                                      "grpc.reflection.v1alpha.ServerReflection",
                                      "plugin.GRPCBroker",
                                      "plugin.GRPCController",
                                      "plugin.GRPCStdio",
                                      "probe.Probe"};
  // Both reflection versions must list the same services.
  for (bool alpha : {false, true}) {
    Result<std::vector<std::string>> listed = client.ListServices(alpha);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(std::set<std::string>(listed->begin(), listed->end()), want);
  }
  // Every file named by the answers, and every file they import, comes back.
  std::set<std::string> fetched;
  // A worklist: files are taken from the back, and each file's imports are pushed on until nothing
  // new remains.
  std::vector<std::string> pending = {"grpc/health/v1/health.proto",
                                      "grpc/reflection/v1/reflection.proto",
                                      "grpc/reflection/v1alpha/reflection.proto",
                                      "plugin/grpc_broker.proto",
                                      "plugin/grpc_controller.proto",
                                      "plugin/grpc_stdio.proto",
                                      "probe.proto"};
  while (!pending.empty()) {
    std::string name = pending.back();
    pending.pop_back();
    // A file already fetched is skipped, so shared imports are asked for once.
    if (!fetched.insert(name).second) continue;
    // The second argument follows the count's parity: the first file is fetched with false, the
    // second with true, and so on, so both forms are exercised.
    Result<std::vector<std::string>> files = client.FetchFile(name, fetched.size() % 2 == 0);
    ASSERT_TRUE(files) << name << ": " << files.error().Text();
    google::protobuf::FileDescriptorProto proto;
    // The first file in the answer is the one requested, checked by its name.
    ASSERT_TRUE(proto.ParseFromString(files->front()));
    EXPECT_EQ(proto.name(), name);
    for (const std::string& dep : proto.dependency()) pending.push_back(dep);
  }
  // Reached only through imports, which shows the dependencies are followed.
  EXPECT_TRUE(fetched.count("google/protobuf/empty.proto"));

  // What the server answers by itself carries the texts a host's own gRPC
  // stack gives: unknown services and methods, and requests that do not
  // decode as the method's request message.
  struct Answer {
    std::string method;
    std::string request;
    grpc::StatusCode code;
    std::string message;
  } answers[] = {
      {"/no.Such/Method", "", grpc::StatusCode::UNIMPLEMENTED, "unknown service no.Such"},
      {"/grpc.health.v1.Health/Nope", "", grpc::StatusCode::UNIMPLEMENTED,
       "unknown method Nope for service grpc.health.v1.Health"},
      {"/grpc.health.v1.Health/Check", "\xff\xff\xff", grpc::StatusCode::INTERNAL,
       "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
  };
  for (const Answer& a : answers) {
    Result<std::string> got = client.CallBytes(a.method, a.request);
    ASSERT_FALSE(got) << a.method;
    // The gRPC status carried inside the error, if any.
    const grpc::Status* status = got.error().Find<grpc::Status>();
    ASSERT_NE(status, nullptr) << got.error().Text();
    EXPECT_EQ(status->error_code(), a.code) << a.method;
    EXPECT_EQ(status->error_message(), a.message) << a.method;
  }
  EXPECT_TRUE(check(channel, "plugin").ok());

  // The address record names the socket.
  ASSERT_TRUE(p->WaitStderr("\"plugin address\""));
  std::vector<std::string> address = Records(p->Stderr(), "plugin address");
  ASSERT_EQ(address.size(), 1u);
  // 46 is the length of the fixed prefix up to and including the comma after the message.
  EXPECT_EQ(address[0].substr(0, 46), R"({"@level":"debug","@message":"plugin address",)");
  EXPECT_NE(address[0].find(R"(,"address":")" + p->handshake()->address + R"(","network":"unix"})"), std::string::npos)
      << address[0];
  ShutDownCleanly(*p);
}

TEST(TransportProcessTest, InterruptsAreCountedAndIgnored) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  ASSERT_TRUE(check(p->Connect(), "plugin").ok());
  for (int count : {1, 2}) {
    p->Signal(SIGINT);
    // Standard signals do not queue: wait for each before sending the next.
    ASSERT_TRUE(p->WaitStderr(fmt::format(R"(,"count":{}}})", count))) << p->Stderr();
  }
  std::vector<std::string> records = Records(p->Stderr(), "plugin received interrupt signal, ignoring");
  ASSERT_EQ(records.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::regex_match(
        records[i], std::regex(R"re(\{"@level":"trace","@message":"plugin received interrupt signal, ignoring",)re" +
                               kTimestamp + ",\"count\":" + std::to_string(i + 1) + "\\}\n")))
        << records[i];
  }
  // Two interrupts later the process still serves.
  EXPECT_TRUE(check(p->Connect(), "plugin").ok());
  ShutDownCleanly(*p);
}

// A host may interrupt the process group the moment it has read the line.
TEST(TransportProcessTest, InterruptRightAfterTheHandshakeLineIsIgnored) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a signal back until the thread it reached next
  // enters an intercepted call, and a thread parked inside the distribution's
  // uninstrumented gRPC may not do so for a long time.
  GTEST_SKIP() << "signal delivery is deferred under ThreadSanitizer";
#endif
  // Fifty fresh processes, each signalled straight after its handshake line, to catch an interrupt
  // landing at the earliest moment.
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    auto p = StartServing();
    ASSERT_TRUE(p);
    p->Signal(SIGINT);
    // The count-1 record shows the interrupt was caught and ignored rather than ending the
    // process.
    ASSERT_TRUE(p->WaitStderr(R"(,"count":1})")) << p->Stderr();
    ASSERT_TRUE(check(p->Connect(), "plugin").ok());
    ShutDownCleanly(*p);
  }
}

TEST(TransportProcessTest, ShutdownEndsEverythingAtOnceAndRemovesTheSocket) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  std::string socket = p->handshake()->address;
  auto channel = p->Connect();
  // Calls that never end by themselves must not hold the process up.
  grpc::ClientContext watchContext;
  HealthCheckRequest request;
  request.set_service("plugin");
  auto watch = grpc::health::v1::Health::NewStub(channel)->Watch(&watchContext, request);
  HealthCheckResponse update;
  // The first update arrives once the stream is open, so the stream is live when shutdown starts.
  ASSERT_TRUE(watch->Read(&update));

  ShutDownCleanly(*p);
  EXPECT_FALSE(std::filesystem::exists(socket));
  // Shutdown ends the open stream, which then finishes with an error status.
  EXPECT_FALSE(watch->Read(&update));
  EXPECT_FALSE(watch->Finish().ok());
  // Shutdown leaves no stderr record with the message "grpc server".
  EXPECT_TRUE(Records(p->Stderr(), "grpc server").empty()) << p->Stderr();
}

TEST(TransportProcessTest, HostMayCloseItsConnectionAndConnectAgain) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  // Three channels one after another; each goes away at the end of its loop pass.
  for (int i = 0; i < 3; ++i) {
    auto channel = p->Connect();
    ASSERT_TRUE(check(channel, "plugin").ok()) << i;
    // Dropping the last reference closes the connection.
  }
  // Closing connections leaves the socket in place for the next one.
  EXPECT_TRUE(std::filesystem::exists(p->handshake()->address));
  ShutDownCleanly(*p);
}

TEST(TransportProcessTest, SocketGoesToTmpdirWhenNoDirectoryIsGiven) {
  char pattern[] = "/tmp/tdXXXXXX";
  // mkdtemp replaces the Xs in pattern and returns that same buffer as the new directory's path.
  std::string tmp = ::mkdtemp(pattern);
  fakehost::PluginOptions o = ProbeOptions();
  // An empty socketDir makes the process fall back to TMPDIR.
  o.socketDir = "";
  o.env.emplace_back("TMPDIR", tmp);
  auto p = StartServing(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::filesystem::path(p->handshake()->address).parent_path(), tmp);
  ShutDownCleanly(*p);
  // Shutdown removes the socket, leaving the directory empty so it can be deleted.
  EXPECT_TRUE(isEmptyDir(tmp));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace calvane::integration
