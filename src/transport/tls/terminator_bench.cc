// What the terminator costs per round trip: a client-side and a server-side
// terminator on the two ends of one socket pair, an echo behind the server,
// messages of a gRPC call's size going back and forth; beside it the same
// echo with no TLS at all.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "src/transport/tls/terminator.h"

namespace calvane::transport::tls {
namespace {

KeyPair identity() {
  Result<CertificatePem> pem = NewSelfSignedCertificate();
  Result<KeyPair> pair = ReadKeyPair(*pem);
  return std::move(*pair);
}

std::vector<X509Ptr> rootsOf(const KeyPair& k) {
  std::vector<X509Ptr> roots;
  X509_up_ref(k.certificate.get());
  roots.emplace_back(k.certificate.get());
  return roots;
}

void blocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

bool readExactly(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const char* buf, std::size_t n) {
  while (n > 0) {
    ssize_t put = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// CPU used so far by this process's threads of the terminator, in seconds.
double terminatorCpuSeconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != kTerminatorThreadName) continue;
    std::ifstream statFile(task.path() / "stat");
    std::string stat;
    std::getline(statFile, stat);
    unsigned long utime = 0, stime = 0;
    std::size_t close = stat.rfind(')');
    if (close != std::string::npos &&
        std::sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) ==
            2) {
      total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return total;
}

// Echoes messages of `size` bytes until the connection ends.
std::thread echo(int fd, std::size_t size) {
  return std::thread([fd, size] {
    std::string buf(size, '\0');
    while (readExactly(fd, buf.data(), size) && writeAll(fd, buf.data(), size)) {
    }
    ::close(fd);
  });
}

void roundTrips(benchmark::State& state, int client, std::size_t size) {
  std::string message(size, 'm');
  std::string back(size, '\0');
  for (auto _ : state) {
    if (!writeAll(client, message.data(), size) || !readExactly(client, back.data(), size)) {
      state.SkipWithError("the connection ended");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
}

void BM_RoundTripThroughTerminators(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  static KeyPair* server = new KeyPair(identity());
  static KeyPair* client = new KeyPair(identity());
  auto servers = *Terminator::New(*TlsContext::NewServer(*server, rootsOf(*client)));
  auto clients = *Terminator::New(*TlsContext::NewClient(client, rootsOf(*server), "localhost"));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  int serverPlain = *servers->Wrap(fds[0]);
  int clientPlain = *clients->Wrap(fds[1]);
  blocking(serverPlain);
  blocking(clientPlain);
  std::thread echoing = echo(serverPlain, size);
  // The handshake happens on the first trip, outside the measurement.
  std::string first(size, 'f');
  writeAll(clientPlain, first.data(), size);
  readExactly(clientPlain, first.data(), size);

  const double before = terminatorCpuSeconds();
  roundTrips(state, clientPlain, size);
  const double used = terminatorCpuSeconds() - before;
  // Both terminators, each once per round trip.
  state.counters["terminator_us_per_side"] = benchmark::Counter(used * 1e6 / 2, benchmark::Counter::kAvgIterations);
  ::close(clientPlain);
  echoing.join();
}
BENCHMARK(BM_RoundTripThroughTerminators)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();

void BM_RoundTripInTheClear(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread echoing = echo(fds[0], size);
  roundTrips(state, fds[1], size);
  ::close(fds[1]);
  echoing.join();
}
BENCHMARK(BM_RoundTripInTheClear)->Arg(64)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();

}  // namespace
}  // namespace calvane::transport::tls

BENCHMARK_MAIN();
