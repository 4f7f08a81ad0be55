// Output capture seen from the host: what the program prints after the
// handshake arrives on StreamStdio, and nothing more reaches descriptor 1.
#include <gtest/gtest.h>

#include "plugin/grpc_stdio.grpc.pb.h"
#include "probe.grpc.pb.h"
#include "test/integration/probe_host.h"

namespace calvane::integration {
namespace {

void print(const std::shared_ptr<grpc::Channel>& channel, probe::PrintRequest::Via via, const std::string& text,
           int repeat = 1) {
  grpc::ClientContext context;
  probe::PrintRequest request;
  request.set_via(via);
  request.set_text(text);
  request.set_repeat(repeat);
  probe::PrintResponse response;
  grpc::Status status = probe::Probe::NewStub(channel)->Print(&context, request, &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
}

// Reads chunks until both channels hold at least the given number of bytes.
struct Received {
  std::string out, err;
  std::size_t largestChunk = 0;
};
void readUntil(grpc::ClientReader<plugin::StdioData>& stream, Received& got, std::size_t outBytes,
               std::size_t errBytes) {
  plugin::StdioData data;
  while (got.out.size() < outBytes || got.err.size() < errBytes) {
    ASSERT_TRUE(stream.Read(&data));
    ASSERT_FALSE(data.data().empty());
    got.largestChunk = std::max(got.largestChunk, data.data().size());
    if (data.channel() == plugin::StdioData::STDOUT) {
      got.out += data.data();
    } else {
      ASSERT_EQ(data.channel(), plugin::StdioData::STDERR);
      got.err += data.data();
    }
  }
}

TEST(StdioProcessTest, PrintedOutputReachesStreamStdioOnItsChannel) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  auto channel = p->Connect();

  // Nobody streams yet: the text waits in the pipe.
  print(channel, probe::PrintRequest::PRINTF, "early ");
  print(channel, probe::PrintRequest::STDERR_FPUTS, "first ");

  grpc::ClientContext context;
  auto stream = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&context, google::protobuf::Empty());
  Received got;
  readUntil(*stream, got, 6, 6);
  EXPECT_EQ(got.out, "early ");
  EXPECT_EQ(got.err, "first ");

  std::string block;
  for (int i = 0; i < 3000; ++i) block.push_back(static_cast<char>('a' + i % 26));
  print(channel, probe::PrintRequest::PRINTF, block);
  print(channel, probe::PrintRequest::COUT, "cout ");
  print(channel, probe::PrintRequest::CERR, "cerr ");
  print(channel, probe::PrintRequest::CLOG, "clog ");
  // Writers bound to descriptor 2 before the handshake bypass the capture.
  print(channel, probe::PrintRequest::EARLY_STDERR, "logger-line\n");
  print(channel, probe::PrintRequest::CERR, "end");
  readUntil(*stream, got, 6 + block.size() + 5, 6 + 5 + 5 + 3);
  EXPECT_EQ(got.out, "early " + block + "cout ");
  EXPECT_EQ(got.err, "first cerr clog end");
  EXPECT_LE(got.largestChunk, 1024u);
  EXPECT_TRUE(p->WaitStderr("logger-line\n"));
  EXPECT_EQ(p->Stderr().find("cerr"), std::string::npos);

  context.TryCancel();
  ShutDownCleanly(*p);
  // Descriptor 1 carried the handshake line and nothing else.
  EXPECT_EQ(p->Stdout(), "1|2|unix|" + p->handshake()->address + "|grpc|\n");
}

TEST(StdioProcessTest, LargeOutputIsDeliveredWholeAndInOrder) {
  auto p = StartServing();
  ASSERT_TRUE(p);
  auto channel = p->Connect();
  grpc::ClientContext context;
  auto stream = plugin::GRPCStdio::NewStub(channel)->StreamStdio(&context, google::protobuf::Empty());
  // Far more than a pipe holds: the writer waits for the stream to take it.
  std::string line = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcde\n";
  std::thread writer([&] { print(channel, probe::PrintRequest::COUT, line, 4096); });
  Received got;
  readUntil(*stream, got, line.size() * 4096, 0);
  writer.join();
  std::string want;
  for (int i = 0; i < 4096; ++i) want += line;
  EXPECT_TRUE(got.out == want);
  EXPECT_LE(got.largestChunk, 1024u);
  context.TryCancel();
  ShutDownCleanly(*p);
}

}  // namespace
}  // namespace calvane::integration
