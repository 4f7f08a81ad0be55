// What both loggers share: where lines go, that they arrive whole, and fatal.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/log/fields_logger.h"
#include "src/log/log.h"
#include "src/log/log_test_util.h"
#include "src/log/recording_logger.h"

namespace calvane {
namespace {

using ::testing::HasSubstr;

// The loggers copy their descriptors when made, so both lines still reach `original`. This holds
// even after standard error, and `original`'s own write descriptor, are pointed at `later`.
TEST(LoggerOutputTest, RedirectingTheDescriptorLaterDoesNotMoveTheLog) {
  CapturePipe original;
  CapturePipe later;
  {
    // Saves standard error and restores it at the end of the block, so the dup2 calls below do not
    // outlive this test.
    StderrCapture stderrCapture;
    ::dup2(original.WriteFd(), STDERR_FILENO);
    auto server = NewServerLogger();
    auto text = NewTextLogger(original.WriteFd());
    // What the transport does after the handshake.
    ::dup2(later.WriteFd(), STDERR_FILENO);
    ::dup2(later.WriteFd(), original.WriteFd());
    server->Info("to the host");
    text->Info("also to the host");
  }
  std::string got = original.Read();
  EXPECT_THAT(got, HasSubstr(R"("@message":"to the host")"));
  EXPECT_THAT(got, HasSubstr(R"(msg="also to the host")"));
  // Empty shows that neither logger followed the redirection.
  EXPECT_EQ(later.Read(), "");
}

// Several threads write lines far longer than the pipe holds to a
// non-blocking pipe, so every write is short and must be resumed. Each line
// has to arrive whole and unmixed.
TEST(LoggerOutputTest, ConcurrentLongLinesArriveWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 8;
  // 200 KiB per line, so every line needs several resumed writes through the pipe.
  constexpr std::size_t kLineBytes = 200 * 1024;
  CapturePipe pipe;
  // A non-blocking write end makes each write stop when the pipe fills, which drives LogOutput's
  // wait-and-resume path while the reader drains.
  ASSERT_EQ(::fcntl(pipe.WriteFd(), F_SETFL, O_NONBLOCK), 0);
  auto log = NewJSONLogger(pipe.WriteFd());

  std::string received;
  // Reads until 32 newlines have arrived. An empty chunk means the non-blocking pipe is empty for
  // now, so the reader yields rather than spins.
  std::thread reader([&] {
    const std::size_t lines = kThreads * kLinesEach;
    std::size_t seen = 0;
    while (seen < lines) {
      std::string chunk = pipe.Read();
      if (chunk.empty()) std::this_thread::yield();
      for (char c : chunk) seen += c == '\n';
      received += chunk;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      // Each writer's body is one letter ('a' to 'd'), so any other letter inside a body means two
      // lines were mixed.
      std::string body(kLineBytes, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) log->Info(body);
    });
  }
  for (auto& w : writers) w.join();
  reader.join();

  std::size_t lines = 0;
  for (std::size_t start = 0; start < received.size(); ++lines) {
    std::size_t end = received.find('\n', start);
    // Every line must end in a newline; a missing one means a line arrived cut short.
    ASSERT_NE(end, std::string::npos);
    std::string_view line(received.data() + start, end - start);
    // 12 is the length of "@message":" with both quotes, so `body` indexes the first letter of the
    // message.
    std::size_t body = line.find(R"("@message":")") + 12;
    // The body must fit with at least one byte after it, its closing quote.
    ASSERT_LT(body + kLineBytes, line.size());
    // The first byte that differs from the body's letter must sit exactly 204800 bytes on. An
    // earlier position means another thread's bytes landed inside the body.
    EXPECT_EQ(line.find_first_not_of(line[body], body), body + kLineBytes) << "line " << lines << " is mixed";
    start = end + 1;
  }
  // 4 threads × 8 lines = 32 whole lines.
  EXPECT_EQ(lines, kThreads * kLinesEach);
}

TEST(LoggerOutputTest, EntriesDoNotShareFields) {
  CapturePipe pipe;
  auto log = NewJSONLogger(pipe.WriteFd());
  // Fields added to an Entry made from `base` must not leak back into `base`.
  Entry base = log->WithField("item", "a");
  base.WithField("extra", "1").Info("first");
  base.Info("second");
  std::string got = pipe.Read();
  // The second line starts after the first newline.
  std::string second = got.substr(got.find('\n') + 1);
  EXPECT_THAT(got.substr(0, got.find('\n')), HasSubstr(R"("extra":"1")"));
  EXPECT_THAT(second, HasSubstr(R"("item":"a")"));
  EXPECT_THAT(second, ::testing::Not(HasSubstr("extra")));
}

TEST(LoggerDeathTest, FatalWritesTheLineThenExitsWithStatusOne) {
  // The threadsafe style re-executes the test binary for the child instead of only forking, which
  // suits a process that may already hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The third argument is a regular expression matched against the child's standard error, where
  // both loggers write.
  EXPECT_EXIT(NewTextLogger(STDERR_FILENO)->Fatalf("Failed to create block list config map: {}", "boom"),
              ::testing::ExitedWithCode(1), R"(level=fatal msg="Failed to create block list config map: boom")");
  EXPECT_EXIT(NewServerLogger()->Fatalf("bye"), ::testing::ExitedWithCode(1), R"("@level":"fatal")");
}

}  // namespace
}  // namespace calvane

namespace calvane {
namespace {

// RecordingLogger defaults to info, so only three of the four calls are recorded. Each recorded
// line carries FieldsLogger's fields unless it went through Undecorated. GetLevel reports the
// inner logger's level.
TEST(FieldsLoggerTest, AddsItsFieldsToEveryLineItPassesOn) {
  RecordingLogger inner;
  FieldsLogger item(inner, {{"kind", std::string("Pod")}, {"name", std::string("web")}});
  item.Info("plain");
  item.WithField("name", std::string("own")).Infof("formatted {}", 1);
  item.Debug("dropped: the inner logger is at info");
  item.Undecorated().Warn("about something else");

  std::vector<RecordedLine> lines = inner.Lines();
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[0].fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(lines[0].fields.at("kind")), "Pod");
  EXPECT_EQ(std::get<std::string>(lines[0].fields.at("name")), "web");
  EXPECT_EQ(lines[1].message, "formatted 1");
  // On a key clash, the field added to the line overrides the one FieldsLogger adds.
  EXPECT_EQ(std::get<std::string>(lines[1].fields.at("name")), "own") << "the line's own field wins";
  EXPECT_TRUE(lines[2].fields.empty());
  EXPECT_EQ(lines[2].level, Level::kWarning);
  EXPECT_EQ(item.GetLevel(), Level::kInfo);

  DiscardLogger discard;
  // Even the error level is disabled on a DiscardLogger.
  EXPECT_FALSE(discard.Enabled(Level::kError));
}

}  // namespace
}  // namespace calvane
