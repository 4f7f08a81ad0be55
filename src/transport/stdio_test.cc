#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "src/transport/in_process_server_test_util.h"
#include "src/transport/output_capture.h"
#include "src/transport/stdio_service.h"

namespace calvane::transport {
namespace {

std::string readAll(int fd) {
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  return all;
}

// The transport log written to a pipe, read back once the logger is gone.
struct LogPipe {
  LogPipe() {
    EXPECT_EQ(::pipe(fds), 0);
    log = std::make_unique<TransportLogger>(fds[1]);
    ::close(fds[1]);
  }
  std::string Contents() {
    log.reset();
    std::string all = readAll(fds[0]);
    ::close(fds[0]);
    return all;
  }
  int fds[2];
  std::unique_ptr<TransportLogger> log;
};

TEST(CopyStdioTest, HandsOnChunksOfAtMost1024BytesUntilEof) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string sent;
  for (int i = 0; i < 5000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
  std::thread writer([&] {
    // Two writes of uneven size, so chunk edges do not line up with writes.
    EXPECT_EQ(::write(fds[1], sent.data(), 1500), 1500);
    EXPECT_EQ(::write(fds[1], sent.data() + 1500, sent.size() - 1500), static_cast<ssize_t>(sent.size() - 1500));
    ::close(fds[1]);
  });
  LogPipe log;
  std::string received;
  CopyStdio(
      fds[0], plugin::StdioData::STDERR,
      [&](plugin::StdioData::Channel channel, std::string_view chunk) {
        EXPECT_EQ(channel, plugin::StdioData::STDERR);
        EXPECT_FALSE(chunk.empty());
        EXPECT_LE(chunk.size(), kStdioChunkSize);
        received.append(chunk);
        return true;
      },
      *log.log);
  writer.join();
  ::close(fds[0]);
  EXPECT_EQ(received, sent);
  std::string records = log.Contents();
  EXPECT_NE(records.find(R"("@level":"debug","@message":"stdio EOF, exiting copy loop")"), std::string::npos)
      << records;
}

TEST(CopyStdioTest, ReadErrorIsLoggedAndStopsTheCopy) {
  int dir = ::open("/", O_RDONLY | O_DIRECTORY);
  LogPipe log;
  CopyStdio(
      dir, plugin::StdioData::STDOUT, [](auto, auto) { return true; }, *log.log);
  ::close(dir);
  std::string records = log.Contents();
  EXPECT_NE(records.find(R"("@level":"warn","@message":"error copying stdio data, stopping copy",)"
                         R"("@timestamp":)"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find(R"("err":"read STDOUT: is a directory")"), std::string::npos) << records;
}

TEST(StdioServiceTest, ChunksWaitForACallAndArriveInOrder) {
  StdioService stdio;
  testing::InProcessServer server({&stdio});
  auto stub = plugin::GRPCStdio::NewStub(server.channel);

  // No call runs yet: the offer is not taken.
  auto first = std::async(std::launch::async, [&] { return stdio.Offer(plugin::StdioData::STDOUT, "one"); });
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

  grpc::ClientContext context;
  auto stream = stub->StreamStdio(&context, google::protobuf::Empty());
  EXPECT_TRUE(first.get());
  std::thread more([&] {
    EXPECT_TRUE(stdio.Offer(plugin::StdioData::STDERR, "two"));
    EXPECT_TRUE(stdio.Offer(plugin::StdioData::STDOUT, "three"));
  });
  plugin::StdioData data;
  std::vector<std::pair<plugin::StdioData::Channel, std::string>> got;
  for (int i = 0; i < 3 && stream->Read(&data); ++i) got.emplace_back(data.channel(), data.data());
  more.join();
  EXPECT_EQ(got,
            (std::vector<std::pair<plugin::StdioData::Channel, std::string>>{{plugin::StdioData::STDOUT, "one"},
                                                                             {plugin::StdioData::STDERR, "two"},
                                                                             {plugin::StdioData::STDOUT, "three"}}));

  // A cancel by the host ends the call well.
  context.TryCancel();
  while (stream->Read(&data)) {
  }
  stream->Finish().ok();
  // The server learns of the cancel on its own time.
  while (stdio.RunningCalls() != 0) std::this_thread::yield();

  // With the call gone, offers wait again until Close.
  auto late = std::async(std::launch::async, [&] { return stdio.Offer(plugin::StdioData::STDOUT, "late"); });
  EXPECT_EQ(late.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  stdio.Close();
  EXPECT_FALSE(late.get());
}

TEST(StdioServiceTest, EachChunkGoesToExactlyOneOfSeveralCalls) {
  StdioService stdio;
  testing::InProcessServer server({&stdio});
  auto stub = plugin::GRPCStdio::NewStub(server.channel);
  constexpr int kCalls = 3;
  constexpr int kChunks = 60;
  std::atomic<int> received{0};
  std::vector<std::thread> readers;
  std::vector<std::unique_ptr<grpc::ClientContext>> contexts;
  std::mutex mu;
  std::multiset<std::string> seen;
  for (int i = 0; i < kCalls; ++i) {
    contexts.push_back(std::make_unique<grpc::ClientContext>());
    readers.emplace_back([&, context = contexts.back().get()] {
      auto stream = stub->StreamStdio(context, google::protobuf::Empty());
      plugin::StdioData data;
      while (stream->Read(&data)) {
        std::lock_guard lock(mu);
        seen.insert(data.data());
        ++received;
      }
      stream->Finish().ok();
    });
  }
  for (int i = 0; i < kChunks; ++i) ASSERT_TRUE(stdio.Offer(plugin::StdioData::STDOUT, std::to_string(i)));
  while (received < kChunks) std::this_thread::yield();
  for (auto& c : contexts) c->TryCancel();
  for (auto& r : readers) r.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kChunks));
  for (int i = 0; i < kChunks; ++i) EXPECT_EQ(seen.count(std::to_string(i)), 1u) << i;
}

// Calls never end by themselves: the server's shutdown must end them, both
// one that has sent output and one that has only waited for it.
TEST(StdioServiceTest, ShutdownEndsRunningCalls) {
  StdioService stdio;
  testing::InProcessServer server({&stdio});
  auto stub = plugin::GRPCStdio::NewStub(server.channel);
  grpc::ClientContext sentContext, waitingContext;
  auto sent = stub->StreamStdio(&sentContext, google::protobuf::Empty());
  ASSERT_TRUE(stdio.Offer(plugin::StdioData::STDOUT, "x"));
  plugin::StdioData data;
  ASSERT_TRUE(sent->Read(&data));
  auto waiting = stub->StreamStdio(&waitingContext, google::protobuf::Empty());
  while (stdio.RunningCalls() != 2) std::this_thread::yield();

  server.server->Shutdown(std::chrono::system_clock::now());
  // Shutdown returns once every handler has.
  EXPECT_EQ(stdio.RunningCalls(), 0u);
  EXPECT_FALSE(sent->Read(&data));
  EXPECT_FALSE(waiting->Read(&data));
  sent->Finish().ok();
  waiting->Finish().ok();
}

}  // namespace
}  // namespace calvane::transport
