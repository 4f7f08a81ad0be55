/*
 * Tests the JSON server logger by writing lines through NewJSONLogger into a CapturePipe and
 * comparing the exact bytes read back. Each table case logs one line and returns the source line
 * of its logging call, and the loop puts that number where "@LINE@" stands in the expected text,
 * so "logSource" is checked exactly. Further tests trace an error's location through a chain of
 * wrapped errors, and check that lines that fail to marshal or to write leave the pipe empty and
 * put a complaint on standard error.
 */
#include "src/log/json_logger.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/log/log.h"
#include "src/log/log_test_util.h"

namespace calvane {
namespace store_test {

// Stand-ins for the layers an action's error passes through: the innermost
// one records where it was made, the outer ones add their own stacks.
[[gnu::noinline]] Error readBlockList() { return Error::New("configmap gone"); }
// The definition line of readBlockList, which "error.file" must name. Its stack is the innermost
// one in the test's error chain. The noinline attribute keeps the function as its own frame, so
// the frame lookup can name it.
constexpr int kReadBlockListLine = __LINE__ - 1;
// This Wrap gives the chain an outer stack of its own, and the error location must skip that stack
// in favour of readBlockList's.
[[gnu::noinline]] Error decideItem() { return Error::Wrap(readBlockList(), "deciding"); }

}  // namespace store_test

namespace {

// `log` makes one line and returns the source line of its logging call;
// "@LINE@" in `want` stands for it. An empty `want` means nothing is written.
struct JSONCase {
  // Shown by SCOPED_TRACE when the case fails.
  const char* name;
  std::function<int(FieldLogger&)> log;
  std::string want;
};

// Every expected line has its keys in ascending byte order. Since '@' sorts before any letter,
// "@level", "@logSourceSetBy" and "@message" always come first.
TEST(ServerLoggerTest, WritesTheHostsKeysByteForByte) {
  const JSONCase cases[] = {
      {"action info line",
       [](FieldLogger& l) {
         l.Infof("Executing {} for {}", "backup", "pods");
         return __LINE__ - 1;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"Executing backup for pods","level":"info","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"warning uses the host's word",
       [](FieldLogger& l) {
         // The two level keys differ here: "@level" gets the host's word "warn" from
         // HostLevelHook, while "level" keeps the level's own name "warning".
         l.Warn("slow");
         return __LINE__ - 1;
       },
       R"({"@level":"warn","@logSourceSetBy":"plugin","@message":"slow","level":"warning","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"clashing fields move aside, msg stays",
       [](FieldLogger& l) {
         // "level", "time" and "@message" collide with keys the formatter writes itself, so they
         // reappear as "fields.level", "fields.time" and "fields.@message". "msg" is not one of
         // those names and is written unchanged.
         l.WithField("level", "x")
             .WithField("time", "t")
             .WithField("@message", "m")
             .WithField("msg", "kept")
             .Error("e");
         // The recorded location is the line of the .Error call that ends the chain, not the line
         // of the first WithField.
         return __LINE__ - 1;
       },
       R"({"@level":"error","@logSourceSetBy":"plugin","@message":"e","fields.@message":"m","fields.level":"x","fields.time":"t","level":"error","logSource":"src/log/json_logger_test.cc:@LINE@","msg":"kept"})"},
      {"escapes (a byte that is not UTF-8 becomes U+FFFD)",
       [](FieldLogger& l) {
         l.Infof("<b> & {}", "\u2028\xff\"\n");
         return __LINE__ - 1;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"\u003cb\u003e \u0026 \u2028\ufffd\"\n","level":"info","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"typed values",
       [](FieldLogger& l) {
         // Typed fields are written as bare JSON values: -3, true, and 1e21 as 1e+21. An empty
         // message still writes "@message":"".
         l.WithField("count", std::int64_t{-3}).WithField("ratio", 1e21).WithField("ok", true).Info("");
         return __LINE__ - 1;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"","count":-3,"level":"info","logSource":"src/log/json_logger_test.cc:@LINE@","ok":true,"ratio":1e+21})"},
      {"error without a stack anywhere",
       [](FieldLogger& l) {
         // Neither error in this chain recorded a stack, so ErrorLocationHook adds nothing. Only
         // the text "reading: EOF" is written.
         l.WithError(Error::Wrapf(Error::Plain("EOF"), "reading")).Error("failed");
         return __LINE__ - 1;
       },
       R"({"@level":"error","@logSourceSetBy":"plugin","@message":"failed","error":"reading: EOF","level":"error","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"error's own location wins over its stack",
       [](FieldLogger& l) {
         // An ErrorLocation payload is used as given, and whatever stack New recorded is not
         // consulted.
         l.WithError(Error::New("remote").With(ErrorLocation{"pkg/remote.go", 12, "pkg.Remote"})).Error("x");
         return __LINE__ - 1;
       },
       R"({"@level":"error","@logSourceSetBy":"plugin","@message":"x","error":"remote","error.file":"pkg/remote.go:12","error.function":"pkg.Remote","level":"error","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"preset error.file is kept",
       [](FieldLogger& l) {
         // A preset "error.file" makes the hook skip the line entirely, so "error.function" is not
         // added either.
         l.WithError(Error::New("boom")).WithField("error.file", "given").Error("x");
         return __LINE__ - 1;
       },
       R"({"@level":"error","@logSourceSetBy":"plugin","@message":"x","error":"boom","error.file":"given","level":"error","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"error-typed field not named error",
       [](FieldLogger& l) {
         // ErrorLocationHook looks only at the key "error". An error under any other key is
         // written as its text, with no location fields.
         l.WithField("cause", Error::New("boom")).Info("x");
         return __LINE__ - 1;
       },
       R"({"@level":"info","@logSourceSetBy":"plugin","@message":"x","cause":"boom","level":"info","logSource":"src/log/json_logger_test.cc:@LINE@"})"},
      {"debug dropped at info",
       [](FieldLogger& l) {
         // Debugf checks the level before formatting, so at info level nothing is formatted or
         // written.
         l.Debugf("hidden {}", 1);
         return __LINE__ - 1;
       },
       ""},
  };
  for (const JSONCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pipe and logger, so one case's output cannot leak into the next.
    CapturePipe pipe;
    auto log = NewJSONLogger(pipe.WriteFd());
    int line = c.log(*log);
    std::string want = c.want;
    // Only the first "@LINE@" is replaced; 6 is its length.
    if (auto at = want.find("@LINE@"); at != std::string::npos) want.replace(at, 6, std::to_string(line));
    // Every written line ends with a newline. An empty want expects no bytes at all.
    EXPECT_EQ(pipe.Read(), want.empty() ? "" : want + "\n");
  }
}

TEST(ServerLoggerTest, ErrorLocationComesFromTheInnermostStack) {
  CapturePipe pipe;
  auto log = NewJSONLogger(pipe.WriteFd());
  // Wrapped twice more with stacks of their own, and once without.
  Error err = Error::Wrapf(Error::WithStack(store_test::decideItem()), "executing");
  log->WithError(err).Error("Error executing action");
  const int line = __LINE__ - 1;
  // Doubled braces are literal braces for fmt::format. The R"x(...)x" delimiter is needed because
  // that segment contains ')' followed by '"', which would end an R"( string.
  EXPECT_EQ(pipe.Read(),
            fmt::format(R"({{"@level":"error","@logSourceSetBy":"plugin","@message":"Error executing action",)"
                        R"("error":"executing: deciding: configmap gone",)"
                        R"("error.file":"src/log/json_logger_test.cc:{}",)"
                        R"x("error.function":"calvane::store_test::readBlockList()","level":"error",)x"
                        R"("logSource":"src/log/json_logger_test.cc:{}"}})"
                        "\n",
                        store_test::kReadBlockListLine, line));
}

TEST(ServerLoggerTest, LinesThatCannotBeMadeOrWrittenAreReportedOnStandardError) {
  StderrCapture stderrCapture;
  {
    CapturePipe pipe;
    auto log = NewJSONLogger(pipe.WriteFd());
    // NaN has no JSON form, so marshalling fails. Nothing reaches the pipe, and the reason goes to
    // standard error instead.
    log->WithField("ratio", std::numeric_limits<double>::quiet_NaN()).Info("lost");
    EXPECT_EQ(pipe.Read(), "");
    EXPECT_EQ(stderrCapture.Read(),
              "Failed to obtain reader, failed to marshal fields to JSON, json: unsupported value: NaN\n");
  }
  // A read-only descriptor makes every write fail with EBADF. The logger writes to its own
  // duplicate, so closing readOnly afterwards does not change that.
  int readOnly = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  auto log = NewJSONLogger(readOnly);
  ::close(readOnly);
  log->Info("lost");
  EXPECT_EQ(stderrCapture.Read(), "Failed to write to log, bad file descriptor\n");
}

}  // namespace
}  // namespace calvane
