/*
 * Runs the terminator in both roles over socket pairs that stand in for network connections. The
 * fixture makes three self-signed identities once per suite, and each test builds its own contexts
 * and terminators from them. Plaintext written on a client-side end is encrypted onto the wire,
 * then decrypted by the server-side terminator onto its own plaintext end, and the reverse for the
 * other direction. Connections end on the loop threads after the test closes a descriptor, so
 * counts are checked through waitFor rather than at once.
 */
#include "src/transport/tls/terminator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "src/transport/tls/test_support.h"

namespace calvane::transport::tls {
namespace {

using namespace std::chrono_literals;

// Each call makes a separate self-signed identity, so two identities trust each other only when
// rootsOf hands one to the other's context.
KeyPair newIdentity() {
  Result<CertificatePem> pem = NewSelfSignedCertificate();
  EXPECT_TRUE(pem) << pem.error().Text();
  Result<KeyPair> pair = ReadKeyPair(*pem);
  EXPECT_TRUE(pair) << pair.error().Text();
  return std::move(*pair);
}

// The extra reference gives the X509Ptr in the vector its own count to release, so the certificate
// inside `identity` stays valid after the vector is gone.
std::vector<X509Ptr> rootsOf(const KeyPair& identity) {
  std::vector<X509Ptr> roots;
  X509_up_ref(identity.certificate.get());
  roots.emplace_back(identity.certificate.get());
  return roots;
}

// Wrap returns non-blocking descriptors; the helpers below expect blocking sends, which wait for
// room instead of failing with EAGAIN.
void setBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `want` bytes, the end, an error or a quiet spell of `quiet`;
// `ended` tells whether the end (or a reset) was seen.
std::string readUpTo(int fd, std::size_t want, bool* ended = nullptr, std::chrono::milliseconds quiet = 10s) {
  std::string got;
  char buf[65536];
  if (ended) *ended = false;
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    // A poll timeout means a quiet spell, so the loop stops with what it has and leaves `ended`
    // false.
    if (::poll(&p, 1, static_cast<int>(quiet.count())) != 1) break;
    // MSG_DONTWAIT keeps recv from blocking on a blocking descriptor, and the size limit means
    // nothing past `want` is taken from the socket.
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // Zero is end-of-file and any other error, such as ECONNRESET, counts as the end too.
    if (n <= 0) {
      if (ended) *ended = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// True when the peer of `fd` has gone: end of file or a reset, with nothing
// else arriving first.
bool seesEnd(int fd) {
  bool ended = false;
  // Asking for up to 1 MiB makes any data that arrives before the end show up in `extra`; a 10 s
  // silence with no end returns false.
  std::string extra = readUpTo(fd, 1 << 20, &ended);
  return ended && extra.empty();
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  // Each seed starts a different linear congruential sequence, and each byte is the top 8 bits of
  // the state, so swapped connections or swapped directions produce a mismatch.
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

bool waitFor(const std::function<bool()>& done) {
  // Polls every 5 ms for up to 10 s and makes one last check after the deadline, so a condition
  // that becomes true at the last moment still counts.
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

class TerminatorTest : public ::testing::Test {
 protected:
  // stranger_ appears in no trust pool unless a case puts it there, which makes it the certificate
  // that every side rejects.
  static void SetUpTestSuite() {
    server_ = new KeyPair(newIdentity());
    client_ = new KeyPair(newIdentity());
    stranger_ = new KeyPair(newIdentity());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete client_;
    delete stranger_;
  }

  static std::shared_ptr<const TlsContext> serverContext(const std::vector<X509Ptr>& roots) {
    Result<std::shared_ptr<const TlsContext>> c = TlsContext::NewServer(*server_, roots);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  // A null `identity` makes a client that offers no certificate, which the refusal cases rely on.
  static std::shared_ptr<const TlsContext> clientContext(const KeyPair* identity, const KeyPair& trusts,
                                                         int minVersion = 0, int maxVersion = 0) {
    Result<std::shared_ptr<const TlsContext>> c =
        TlsContext::NewClient(identity, rootsOf(trusts), "localhost", minVersion, maxVersion);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }
  static std::unique_ptr<Terminator> terminator(std::shared_ptr<const TlsContext> context,
                                                Terminator::Options options = {}) {
    Result<std::unique_ptr<Terminator>> t = Terminator::New(std::move(context), options);
    EXPECT_TRUE(t) << t.error().Text();
    return std::move(*t);
  }

  // A connection between two descriptors, as a socket carries it.
  static std::pair<int, int> wire() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {fds[0], fds[1]};
  }

  // On failure this records the error and returns -1, so the test goes on with a descriptor that
  // every later call rejects.
  static int wrap(Terminator& t, int fd) {
    Result<int> plain = t.Wrap(fd);
    EXPECT_TRUE(plain) << plain.error().Text();
    if (!plain) return -1;
    setBlocking(*plain);
    return *plain;
  }

  static KeyPair* server_;
  static KeyPair* client_;
  static KeyPair* stranger_;
};

KeyPair* TerminatorTest::server_ = nullptr;
KeyPair* TerminatorTest::client_ = nullptr;
KeyPair* TerminatorTest::stranger_ = nullptr;

TEST_F(TerminatorTest, CarriesDataBothWaysOnManyConnectionsAtOnce) {
  // Two loops on the server side spread the twelve connections over both threads.
  auto servers = terminator(serverContext(rootsOf(*client_)), {.loops = 2});
  auto clients = terminator(clientContext(client_, *server_));
  constexpr int kConnections = 12;
  constexpr std::size_t kBytes = 1 << 20;
  struct Ends {
    int server = -1;
    int client = -1;
  };
  std::vector<Ends> ends(kConnections);
  for (Ends& e : ends) {
    auto [a, b] = wire();
    e.server = wrap(*servers, a);
    e.client = wrap(*clients, b);
  }
  // Counted right after Wrap and before any handshake finishes, so this counts wrapped
  // connections, not finished handshakes.
  EXPECT_EQ(servers->Connections(), static_cast<std::size_t>(kConnections));

  std::vector<std::thread> threads;
  std::vector<std::string> atServer(kConnections), atClient(kConnections);
  // Four threads per connection write and read both directions at once, so neither side waits for
  // the other to drain first. Even seeds go client to server and odd seeds go server to client.
  for (int i = 0; i < kConnections; ++i) {
    Ends e = ends[static_cast<std::size_t>(i)];
    threads.emplace_back([e, i] { EXPECT_TRUE(writeAll(e.client, pattern(kBytes, 2 * i))); });
    threads.emplace_back([e, i] { EXPECT_TRUE(writeAll(e.server, pattern(kBytes, 2 * i + 1))); });
    threads.emplace_back([e, i, &atServer] { atServer[static_cast<std::size_t>(i)] = readUpTo(e.server, kBytes); });
    threads.emplace_back([e, i, &atClient] { atClient[static_cast<std::size_t>(i)] = readUpTo(e.client, kBytes); });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_TRUE(atServer[static_cast<std::size_t>(i)] == pattern(kBytes, 2 * i)) << "connection " << i;
    EXPECT_TRUE(atClient[static_cast<std::size_t>(i)] == pattern(kBytes, 2 * i + 1)) << "connection " << i;
  }

  for (Ends& e : ends) {
    ::close(e.client);
    ::close(e.server);
  }
  // Closing both plaintext ends must end every connection on both terminators; this wait is what
  // checks it.
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0 && clients->Connections() == 0; }));
}

TEST_F(TerminatorTest, TheServerChoosesWhomToTalkTo) {
  struct Case {
    std::string name;
    const KeyPair* clientIdentity;
    bool serverTrustsClient;  // else the pool is empty, as after an unparsable text
    const KeyPair* clientTrusts;
    int minVersion = 0;
    int maxVersion = 0;
    bool accepted;
    std::string outcome;  // the version when accepted, else the reason
  } cases[] = {
      {"good client, TLS 1.3", client_, true, server_, 0, 0, true, "TLSv1.3"},
      {"good client, TLS 1.2", client_, true, server_, 0, TLS1_2_VERSION, true, "TLSv1.2"},
      {"no client certificate", nullptr, true, server_, 0, 0, false, "tlsv13 alert certificate required"},
      {"no client certificate, TLS 1.2", nullptr, true, server_, 0, TLS1_2_VERSION, false,
       "sslv3 alert handshake failure"},
      {"certificate of another authority", stranger_, true, server_, 0, 0, false, "tlsv1 alert unknown ca"},
      {"certificate of another authority, TLS 1.2", stranger_, true, server_, 0, TLS1_2_VERSION, false,
       "tlsv1 alert unknown ca"},
      {"empty trust pool", client_, false, server_, 0, 0, false, "tlsv1 alert unknown ca"},
      {"TLS 1.1", client_, true, server_, TLS1_1_VERSION, TLS1_1_VERSION, false, "tlsv1 alert protocol version"},
      {"client does not trust the server", client_, true, stranger_, 0, 0, false, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty vector gives the server no roots, so it cannot verify any client certificate.
    auto servers = terminator(serverContext(c.serverTrustsClient ? rootsOf(*client_) : std::vector<X509Ptr>{}));
    auto [a, b] = wire();
    int plain = wrap(*servers, a);
    // Waits in the socket pair until the handshake is done.
    ASSERT_TRUE(writeAll(plain, "s"));
    // The client side of the handshake runs on the raw wire end `b` in the test thread, so its
    // version, ALPN and refusal text can be compared directly.
    testing::HandshakeOutcome got =
        testing::TryHandshake(*clientContext(c.clientIdentity, *c.clientTrusts, c.minVersion, c.maxVersion), b);
    EXPECT_EQ(got.accepted, c.accepted) << got.refusal;
    if (c.accepted) {
      EXPECT_EQ(got.version, c.outcome);
      EXPECT_EQ(got.alpn, "h2");
      EXPECT_EQ(servers->Connections(), 1u);
    } else {
      EXPECT_EQ(got.refusal, c.outcome);
      // The connection is dropped on both of its sides.
      EXPECT_TRUE(seesEnd(plain));
      EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0; }));
    }
    ::close(b);
    ::close(plain);
  }
}

TEST_F(TerminatorTest, APlainTextPeerIsDropped) {
  auto servers = terminator(serverContext(rootsOf(*client_)));
  auto [a, b] = wire();
  int plain = wrap(*servers, a);
  // This is an HTTP/2 preface padded with zeros, sent where a TLS record is expected, so the
  // server's handshake fails on the first bytes.
  ASSERT_TRUE(writeAll(b, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\0')));
  EXPECT_TRUE(seesEnd(plain));
  bool ended = false;
  readUpTo(b, 1 << 20, &ended);  // an alert may come first
  EXPECT_TRUE(ended);
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0; }));
  ::close(b);
  ::close(plain);
}

