// Helpers for tests that run the transport probe under the stand-in host.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/tools/fake_host/plugin_process.h"

namespace calvane::integration {

inline fakehost::PluginOptions ProbeOptions() {
  fakehost::PluginOptions o;
  o.binary = CALVANE_TRANSPORT_PROBE;
  return o;
}

// Starts the probe and waits for its handshake; fails the test otherwise.
inline std::unique_ptr<fakehost::PluginProcess> StartServing(fakehost::PluginOptions options = ProbeOptions()) {
  Result<std::unique_ptr<fakehost::PluginProcess>> p = fakehost::PluginProcess::Start(std::move(options));
  EXPECT_TRUE(p) << p.error().Text();
  if (!p) return nullptr;
  Result<fakehost::Handshake> h = (*p)->WaitHandshake();
  EXPECT_TRUE(h) << h.error().Text();
  if (!h) return nullptr;
  return std::move(*p);
}

// Shuts the process down through its controller and checks that it exits 0.
inline void ShutDownCleanly(fakehost::PluginProcess& p) {
  grpc::Status status = p.Shutdown();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  Result<fakehost::ExitStatus> exit = p.WaitExit();
  ASSERT_TRUE(exit) << exit.error().Text();
  EXPECT_EQ(*exit, (fakehost::ExitStatus{0, std::nullopt})) << fakehost::DescribeExit(*exit) << "\n" << p.Stderr();
}

// The transport's JSON records on standard error whose message is `message`.
inline std::vector<std::string> Records(const std::string& stderrText, const std::string& message) {
  std::vector<std::string> out;
  std::regex record(R"re(\{"@level":"[a-z]+","@message":")re" + message + R"re(",[^\n]*\}\n)re");
  for (std::sregex_iterator it(stderrText.begin(), stderrText.end(), record), end; it != end; ++it) {
    out.push_back(it->str());
  }
  return out;
}

// The timestamp form of every transport record.
inline const std::string kTimestamp = R"re("@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)")re";

}  // namespace calvane::integration
