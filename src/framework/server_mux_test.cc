/*
 * Tests ServerMux: name checks and the logging of rejected names, name order, the not-found error,
 * one-time creation of handlers (including under concurrent first lookups), and retry after a
 * failed initializer. The counting helper lets a test tell which of two registered initializers
 * actually ran.
 */
#include "src/framework/server_mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "src/log/recording_logger.h"
#include "src/framework/plugin_base.h"
#include "src/framework/server_errors.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The counter is captured by reference, so it must outlive every lookup that can call the
// initializer.
HandlerInitializer counting(std::atomic<int>& calls) {
  return [&calls](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
    ++calls;
    return std::make_unique<test::NotAnAction>();
  };
}

TEST(ServerMuxTest, RegistrationValidatesAndLogsRejectedNames) {
  RecordingLogger log;
  ServerMux mux(PluginKind::kBackupItemAction, log);
  std::atomic<int> first{0}, second{0};
  mux.Register("ormund.io/b", counting(first));
  mux.Register("ormund.io/a", counting(first));
  // This second registration under the same name is rejected and logged, and the first initializer
  // is kept.
  mux.Register("ormund.io/a", counting(second));
  // This name fails the format check, so with the duplicate above exactly two error lines are
  // logged.
  mux.Register("no-slash", counting(second));

  // Names come back sorted even though "b" was registered before "a".
  EXPECT_THAT(mux.Names(), ElementsAre("ormund.io/a", "ormund.io/b"));
  EXPECT_TRUE(log.Has(Level::kError, "invalid plugin name \"ormund.io/a\": plugin name ormund.io/a already exists"));
  EXPECT_EQ(log.Lines().size(), 2u);
  // The duplicate kept the first initializer.
  ASSERT_TRUE(mux.GetHandler("ormund.io/a"));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  // A rejected name is simply unknown.
  Result<Handler*> rejected = mux.GetHandler("no-slash");
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().Text(), "BackupItemAction plugin: no-slash was not found or has an invalid name format");

  // Registries of different kinds do not share names.
  ServerMux other(PluginKind::kRestoreItemAction, log);
  other.Register("ormund.io/a", counting(second));
  EXPECT_THAT(other.Names(), ElementsAre("ormund.io/a"));
  EXPECT_TRUE(ServerMux(PluginKind::kObjectStore, log).Names().empty());
}

TEST(ServerMuxTest, NotFoundNamesTheKindAndRecordsTheLookupsStack) {
  RecordingLogger log;
  ServerMux mux(PluginKind::kObjectStore, log);
  Result<Handler*> got = mux.GetHandler("ormund.io/missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "ObjectStore plugin: ormund.io/missing was not found or has an invalid name format");
  // The not-found error is made with Error::New inside GetHandler, so its innermost recorded frame
  // is that method.
  std::optional<generated::Stack> stack = ErrorStack(got.error());
  ASSERT_TRUE(stack);
  EXPECT_THAT(stack->frames(0).function(), HasSubstr("ServerMux::GetHandler"));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ServerMuxTest, MakesEachInstanceOnceAndHandsItTheServerLogger) {
  RecordingLogger log;
  // Checking the pointer through PluginBase shows that the logger object itself reaches the
  // initializer.
  PluginBase base = NewPluginBase(PluginKind::kBackupItemAction, {ServerLogger(log)});
  FieldLogger* given = nullptr;
  int calls = 0;
  base.Register("ormund.io/a", [&](FieldLogger& l) -> Result<std::unique_ptr<Handler>> {
    ++calls;
    given = &l;
    return std::make_unique<test::NotAnAction>();
  });
  Result<Handler*> one = base.GetHandler("ormund.io/a");
  Result<Handler*> two = base.GetHandler("ormund.io/a");
  ASSERT_TRUE(one && two);
  // Both lookups return the same cached pointer from a single initializer call.
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(given, &log);
}

TEST(ServerMuxTest, ConcurrentFirstLookupsMakeOneInstance) {
  RecordingLogger log;
  ServerMux mux(PluginKind::kRestoreItemAction, log);
  std::atomic<int> calls{0};
  mux.Register("ormund.io/a", [&](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
    ++calls;
    // Widen the window in which a second caller could slip in.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<test::NotAnAction>();
  });
  constexpr int kThreads = 8;
  // The barrier releases all eight threads together so that their first lookups overlap.
  std::barrier start(kThreads);
  std::vector<Handler*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      Result<Handler*> h = mux.GetHandler("ormund.io/a");
      // A failed lookup is stored as nullptr so that the checks after the joins catch it.
      got[i] = h ? *h : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  for (Handler* h : got) EXPECT_EQ(h, got[0]);
  EXPECT_NE(got[0], nullptr);
}

TEST(ServerMuxTest, FailedInitializerIsRetriedAndItsErrorPassedOnUnchanged) {
  RecordingLogger log;
  ServerMux mux(PluginKind::kBackupItemAction, log);
  int calls = 0;
  mux.Register("ormund.io/a", [&](FieldLogger&) -> Result<std::unique_ptr<Handler>> {
    // Only the first call fails; later calls succeed.
    if (++calls == 1) return std::unexpected(Error::Plain("not yet"));
    return std::make_unique<test::NotAnAction>();
  });
  Result<Handler*> first = mux.GetHandler("ormund.io/a");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Text(), "not yet");
  // The mux passes the initializer's Plain error through without adding a stack.
  EXPECT_FALSE(first.error().HasStack());
  Result<Handler*> second = mux.GetHandler("ormund.io/a");
  Result<Handler*> third = mux.GetHandler("ormund.io/a");
  ASSERT_TRUE(second && third);
  EXPECT_EQ(*second, *third);
  // Two calls are counted: the failure and the first success; the third lookup is served from the
  // cache.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace calvane::framework
