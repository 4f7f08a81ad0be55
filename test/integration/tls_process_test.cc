// Automatic mutual TLS seen from the host: the certificate announced in the
// handshake line, who is served and who is refused, and shutdown.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>

#include <grpcpp/create_channel_posix.h>
#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "src/base/base64.h"
#include "src/transport/tls/terminator.h"
#include "src/transport/tls/test_support.h"
#include "src/transport/tls/trust_pool.h"
#include "test/integration/probe_host.h"
#include "test/tools/unix_connect.h"

namespace calvane::integration {
namespace {

using fakehost::PluginProcess;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
namespace tls = transport::tls;

// What a gRPC client sends first: the HTTP/2 preface and empty settings.
const std::string kHttp2Start = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\0\0\0\4\0\0\0\0\0", 9);

// Starts from the probe options and turns on mutualTls, so every test here launches the process in
// its automatic mutual TLS mode.
fakehost::PluginOptions tlsOptions() {
  fakehost::PluginOptions o = ProbeOptions();
  o.mutualTls = true;
  return o;
}

// Sends one Health Check for service "plugin" and returns only the status, so callers test ok() or
// the error code; the 20-second deadline bounds how long a call on a channel that never becomes
// ready can block the test.
grpc::Status check(const std::shared_ptr<grpc::Channel>& channel) {
  HealthCheckResponse response;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  HealthCheckRequest request;
  request.set_service("plugin");
  return grpc::health::v1::Health::NewStub(channel)->Check(&context, request, &response);
}

// A failed connect is recorded as a non-fatal expectation with the errno text, and the negative
// descriptor is still returned to the caller.
int connectTo(const std::string& path) {
  int fd = calvane::testing::ConnectUnix(path);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}

// Each call yields a distinct self-signed certificate and key; the server trusts it only when its
// certificate is put into clientCert.
tls::CertificatePem newIdentity() {
  Result<tls::CertificatePem> pem = tls::NewSelfSignedCertificate();
  EXPECT_TRUE(pem) << pem.error().Text();
  return *pem;
}

// A client for the raw handshake: `identity` (none when null), trusting
// the announced server certificate.
std::shared_ptr<const tls::TlsContext> rawClient(const PluginProcess& p, const tls::CertificatePem* identity) {
  // The certificate announced in the handshake line is the client's only trust anchor, so the
  // client accepts exactly the server that announced it.
  Result<std::string> root = p.ServerCertificatePem();
  EXPECT_TRUE(root) << root.error().Text();
  // Stays empty when identity is null, and the client then presents no certificate at all.
  std::optional<tls::KeyPair> pair;
  if (identity != nullptr) {
    Result<tls::KeyPair> read = tls::ReadKeyPair(*identity);
    EXPECT_TRUE(read) << read.error().Text();
    pair = std::move(*read);
  }
  // The client expects the server to present itself under the name "localhost".
  Result<std::shared_ptr<const tls::TlsContext>> context =
      tls::TlsContext::NewClient(pair ? &*pair : nullptr, tls::ParseCertificates(*root), "localhost");
  EXPECT_TRUE(context) << context.error().Text();
  return *context;
}

// Runs the TLS handshake directly on a Unix socket instead of through gRPC, so the exact alert the
// server sends can be compared; the descriptor is closed whatever the outcome.
tls::testing::HandshakeOutcome rawHandshake(const PluginProcess& p, const tls::CertificatePem* identity) {
  int fd = connectTo(p.handshake()->address);
  // The server speaks first once TLS is up: its HTTP/2 settings.
  tls::testing::HandshakeOutcome outcome = tls::testing::TryHandshake(*rawClient(p, identity), fd);
  ::close(fd);
  return outcome;
}

// gRPC credentials built from the same identity choice as rawHandshake, to show how a refusal
// looks to a gRPC client.
std::shared_ptr<grpc::ChannelCredentials> credentials(const PluginProcess& p, const tls::CertificatePem* identity) {
  Result<std::shared_ptr<grpc::ChannelCredentials>> c = p.TlsCredentials(identity);
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

TEST(TlsProcessTest, TheHandshakeLineCarriesTheGeneratedCertificate) {
  // The times before and after the start bracket the moment the certificate was made, so its
  // validity period can be checked against them.
  const std::time_t before = std::time(nullptr);
  auto p = StartServing(tlsOptions());
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(p);
  const std::string& field = p->handshake()->serverCert;
  // The handshake line is the only stdout output: six fields, with the certificate last and an
  // empty seventh field left out.
  EXPECT_EQ(p->Stdout(), "1|2|unix|" + p->handshake()->address + "|grpc|" + field + "\n");
  EXPECT_TRUE(std::regex_match(field, std::regex("[A-Za-z0-9+/]+"))) << field;
  // Unpadded base64 never leaves a remainder of 1: 1 byte gives 2 characters, 2 give 3 and 3 give
  // 4, so a length like 5 cannot come from whole bytes.
  EXPECT_NE(field.size() % 4, 1u);
  std::optional<std::string> der = Base64DecodeUnpadded(field);
  ASSERT_TRUE(der) << field;
  tls::testing::ExpectGeneratedCertificate(*der, before, after);

  // The address record is written after the configuring record, so waiting for it makes sure the
  // records checked below are in stderr.
  ASSERT_TRUE(p->WaitStderr("\"plugin address\""));
  const std::string err = p->Stderr();
  std::vector<std::string> configuring = Records(err, "configuring server automatic mTLS");
  ASSERT_EQ(configuring.size(), 1u) << err;
  EXPECT_TRUE(std::regex_match(configuring[0],
                               std::regex(R"re(\{"@level":"info","@message":"configuring server automatic mTLS",)re" +
                                          kTimestamp + R"re(\}\n)re")))
      << configuring[0];
  // Configuring mTLS must be logged before the address is announced.
  EXPECT_LT(err.find("configuring server automatic mTLS"), err.find("plugin address"));
  EXPECT_TRUE(Records(err, "client cert provided but failed to parse").empty()) << err;
  ShutDownCleanly(*p);

  // Every start makes a certificate of its own.
  auto again = StartServing(tlsOptions());
  ASSERT_TRUE(again);
  // A second process must not reuse the first one's certificate.
  EXPECT_NE(again->handshake()->serverCert, field);
  ShutDownCleanly(*again);
}

TEST(TlsProcessTest, OnlyClientsWithATrustedCertificateAreServed) {
  auto p = StartServing(tlsOptions());
  ASSERT_TRUE(p);
  // A channel with the process's default credentials; the check proves they are accepted before
  // any refusal is tried.
  auto good = p->Connect();
  ASSERT_TRUE(check(good).ok());
  // The identity the host passes to the process is accepted on the raw handshake too, and ALPN
  // settles on HTTP/2.
  tls::testing::HandshakeOutcome accepted = rawHandshake(*p, p->ClientIdentity());
  EXPECT_TRUE(accepted.accepted) << accepted.refusal;
  EXPECT_EQ(accepted.alpn, "h2");

  const tls::CertificatePem stranger = newIdentity();
  struct Case {
    std::string name;
    const tls::CertificatePem* identity;
    // The alert text the client side reports when the server refuses that identity.
    std::string refusal;
  } cases[] = {
      {"no certificate", nullptr, "tlsv13 alert certificate required"},
      {"certificate of another authority", &stranger, "tlsv1 alert unknown ca"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused by the server during the TLS handshake...
    tls::testing::HandshakeOutcome refused = rawHandshake(*p, c.identity);
    EXPECT_FALSE(refused.accepted);
    EXPECT_EQ(refused.refusal, c.refusal);
    // ...which a gRPC client sees as an unavailable server.
    grpc::Status status = check(p->Connect(credentials(*p, c.identity)));
    // The refused handshake never reaches gRPC, so the call fails as if no server answered.
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }

  // A client in the clear is dropped without an answer.
  int fd = connectTo(p->handshake()->address);
  // The HTTP/2 preface goes out in the clear; MSG_NOSIGNAL turns a write to an already closed
  // connection into an error instead of a SIGPIPE that would end the test.
  ASSERT_EQ(::send(fd, kHttp2Start.data(), kHttp2Start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kHttp2Start.size()));
  char buf[4096];
  // Reads until the server closes the connection or recv fails, collecting whatever was sent back.
  ssize_t n = 0;
  std::string answer;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // At most a TLS alert record (content type 21), never HTTP/2.
  EXPECT_TRUE(answer.empty() || answer[0] == 21) << answer.size() << " bytes";
  // Plain gRPC over the same socket is refused the same way.
  grpc::Status plain = check(p->Connect(grpc::InsecureChannelCredentials()));
  EXPECT_EQ(plain.error_code(), grpc::StatusCode::UNAVAILABLE) << plain.error_message();

  // The good client was never disturbed, and new good clients are served,
  // also through the terminator in the client role as the stand-in host
  // uses it where gRPC gets a descriptor.
  EXPECT_TRUE(check(good).ok());
  EXPECT_TRUE(check(p->Connect()).ok());
  // The TLS context the host side uses for its own connections, with the identity the process
  // trusts.
  Result<std::shared_ptr<const tls::TlsContext>> clientSide = p->ClientTlsContext();
  ASSERT_TRUE(clientSide) << clientSide.error().Text();
  // The terminator takes a raw descriptor and returns the other end of a plaintext pair, doing TLS
  // on the socket itself.
  Result<std::unique_ptr<tls::Terminator>> terminator = tls::Terminator::New(*clientSide);
  ASSERT_TRUE(terminator) << terminator.error().Text();
  Result<int> plainEnd = (*terminator)->Wrap(connectTo(p->handshake()->address));
  ASSERT_TRUE(plainEnd) << plainEnd.error().Text();
  // Since TLS is already handled by the terminator, gRPC sees a plain connection and needs no
  // credentials of its own.
  EXPECT_TRUE(check(grpc::CreateInsecureChannelFromFd("localhost", *plainEnd)).ok());
  ShutDownCleanly(*p);
}

// Two PEM certificates joined in clientCert must each be trusted as a client identity.
TEST(TlsProcessTest, EveryCertificateOfTheVariableIsTrusted) {
  const tls::CertificatePem first = newIdentity();
  const tls::CertificatePem second = newIdentity();
  fakehost::PluginOptions o = tlsOptions();
  o.clientCert = first.certificate + second.certificate;
  auto p = StartServing(o);
  ASSERT_TRUE(p);
  for (const tls::CertificatePem* identity : {&first, &second}) {
    EXPECT_TRUE(check(p->Connect(credentials(*p, identity))).ok());
  }
  // The stand-in's own certificate was not passed this time.
  EXPECT_EQ(check(p->Connect()).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Shutdown sent over a channel with the second identity ends the process; the call itself comes
  // back UNAVAILABLE, and the exit below must still be code 0 with no signal.
  EXPECT_EQ(p->Shutdown(p->Connect(credentials(*p, &second))).error_code(), grpc::StatusCode::UNAVAILABLE);
  Result<fakehost::ExitStatus> exit = p->WaitExit();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(*exit, (fakehost::ExitStatus{0, std::nullopt}));
}

TEST(TlsProcessTest, ATextWithoutCertificatesGivesAHandshakeButNoConnection) {
  fakehost::PluginOptions o = tlsOptions();
  // One line that is not PEM at all and one PEM block whose body does not parse as a certificate.
  o.clientCert = "not a certificate\n-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::time_t before = std::time(nullptr);
  auto p = StartServing(o);
  const std::time_t after = std::time(nullptr);
  ASSERT_TRUE(p);
  std::optional<std::string> der = Base64DecodeUnpadded(p->handshake()->serverCert);
  ASSERT_TRUE(der);
  // The server certificate is generated as usual even though the client certificates are unusable.
  tls::testing::ExpectGeneratedCertificate(*der, before, after);

  ASSERT_TRUE(p->WaitStderr("\"plugin address\""));
  std::vector<std::string> records = Records(p->Stderr(), "client cert provided but failed to parse");
  ASSERT_EQ(records.size(), 1u) << p->Stderr();
  // The whole text is logged as the cert field, with each line feed written as the JSON escape.
  EXPECT_TRUE(std::regex_match(
      records[0],
      std::regex(
          R"re(\{"@level":"error","@message":"client cert provided but failed to parse",)re" + kTimestamp +
          R"re(,"cert":"not a certificate\\n-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END CERTIFICATE-----\\n"\}\n)re")))
      << records[0];

  // Even the client whose certificate would otherwise do is refused.
  tls::testing::HandshakeOutcome refused = rawHandshake(*p, p->ClientIdentity());
  EXPECT_FALSE(refused.accepted);
  // With nothing parsed, the process trusts no authority, so even the host's own identity gets
  // "unknown ca".
  EXPECT_EQ(refused.refusal, "tlsv1 alert unknown ca");
  EXPECT_EQ(check(p->Connect()).error_code(), grpc::StatusCode::UNAVAILABLE);
  // Nobody can call Shutdown: the host would kill such a process.
  p->Signal(SIGKILL);
  Result<fakehost::ExitStatus> exit = p->WaitExit();
  ASSERT_TRUE(exit);
  // The process ended by the signal, not by exiting on its own.
  EXPECT_EQ(exit->signal, SIGKILL);
}

TEST(TlsProcessTest, ShutdownEndsEverythingAndRemovesTheSocket) {
  auto p = StartServing(tlsOptions());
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
  // Shutdown removes the socket file.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(watch->Read(&update));
  // The open stream is ended by shutdown and finishes with an error status.
  EXPECT_FALSE(watch->Finish().ok());
  // Shutdown leaves no stderr record with the message "grpc server".
  EXPECT_TRUE(Records(p->Stderr(), "grpc server").empty()) << p->Stderr();
}

}  // namespace
}  // namespace calvane::integration
