/*
 * Tests the record format with a fixed timestamp, levels parsed from line prefixes, and module
 * records read back through a pipe. A last test has four threads logging at once while a reader
 * drains the pipe, checking that every record arrives whole.
 */
#include "src/transport/transport_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace calvane::transport {
namespace {

using std::chrono::system_clock;

TEST(TransportLogTest, RecordHasSortedKeysAndTypedValues) {
  struct Case {
    std::string name;
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
    std::string want;
  } cases[] = {
      {"bare",
       LogLevel::kDebug,
       "plugin address",
       {},
       R"({"@level":"debug","@message":"plugin address","@timestamp":"T"})"},
      {"sorted fields",
       LogLevel::kTrace,
       "m",
       {{"network", std::string("unix")}, {"address", std::string("/p")}},
       R"({"@level":"trace","@message":"m","@timestamp":"T","address":"/p","network":"unix"})"},
      {"integers and errors",
       LogLevel::kError,
       "grpc server",
       {{"error", Error::Plain("accept: <x> & y")}, {"count", std::int64_t{2}}},
       R"({"@level":"error","@message":"grpc server","@timestamp":"T","count":2,"error":"accept: \u003cx\u003e \u0026 y"})"},
      {"address object",
       LogLevel::kWarn,
       "a\"b\n",
       {{"addr", UnixAddr{"/tmp/plugin1"}}},
       R"({"@level":"warn","@message":"a\"b\n","@timestamp":"T","addr":{"Name":"/tmp/plugin1","Net":"unix"}})"},
      {"keys sort before the fixed ones",
       LogLevel::kInfo,
       "m",
       {{"Z", std::string("z")}, {"@a", std::int64_t{1}}},
       R"({"@a":1,"@level":"info","@message":"m","@timestamp":"T","Z":"z"})"},
  };
  // fields is moved into the call, so each case is used once.
  for (Case& c : cases) {
    EXPECT_EQ(FormatLogRecord(c.level, c.message, "T", std::move(c.fields)), c.want + "\n") << c.name;
  }
}

TEST(TransportLogTest, LevelComesFromTheBracketedPrefix) {
  struct Case {
    std::string_view line;
    LogLevel want;
  } cases[] = {
      {"[ERR] keepalive failed", LogLevel::kError},
      {"[ERROR] x", LogLevel::kError},
      {"[WARN] x", LogLevel::kWarn},
      {"[WARNING] x", LogLevel::kWarn},
      {"[INFO] x", LogLevel::kInfo},
      {"[DEBUG] x", LogLevel::kDebug},
      {"[TRACE] x", LogLevel::kTrace},
      {"no prefix", LogLevel::kInfo},
      {"[err] lower case is no prefix", LogLevel::kInfo},
      {" [ERR] not at the start", LogLevel::kInfo},
  };
  // Lower case and a leading space both fall back to info.
  for (const Case& c : cases) EXPECT_EQ(LevelFromPrefix(c.line), c.want) << c.line;
}

TEST(TransportLogTest, ModuleRecordsCarryTheModuleInKeyOrder) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The logger is scoped so it and its duplicate of the write end are gone before reading. With
    // the original closed as well, read reaches end of file.
    TransportLogger log(fds[1]);
    ModuleLogger session(log, "session");
    session.LogLine("[WARN] backlog full");
    session.Log(LogLevel::kDebug, "m", {{"zz", std::int64_t{1}}, {"addr", UnixAddr{"/p"}}});
    log.Info("own");
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The timestamp differs per run, so any non-empty text is accepted there. The rest must match
  // exactly, including @module sorting between @message and @timestamp.
  std::string ts = R"re("@timestamp":"[^"]+")re";
  std::regex want(R"re(\{"@level":"warn","@message":"\[WARN\] backlog full","@module":"session",)re" + ts +
                  R"re(\}
)re"
                  R"re(\{"@level":"debug","@message":"m","@module":"session",)re" +
                  ts +
                  R"re(,"addr":\{"Name":"/p","Net":"unix"\},"zz":1\}
)re"
                  R"re(\{"@level":"info","@message":"own",)re" +
                  ts + R"re(\}
)re");
  EXPECT_TRUE(std::regex_match(all, want)) << all;
}

TEST(TransportLogTest, WritesWholeRecordsToItsOwnDuplicate) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The original write end is closed straight after, so every record must pass through the
  // logger's own duplicate.
  auto log = std::make_unique<TransportLogger>(fds[1]);
  ::close(fds[1]);  // the logger keeps writing to its duplicate
  std::string all;
  // Drains the pipe while the writers run; 200 records of over 300 bytes each could otherwise fill
  // it and block them.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log->Trace("x", {{"t", std::int64_t{t}}, {"pad", std::string(300, 'p')}});
    });
  }
  for (auto& w : writers) w.join();
  // Destroying the logger closes the last write end, which ends the reader's loop.
  log.reset();  // closes the write end
  reader.join();
  ::close(fds[0]);
  // Expects a six-digit fraction and either Z or an hour:minute offset.
  std::regex line(
      R"re(\{"@level":"trace","@message":"x","@timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}(Z|[+-]\d\d:\d\d)","pad":"p{300}","t":[0-3]\}\n)re");
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < all.size(); ++count) {
    std::size_t end = all.find('\n', pos);
    // A record without its final line feed fails here and stops the test.
    ASSERT_NE(end, std::string::npos);
    std::string record = all.substr(pos, end + 1 - pos);
    EXPECT_TRUE(std::regex_match(record, line)) << record;
    pos = end + 1;
  }
  // Four writers times fifty records each.
  EXPECT_EQ(count, 200u);
}

}  // namespace
}  // namespace calvane::transport