TEST_F(TerminatorTest, AHandshakeThatDoesNotFinishInTimeIsDropped) {
  // The 200 ms limit is far below the 10 s quiet spell in seesEnd, so the timeout, not the helper,
  // is what ends both reads.
  auto servers = terminator(serverContext(rootsOf(*client_)), {.handshakeLimit = 200ms});
  auto [a, b] = wire();
  int plain = wrap(*servers, a);
  // The peer says nothing at all.
  EXPECT_TRUE(seesEnd(plain));
  EXPECT_TRUE(seesEnd(b));
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0; }));
  ::close(b);
  ::close(plain);
}

TEST_F(TerminatorTest, EndsTravelInOrder) {
  auto servers = terminator(serverContext(rootsOf(*client_)));
  auto clients = terminator(clientContext(client_, *server_));
  auto [a, b] = wire();
  int serverPlain = wrap(*servers, a);
  int clientPlain = wrap(*clients, b);
  // What the client wrote before it closed arrives, then the end.
  std::string hello = pattern(300'000, 7);
  ASSERT_TRUE(writeAll(clientPlain, hello));
  ::close(clientPlain);
  bool ended = false;
  // Asking for one byte more than was sent makes readUpTo keep reading past the data until it sees
  // the end, and the result must still be exactly `hello`.
  EXPECT_TRUE(readUpTo(serverPlain, hello.size() + 1, &ended) == hello);
  EXPECT_TRUE(ended);
  // The client side ends by itself: its plaintext peer closed and close_notify has gone out.
  EXPECT_TRUE(waitFor([&] { return clients->Connections() == 0; }));
  // The server side ends once its plaintext peer closes as well.
  EXPECT_EQ(servers->Connections(), 1u);
  ::close(serverPlain);
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0; }));

  // A few bytes and the close at once, which the loop learns of together:
  // the end must not wait for another wake-up that never comes.
  auto [c, d] = wire();
  serverPlain = wrap(*servers, c);
  clientPlain = wrap(*clients, d);
  ASSERT_TRUE(writeAll(clientPlain, "hi"));
  ASSERT_EQ(readUpTo(serverPlain, 2), "hi");
  ASSERT_TRUE(writeAll(serverPlain, "bye"));
  ::close(serverPlain);
  // Four bytes are requested but only three were sent, so the read goes on until it sees the end.
  EXPECT_EQ(readUpTo(clientPlain, 4, &ended), "bye");
  EXPECT_TRUE(ended);
  ::close(clientPlain);
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0 && clients->Connections() == 0; }));
}

