/*
 * Tests the exec credential cache with generated shell scripts as plug-ins. Each script appends a
 * line to a runs file in its temporary directory, and runs() counts those lines to show how often
 * the plug-in actually ran. Every test makes a new TempDir, so the command path and therefore the
 * process-wide slot key differ, and no test sees another's cached credential.
 */
#include "src/kube/exec_credential.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include "src/base/rfc3339.h"

#include "src/kube/kube_test_util.h"

namespace calvane::kube {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

constexpr char kV1[] = "client.authentication.k8s.io/v1";

// A plug-in script that counts its runs in <dir>/runs, runs the shell lines
// `pre` and prints `status` (a JSON object) in an ExecCredential of
// `api_version`.
ExecConfig plugin(const TempDir& dir, std::string_view status, std::string_view pre = "",
                  std::string apiVersion = kV1) {
  // The heredoc is not quoted, so the shell expands $ expressions inside status. The first test
  // uses this to echo back its arguments and environment.
  std::string script = fmt::format(R"(#!/bin/sh
echo run >> "{0}/runs"
{1}
cat <<END
{{"kind":"ExecCredential","apiVersion":"{2}","status":{3}}}
END
)",
                                   dir.path(), pre, apiVersion, status);
  ExecConfig exec;
  exec.command = dir.Write("plugin.sh", script, 0755);
  exec.apiVersion = std::move(apiVersion);
  exec.interactiveMode = "Never";
  return exec;
}

