#include "src/transport/broker.h"

#include <gtest/gtest.h>

#include "src/transport/in_process_server_test_util.h"

namespace calvane::transport {
namespace {

plugin::ConnInfo info(std::uint32_t id, std::string address, std::optional<std::pair<bool, bool>> knock = {}) {
  plugin::ConnInfo i;
  i.set_service_id(id);
  i.set_network("unix");
  i.set_address(std::move(address));
  if (knock) {
    i.mutable_knock()->set_knock(knock->first);
    i.mutable_knock()->set_ack(knock->second);
  }
  return i;
}

TEST(BrokerTest, FilesOneMessagePerSlot) {
  GRPCBroker broker;
  auto t0 = GRPCBroker::Clock::now();
  broker.File(info(1, "a"), t0);
  broker.File(info(1, "b"), t0);                    // full slot: dropped
  broker.File(info(1, "k1", {{true, false}}), t0);  // knock slot of the same id
  broker.File(info(1, "k2", {{true, false}}), t0);  // full knock slot: dropped
  broker.File(info(2, "ack", {{true, true}}), t0);  // an answered knock is a connection message
  broker.File(info(3, "no", {{false, false}}), t0);

  EXPECT_EQ(broker.Connection(1, t0)->address(), "a");
  EXPECT_EQ(broker.Knock(1)->address(), "k1");
  EXPECT_EQ(broker.Connection(2, t0)->address(), "ack");
  EXPECT_FALSE(broker.Knock(2));
  EXPECT_EQ(broker.Connection(3, t0)->address(), "no");

  // Connection slots empty themselves five seconds after filing; knocks stay.
  auto later = t0 + GRPCBroker::kConnectionSlotLifetime;
  EXPECT_FALSE(broker.Connection(1, later));
  EXPECT_TRUE(broker.Knock(1));
  broker.File(info(1, "c"), later);
  EXPECT_EQ(broker.Connection(1, later)->address(), "c");
}

TEST(BrokerTest, FirstStreamToEndClosesTheBrokerForGood) {
  GRPCBroker broker;
  testing::InProcessServer server({broker.Service()});
  auto stub = plugin::GRPCBroker::NewStub(server.channel);

  grpc::ClientContext first;
  auto stream = stub->StartStream(&first);
  ASSERT_TRUE(stream->Write(info(7, "x")));
  stream->WritesDone();
  plugin::ConnInfo reply;
  EXPECT_FALSE(stream->Read(&reply));  // nothing is ever sent back
  EXPECT_TRUE(stream->Finish().ok());
  EXPECT_EQ(broker.Connection(7)->address(), "x");
  EXPECT_TRUE(broker.Closed());

  // A later stream ends, well, at its first message, which is not filed.
  grpc::ClientContext second;
  auto again = stub->StartStream(&second);
  ASSERT_TRUE(again->Write(info(8, "y")));
  EXPECT_FALSE(again->Read(&reply));
  EXPECT_TRUE(again->Finish().ok());
  EXPECT_FALSE(broker.Connection(8));
}

TEST(BrokerTest, CloseEndsRunningStreams) {
  GRPCBroker broker;
  testing::InProcessServer server({broker.Service()});
  auto stub = plugin::GRPCBroker::NewStub(server.channel);
  grpc::ClientContext context;
  auto stream = stub->StartStream(&context);
  ASSERT_TRUE(stream->Write(info(1, "a")));
  // Wait until the message is filed, so the stream is known to be running.
  while (!broker.Connection(1)) std::this_thread::yield();
  broker.Close();
  plugin::ConnInfo reply;
  EXPECT_FALSE(stream->Read(&reply));
  stream->Finish().ok();  // cancelled by the server
}

}  // namespace
}  // namespace calvane::transport