TEST_F(TerminatorTest, ShutdownCutsEveryConnectionAtOnce) {
  auto servers = terminator(serverContext(rootsOf(*client_)));
  auto clients = terminator(clientContext(client_, *server_));
  std::vector<std::pair<int, int>> plains;
  for (int i = 0; i < 3; ++i) {
    auto [a, b] = wire();
    plains.emplace_back(wrap(*servers, a), wrap(*clients, b));
    ASSERT_TRUE(writeAll(plains.back().second, "ping"));
    ASSERT_EQ(readUpTo(plains.back().first, 4), "ping");
  }
  servers->Shutdown();
  // No wait is needed here, because Shutdown closes every connection before it returns.
  EXPECT_EQ(servers->Connections(), 0u);
  for (auto [server, client] : plains) {
    EXPECT_TRUE(seesEnd(server));
    // The client terminator's connections end as well, since their wires were shut down from the
    // server side.
    EXPECT_TRUE(seesEnd(client));
    ::close(server);
    ::close(client);
  }
  auto [a, b] = wire();
  // A Wrap after Shutdown must fail and still close `a`, which `b` then sees as the end.
  Result<int> late = servers->Wrap(a);
  EXPECT_FALSE(late);
  EXPECT_TRUE(seesEnd(b)) << "the descriptor given to a shut-down terminator is closed";
  ::close(b);
}

