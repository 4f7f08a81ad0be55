/*
 * Runs the health service behind a real gRPC server and checks Check, List and Watch, and that a
 * server shutdown ends a Watch that would otherwise stay open.
 */
#include "src/transport/health_service.h"

#include <gtest/gtest.h>

#include "src/transport/in_process_server_test_util.h"

namespace calvane::transport {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

TEST(HealthServiceTest, CheckListAndWatch) {
  HealthService health;
  // With the empty name set by the constructor, two names are registered, which List must return.
  health.SetServingStatus("plugin", HealthCheckResponse::SERVING);
  testing::InProcessServer server({&health});
  auto stub = grpc::health::v1::Health::NewStub(server.channel);

  struct Case {
    std::string service;
    grpc::StatusCode code;
    HealthCheckResponse::ServingStatus status;
  } cases[] = {
      {"", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"plugin", grpc::StatusCode::OK, HealthCheckResponse::SERVING},
      {"BackupItemAction", grpc::StatusCode::NOT_FOUND, HealthCheckResponse::UNKNOWN},
  };
  // For an unknown name Check fails with NOT_FOUND and leaves the response at its default,
  // UNKNOWN.
  for (const Case& c : cases) {
    grpc::ClientContext context;
    HealthCheckRequest request;
    request.set_service(c.service);
    HealthCheckResponse response;
    grpc::Status status = stub->Check(&context, request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.service;
    if (!status.ok()) {
      EXPECT_EQ(status.error_message(), "unknown service");
    }
    EXPECT_EQ(response.status(), c.status) << c.service;
  }

  grpc::ClientContext listContext;
  grpc::health::v1::HealthListResponse list;
  ASSERT_TRUE(stub->List(&listContext, {}, &list).ok());
  ASSERT_EQ(list.statuses().size(), 2u);
  EXPECT_EQ(list.statuses().at("").status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(list.statuses().at("plugin").status(), HealthCheckResponse::SERVING);

  // Unlike Check, Watch answers an unknown name with SERVICE_UNKNOWN instead of failing.
  for (auto [name, want] :
       {std::pair{"plugin", HealthCheckResponse::SERVING}, std::pair{"other", HealthCheckResponse::SERVICE_UNKNOWN}}) {
    grpc::ClientContext watchContext;
    HealthCheckRequest request;
    request.set_service(name);
    auto watch = stub->Watch(&watchContext, request);
    HealthCheckResponse update;
    ASSERT_TRUE(watch->Read(&update));
    EXPECT_EQ(update.status(), want);
    // The handler only polls for cancellation, so without TryCancel the next Read would block for
    // ever.
    watchContext.TryCancel();
    EXPECT_FALSE(watch->Read(&update));
    // The handler returns CANCELLED itself, so the status is the same whoever ended the call.
    EXPECT_EQ(watch->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
}

// A watch never ends by itself, so the server's shutdown must end it.
TEST(HealthServiceTest, ShutdownEndsAnOpenWatch) {
  HealthService health;
  testing::InProcessServer server({&health});
  auto stub = grpc::health::v1::Health::NewStub(server.channel);
  grpc::ClientContext context;
  auto watch = stub->Watch(&context, HealthCheckRequest());
  HealthCheckResponse update;
  ASSERT_TRUE(watch->Read(&update));
  EXPECT_EQ(update.status(), HealthCheckResponse::SERVING);

  // A deadline of now makes shutdown cancel calls still running instead of waiting for them.
  server.server->Shutdown(std::chrono::system_clock::now());
  EXPECT_FALSE(watch->Read(&update));
  // The client sees the stream broken rather than a clean end.
  EXPECT_FALSE(watch->Finish().ok());
}

}  // namespace
}  // namespace calvane::transport