int runs(const TempDir& dir) {
  std::ifstream in(dir.Path("runs"));
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(ExecCredentialTest, PassesArgsAndEnvironmentAndReadsTheCredential) {
  TempDir dir;
  // The token is built from what the plug-in received.
  ExecConfig exec = plugin(dir, R"x({"token":"$1-$2-$CALVANE_X-$(echo "$KUBERNETES_EXEC_INFO" | tr -d '"{}:,')"})x");
  exec.args = {"first", "two words"};
  exec.env = {{"CALVANE_X", "x1"}};
  Result<ExecCredential> cred = GetExecCredential(exec);
  ASSERT_TRUE(cred) << cred.error().Text();
  EXPECT_EQ(cred->token,
            "first-two words-x1-kindExecCredentialapiVersionclient.authentication.k8s.io/v1specinteractivefalse");
  EXPECT_EQ(runs(dir), 1);
}

// Each case makes three calls and counts runs: a kept credential gives 1 run, and an already
// expired one gives 3.
TEST(ExecCredentialTest, KeepsTheCredentialUntilItExpires) {
  struct Case {
    std::string name;
    std::string expiry;  // empty: none
    int wantRuns;        // after three calls
  } cases[] = {
      {"no expiry: kept", "", 1},
      {"expires in an hour: kept", FormatRfc3339(std::chrono::system_clock::now() + std::chrono::hours(1), 0), 1},
      {"already expired: run every time", FormatRfc3339(std::chrono::system_clock::now() - std::chrono::seconds(1), 0),
       3},
      // Beyond 2262 the expiry no longer fits in nanoseconds: still the future.
      {"expires in the far future: kept", "2300-01-01T00:00:00Z", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string exp = c.expiry.empty() ? "" : fmt::format(R"(,"expirationTimestamp":"{}")", c.expiry);
    ExecConfig exec = plugin(dir, fmt::format(R"({{"token":"tok"{}}})", exp));
    for (int i = 0; i < 3; ++i) {
      Result<ExecCredential> cred = GetExecCredential(exec);
      ASSERT_TRUE(cred) << cred.error().Text();
      EXPECT_EQ(cred->token, "tok");
    }
    EXPECT_EQ(runs(dir), c.wantRuns);
  }
}

TEST(ExecCredentialTest, RefusedCredentialIsFetchedAgain) {
  TempDir dir;
  ExecConfig exec = plugin(dir, R"({"token":"tok"})");
  Result<ExecCredential> cred = GetExecCredential(exec);
  ASSERT_TRUE(cred);
  // A credential unequal to the cached one must leave the cache alone, so the next call does not
  // run the plug-in.
  ForgetExecCredential(exec, ExecCredential{.token = "some other", .certPem = "", .keyPem = ""});
  ASSERT_TRUE(GetExecCredential(exec));
  EXPECT_EQ(runs(dir), 1) << "forgetting a credential that is no longer cached changes nothing";
  ForgetExecCredential(exec, *cred);
  ASSERT_TRUE(GetExecCredential(exec));
  EXPECT_EQ(runs(dir), 2);
}

TEST(ExecCredentialTest, ConcurrentCallersShareOneRun) {
  TempDir dir;
  // The 0.2 s sleep keeps the first run going long enough for all 8 threads to overlap and queue
  // on the slot's run lock.
  ExecConfig exec = plugin(dir, R"({"token":"tok"})", "sleep 0.2");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(GetExecCredential(exec)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs(dir), 1);
}

TEST(ExecCredentialTest, FailuresNameTheCommandButNeverTheOutput) {
  struct Case {
    std::string name;
    std::string status;
    std::string pre;
    std::string apiVersion;  // printed; the configuration always asks for v1
    std::string want;
  } cases[] = {
      {"non-zero exit", R"({"token":"hunter2"})", "echo hunter2; exit 3", kV1, "failed with exit code 3"},
      {"not JSON", R"({"token":"hunter2"})", "echo hunter2", kV1, "not an ExecCredential"},
      {"other API version", R"({"token":"hunter2"})", "", "client.authentication.k8s.io/v1beta1",
       "plugin returned version client.authentication.k8s.io/v1beta1"},
      {"no credential", R"({"expirationTimestamp":"2030-01-01T00:00:00Z"})", "", kV1,
       "didn't return a token or cert/key pair"},
      {"certificate without key", R"({"clientCertificateData":"hunter2"})", "", kV1,
       "returned only certificate or key, not both"},
      {"bad expiry", R"({"token":"hunter2","expirationTimestamp":"tomorrow"})", "", kV1, "expirationTimestamp"},
      {"killed", R"({"token":"hunter2"})", "kill -9 $$", kV1, "killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ExecConfig exec = plugin(dir, c.status, c.pre, c.apiVersion);
    // plugin() set apiVersion to the printed version; resetting it to v1 makes the configuration
    // ask for v1 in every case.
    exec.apiVersion = kV1;
    Result<ExecCredential> cred = GetExecCredential(exec);
    ASSERT_FALSE(cred);
    EXPECT_THAT(cred.error().Text(), HasSubstr(c.want));
    // The script prints the marker token in every case, so this checks that no failure path copies
    // plug-in output into the error.
    EXPECT_THAT(cred.error().Text(), Not(HasSubstr("hunter2")));
    // Only this case checks that the error names the command.
    if (c.name == "non-zero exit") {
      EXPECT_THAT(cred.error().Text(), HasSubstr(exec.command));
    }
  }

  ExecConfig missing{.command = "calvane-no-such-plugin",
                     .args = {},
                     .env = {},
                     .apiVersion = kV1,
                     .baseDir = "",
                     .interactiveMode = "Never"};
  Result<ExecCredential> cred = GetExecCredential(missing);
  ASSERT_FALSE(cred);
  EXPECT_THAT(cred.error().Text(), HasSubstr("\"calvane-no-such-plugin\": executable file not found in $PATH"));

  // The command is still missing, yet the interactive check runs before the lookup, so its error
  // is the one reported.
  missing.interactiveMode = "Always";
  cred = GetExecCredential(missing);
  ASSERT_FALSE(cred);
  EXPECT_THAT(cred.error().Text(), HasSubstr("standard input is not a terminal"));
}

}  // namespace
}  // namespace calvane::kube
