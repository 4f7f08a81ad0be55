// Multiplexed mode seen from the host: one connection, one session, every
// stream a gRPC connection of its own; and how serving ends in this mode.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstring>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "probe.grpc.pb.h"
#include "src/transport/tls/terminator.h"
#include "src/transport/tls/test_support.h"
#include "src/transport/tls/trust_pool.h"
#include "test/integration/probe_host.h"
#include "test/tools/unix_connect.h"

namespace calvane::integration {
namespace {

using namespace std::chrono_literals;
using fakehost::ExitStatus;
using fakehost::PluginProcess;

// Multiplex is set as the text "true"; another value such as "yes" leaves the plug-in serving
// plain connections, as the last test shows.
fakehost::PluginOptions multiplexedOptions(bool mutualTls = false) {
  fakehost::PluginOptions o = ProbeOptions();
  o.multiplex = "true";
  o.mutualTls = mutualTls;
  return o;
}

// The same behaviour with and without mutual TLS, which runs on every stream.
class MultiplexedModeTest : public ::testing::TestWithParam<bool> {
 protected:
  // The suite parameter chooses mutual TLS. The handshake must carry a server certificate exactly
  // when it is on. Returns null when StartServing fails, so callers must check the pointer before
  // using it.
  std::unique_ptr<PluginProcess> start() {
    auto p = StartServing(multiplexedOptions(GetParam()));
    if (p) {
      EXPECT_TRUE(p->Multiplexed());
      EXPECT_EQ(p->handshake()->serverCert.empty(), !GetParam());
    }
    return p;
  }
};

// Test names end in "Plain" or "MutualTls" instead of the bare bool parameter.
INSTANTIATE_TEST_SUITE_P(Transports, MultiplexedModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "MutualTls" : "Plain"; });

// Makes one Probe Echo call with a fresh stub and a 60 s deadline. `delayMs` asks the server to
// hold the call that long before answering, which lets tests catch a call while it is still
// running. `back` is written even when the call fails.
grpc::Status echo(const std::shared_ptr<grpc::Channel>& channel, const std::string& data, std::string* back,
                  int delayMs = 0) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 60s);
  probe::EchoRequest request;
  request.set_data(data);
  request.set_delay_ms(delayMs);
  probe::EchoResponse response;
  grpc::Status status = probe::Probe::NewStub(channel)->Echo(&context, request, &response);
  *back = response.data();
  return status;
}

// Checks the "plugin" service and returns only the status. A short `limit` turns a connection that
// never answers into DEADLINE_EXCEEDED.
grpc::Status health(const std::shared_ptr<grpc::Channel>& channel, std::chrono::milliseconds limit = 20s) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + limit);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("plugin");
  grpc::health::v1::HealthCheckResponse response;
  return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
}

// Builds deterministic bytes so an echo can be compared byte for byte. With seed 1, byte i is
// (7i+13)%256, giving 13, 20, 27, and so on. Each seed step shifts every byte by 13, so calls with
// different seeds carry different payloads.
std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + seed * 13) % 256);
  return out;
}