TEST_F(TerminatorTest, AReaderThatStopsHoldsBackOnlyItsOwnWriter) {
  auto servers = terminator(serverContext(rootsOf(*client_)));
  auto clients = terminator(clientContext(client_, *server_));
  auto [a1, b1] = wire();
  int stuckServer = wrap(*servers, a1);
  int stuckClient = wrap(*clients, b1);
  auto [a2, b2] = wire();
  int server = wrap(*servers, a2);
  int client = wrap(*clients, b2);

  // The server side of the first connection never reads: the client's writes
  // stop being taken after a bounded amount.
  ::fcntl(stuckClient, F_SETFL, ::fcntl(stuckClient, F_GETFL) | O_NONBLOCK);
  std::string chunk(64 * 1024, 'x');
  std::size_t taken = 0;
  // The loop stops after 20 empty rounds in a row (about 200 ms with no progress), or at a 64 MiB
  // cap if back-pressure never starts.
  for (int quietRounds = 0; quietRounds < 20 && taken < (64u << 20);) {
    ssize_t n = ::send(stuckClient, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      quietRounds = 0;
    } else {
      ++quietRounds;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Socket buffers along the way and one chunk per terminator side.
  EXPECT_LT(taken, 8u << 20);

  // Meanwhile the other connection is served both ways.
  std::string big = pattern(2 << 20, 3);
  std::thread writer([&] { EXPECT_TRUE(writeAll(client, big)); });
  EXPECT_TRUE(readUpTo(server, big.size()) == big);
  writer.join();
  ASSERT_TRUE(writeAll(server, "done"));
  EXPECT_EQ(readUpTo(client, 4), "done");

  // Once the reader reads again everything arrives.
  EXPECT_EQ(readUpTo(stuckServer, taken).size(), taken);
  for (int fd : {stuckServer, stuckClient, server, client}) ::close(fd);
  EXPECT_TRUE(waitFor([&] { return servers->Connections() == 0 && clients->Connections() == 0; }));
}

}  // namespace
}  // namespace calvane::transport::tls