// A bare connection to the socket, as a host that speaks frames by hand.
int rawConnect(const std::string& path) {
  // The failure is recorded, but -1 is still returned, so the caller's next write fails instead of
  // crashing the test.
  int fd = calvane::testing::ConnectUnix(path);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

// Reads until `size` bytes arrive, the time limit passes, the peer closes, or a read fails, and
// returns whatever arrived. An empty result therefore means silence or a closed connection, which
// the tests use to prove that no answer came.
std::string readSome(int fd, std::size_t size, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < size) {
    // Recomputed on each pass, so the sum of all polls stays within `limit` however many short
    // reads occur.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[256];
    // Each read is capped at the bytes still wanted, so nothing past `size` is consumed from the
    // socket.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, size - out.size()));
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The end of serving in multiplexed mode: exit status 0, one "grpc server"
// record whose error holds `text`, and no socket file.
void expectServingEndedWith(PluginProcess& p, const std::string& socket, const std::string& text) {
  Result<ExitStatus> exit = p.WaitExit();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(*exit, (ExitStatus{0, std::nullopt})) << p.Stderr();
  std::vector<std::string> records = Records(p.Stderr(), "grpc server");
  ASSERT_EQ(records.size(), 1u) << p.Stderr();
  // The record must start with the level and then the message, exactly as these 43 characters
  // spell them.
  EXPECT_EQ(records[0].substr(0, 43), R"({"@level":"error","@message":"grpc server",)");
  EXPECT_NE(records[0].find(text), std::string::npos) << records[0];
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_P(MultiplexedModeTest, ManyConcurrentStreamsAndCallsWithMessagesLargerThanTheWindow) {
  auto p = start();
  ASSERT_TRUE(p);
  // 24 channels × 3 threads × 12 calls gives 864 echo calls, running beside the large-message
  // thread.
  constexpr int kStreams = 24;
  constexpr int kThreadsPerStream = 3;
  constexpr int kCallsPerThread = 12;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < kStreams; ++i) channels.push_back(p->Connect());

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Thread t uses channel t % 24, so three threads share each channel and their calls overlap on
  // one stream.
  for (int t = 0; t < kStreams * kThreadsPerStream; ++t) {
    threads.emplace_back([&, t] {
      const auto& channel = channels[static_cast<std::size_t>(t % kStreams)];
      for (int i = 0; i < kCallsPerThread; ++i) {
        // Mostly small; every fifth call is larger than a stream's window.
        std::size_t size = i % 5 == 4 ? 300 * 1024 + static_cast<std::size_t>(t) : 1 + (t * 97 + i * 331) % 4096;
        // The seed t*100+i is distinct for every call, because i stays below 100.
        std::string data = pattern(size, static_cast<unsigned>(t * 100 + i));
        std::string back;
        grpc::Status status = echo(channel, data, &back);
        if (!status.ok() || back != data) {
          ADD_FAILURE() << "stream " << t % kStreams << " call " << i << ": " << status.error_message();
          ++failures;
        }
      }
    });
  }
  // Meanwhile, messages up to the gRPC limit on streams of their own.
  std::thread big([&] {
    auto channel = p->Connect();
    // 1 MiB, then 64 bytes under 4 MiB; both must come back whole.
    for (std::size_t size : {std::size_t{1} << 20, (std::size_t{4} << 20) - 64}) {
      std::string data = pattern(size, 7);
      std::string back;
      grpc::Status status = echo(channel, data, &back);
      EXPECT_TRUE(status.ok()) << status.error_message();
      EXPECT_TRUE(back == data) << size;
    }
    // One byte over the limit fails that call only; the stream stays usable.
    std::string back;
    // The 4 MiB payload alone passes the limit once the request's own framing is added. It is
    // followed by a health check on the same channel.
    EXPECT_EQ(echo(channel, std::string(4 << 20, 'x'), &back).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_TRUE(health(channel).ok());
  });
  for (auto& t : threads) t.join();
  big.join();
  EXPECT_EQ(failures.load(), 0);

  // One record per stream taken: the channels above, the big one.
  std::vector<std::string> streams = Records(p->Stderr(), "sending conn to default listener");
  // One record per call to Connect: 24 from the loop plus one from the big-message thread, so 25.
  EXPECT_EQ(streams.size(), static_cast<std::size_t>(kStreams + 1));
  for (const std::string& r : streams) {
    EXPECT_TRUE(
        std::regex_match(r, std::regex(R"re(\{"@level":"debug","@message":"sending conn to default listener",)re" +
                                       kTimestamp + R"re(\}\n)re")))
        << r;
  }
  // The socket path and "unix" network, as the accept records must show them.
  std::string addr = R"(,"addr":{"Name":")" + p->handshake()->address + R"(","Net":"unix"}})";
  // A single session means each accept message appears exactly once.
  for (const char* message : {"accepting initial connection", "initial server connection accepted"}) {
    std::vector<std::string> r = Records(p->Stderr(), message);
    ASSERT_EQ(r.size(), 1u) << message;
    EXPECT_EQ(r[0].substr(0, 18), R"({"@level":"debug",)");
    EXPECT_NE(r[0].find(addr), std::string::npos) << r[0];
  }
  ShutDownCleanly(*p);
  // A clean shutdown removes the socket file and logs no "grpc server" error, unlike the endings
  // checked by expectServingEndedWith.
  EXPECT_FALSE(std::filesystem::exists(p->handshake()->address));
  EXPECT_TRUE(Records(p->Stderr(), "grpc server").empty()) << p->Stderr();
}

TEST_P(MultiplexedModeTest, ShutdownCutsEveryStreamAndTheConnection) {
  auto p = start();
  ASSERT_TRUE(p);
  auto channel = p->Connect();
  ASSERT_TRUE(health(channel).ok());
  // A call still running and a stream that never ends must not hold it up.
  grpc::ClientContext watchContext;
  grpc::health::v1::HealthCheckRequest request;
  request.set_service("plugin");
  auto watch = grpc::health::v1::Health::NewStub(channel)->Watch(&watchContext, request);
  grpc::health::v1::HealthCheckResponse update;
  // The first update proves the watch is open on the server before shutdown begins.
  ASSERT_TRUE(watch->Read(&update));
  std::string back;
  grpc::Status slow;
  // A 1000 ms echo on a stream of its own. The 200 ms sleep below makes sure it is in flight when
  // the shutdown arrives.
  std::thread running([&] { slow = echo(p->Connect(), "slow", &back, 1000); });
  std::this_thread::sleep_for(200ms);

  ShutDownCleanly(*p);
  running.join();
  // The held call is cut, not allowed to finish its delay.
  EXPECT_FALSE(slow.ok());
  EXPECT_FALSE(watch->Read(&update));
  EXPECT_FALSE(std::filesystem::exists(p->handshake()->address));
  EXPECT_TRUE(Records(p->Stderr(), "grpc server").empty()) << p->Stderr();
}

TEST_P(MultiplexedModeTest, HostThatGoesAwayMidCallEndsServing) {
  auto p = start();
  ASSERT_TRUE(p);
  auto channel = p->Connect();
  ASSERT_TRUE(health(channel).ok());
  std::string back;
  grpc::Status status;
  // A 2 MiB echo held for 500 ms. After the 200 ms sleep, the session is dropped while the call is
  // still open.
  std::thread call([&] { status = echo(channel, pattern(2 << 20, 1), &back, 500); });
  std::this_thread::sleep_for(200ms);
  p->DropSession();
  call.join();
  // Dropping the session ends the call as UNAVAILABLE, yet the process still exits with status 0.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  expectServingEndedWith(*p, p->handshake()->address, "multiplexed session ended: connection closed by the peer");
  // The brackets are escaped because Records receives a regular expression.
  std::vector<std::string> closed = Records(p->Stderr(), R"(\[DEBUG\] connection closed by the peer)");
  ASSERT_EQ(closed.size(), 1u) << p->Stderr();
  EXPECT_NE(closed[0].find(R"("@module":"session")"), std::string::npos);
}

TEST(MultiplexedProcessTest, NoConnectionWithinFiveSecondsEndsServing) {
  auto p = StartServing(multiplexedOptions());
  ASSERT_TRUE(p);
  expectServingEndedWith(*p, p->handshake()->address, "timed out waiting for connection to be established");
  // The timeout ends serving before any connection was ever accepted.
  EXPECT_TRUE(Records(p->Stderr(), "initial server connection accepted").empty());
}

TEST(MultiplexedProcessTest, SecondConnectionIsNeverAcceptedWhileTheFirstIsServed) {
  auto p = StartServing(multiplexedOptions());
  ASSERT_TRUE(p);
  auto channel = p->Connect();
  ASSERT_TRUE(health(channel).ok());

  // A second session: its ping is never answered.
  int second = rawConnect(p->handshake()->address);
  // A 12-byte frame of the same shape as the ping that RawSessionPingAndProtocolError gets
  // answered. Here no answer may come.
  std::string ping = {0, 2, 0, 1, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  ASSERT_EQ(::write(second, ping.data(), ping.size()), 12);
  // A plain gRPC client fares no better.
  fakehost::PluginOptions plainOptions = multiplexedOptions();
  grpc::ChannelArguments args;
  // A local subchannel pool keeps this channel from reusing a connection made by another channel
  // in the process, so it must dial the socket itself.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto plain = grpc::CreateCustomChannel("unix:" + p->handshake()->address, grpc::InsecureChannelCredentials(), args);
  // The call is neither answered nor refused within 500 ms.
  EXPECT_EQ(health(plain, 500ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // After 300 ms the second socket still has nothing to read: the ping stays unanswered.
  EXPECT_EQ(readSome(second, 12, 300ms), "");

  // The first session's streams, old and new, go on being served.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(health(channel).ok());
    EXPECT_TRUE(health(p->Connect()).ok());
  }
  // Still one accept record: neither the raw socket nor the plain channel was ever taken in.
  EXPECT_EQ(Records(p->Stderr(), "initial server connection accepted").size(), 1u);
  ShutDownCleanly(*p);
  ::close(second);
}

TEST(MultiplexedProcessTest, RawSessionPingAndProtocolError) {
  auto p = StartServing(multiplexedOptions());
  ASSERT_TRUE(p);
  int conn = rawConnect(p->handshake()->address);
  std::string ping = {0, 2, 0, 1, 0, 0, 0, 0, char(0xCA), char(0xFE), 0x00, 0x01};
  ASSERT_EQ(::write(conn, ping.data(), ping.size()), 12);
  // The answer matches the ping except for the fourth byte, which goes from 1 to 2; the last four
  // bytes come back unchanged.
  std::string answer = {0, 2, 0, 2, 0, 0, 0, 0, char(0xCA), char(0xFE), 0x00, 0x01};
  EXPECT_EQ(readSome(conn, 12, 5000ms), answer);

  // A frame type above 3 ends the session, and serving with it.
  std::string bad = {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  ASSERT_EQ(::write(conn, bad.data(), bad.size()), 12);
  // Nothing arrives within 5 s and the read sees the connection end, so the session was closed,
  // not answered.
  EXPECT_EQ(readSome(conn, 1, 5000ms), "");
  expectServingEndedWith(*p, p->handshake()->address,
                         "multiplexed session ended: protocol error: invalid frame type 9");
  std::vector<std::string> diag = Records(p->Stderr(), R"(\[ERR\] protocol error: invalid frame type 9)");
  ASSERT_EQ(diag.size(), 1u) << p->Stderr();
  // A full match: level, message, the "session" module and the timestamp, with nothing else.
  EXPECT_TRUE(std::regex_match(
      diag[0],
      std::regex(
          R"re(\{"@level":"error","@message":"\[ERR\] protocol error: invalid frame type 9","@module":"session",)re" +
          kTimestamp + R"re(\}\n)re")))
      << diag[0];
  ::close(conn);
}

TEST(MultiplexedProcessTest, UnderMutualTlsEveryStreamMustPassTheHandshake) {
  auto p = StartServing(multiplexedOptions(/*mutualTls=*/true));
  ASSERT_TRUE(p);
  auto good = p->Connect();
  ASSERT_TRUE(health(good).ok());

  // A stream whose client speaks gRPC in the clear gets no HTTP/2 answer.
  Result<int> clear = p->OpenStream();
  ASSERT_TRUE(clear) << clear.error().Text();
  grpc::Status plain = health(grpc::CreateInsecureChannelFromFd("clear-stream", *clear), 5s);
  // Within 5 s the channel reports UNAVAILABLE, not a gRPC answer.
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNAVAILABLE) << plain.error_message();

  // Clients refused during the handshake, each on a stream of its own.
  Result<std::string> root = p->ServerCertificatePem();
  ASSERT_TRUE(root) << root.error().Text();
  // A self-signed identity that the plug-in's root did not sign.
  Result<transport::tls::CertificatePem> strangerPem = transport::tls::NewSelfSignedCertificate();
  ASSERT_TRUE(strangerPem) << strangerPem.error().Text();
  Result<transport::tls::KeyPair> stranger = transport::tls::ReadKeyPair(*strangerPem);
  ASSERT_TRUE(stranger) << stranger.error().Text();
  struct Case {
    std::string name;
    const transport::tls::KeyPair* identity;
    std::string refusal;
  } cases[] = {
      {"no certificate", nullptr, "tlsv13 alert certificate required"},
      {"certificate of another authority", &*stranger, "tlsv1 alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each client trusts the plug-in's certificate and presents `identity`, or no certificate when
    // it is null.
    Result<std::shared_ptr<const transport::tls::TlsContext>> client = transport::tls::TlsContext::NewClient(
        c.identity, transport::tls::ParseCertificates(*root), transport::tls::kCertificateHostName);
    ASSERT_TRUE(client) << client.error().Text();
    Result<int> stream = p->OpenStream();
    ASSERT_TRUE(stream) << stream.error().Text();
    ::fcntl(*stream, F_SETFL, ::fcntl(*stream, F_GETFL) & ~O_NONBLOCK);
    transport::tls::testing::HandshakeOutcome outcome = transport::tls::testing::TryHandshake(**client, *stream);
    ::close(*stream);
    EXPECT_FALSE(outcome.accepted);
    // The alert text the client sees when the server refuses it: "certificate required" without a
    // certificate, "unknown ca" with the stranger's.
    EXPECT_EQ(outcome.refusal, c.refusal);
  }

  // Refused streams end alone: the session and the good stream go on.
  EXPECT_TRUE(health(good).ok());
  EXPECT_TRUE(health(p->Connect()).ok());
  ShutDownCleanly(*p);
  EXPECT_TRUE(Records(p->Stderr(), "grpc server").empty()) << p->Stderr();
}

TEST(MultiplexedProcessTest, NonTrueValueKeepsPlainConnections) {
  fakehost::PluginOptions o = ProbeOptions();
  o.multiplex = "yes";
  auto p = StartServing(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->Multiplexed());
  // The handshake still reports "true" for multiplex, while the process serves plain connections.
  EXPECT_EQ(p->handshake()->multiplex, "true");
  // Two plain connections at once, as in plain mode.
  auto a = p->Connect();
  auto b = p->Connect();
  EXPECT_TRUE(health(a).ok());
  EXPECT_TRUE(health(b).ok());
  // That record belongs to multiplexed mode only, so plain mode writes none.
  EXPECT_TRUE(Records(p->Stderr(), "accepting initial connection").empty());
  ShutDownCleanly(*p);
}

}  // namespace
}  // namespace calvane::integration
