/*
 * Checks that New records a stack whose first three frames name three nested calls, innermost
 * first, with this file and each call's line. It also checks how the four ways of passing an error
 * on set text, cause and stack, and that a payload is found through wrapping. An address that
 * resolves to nothing comes back as "unknown", and Result holds either a value or an Error.
 */
#include "src/base/error.h"

#include <gtest/gtest.h>

#include "src/base/stack.h"

namespace calvane {
namespace {

struct Tag {
  int value;
};

// Three distinct, non-inlined calls so that the recorded stack has a known
// shape; each keeps a statement after the call so it is not a tail call.
int line_inner = 0;
[[gnu::noinline]] Error innermost() {
  // Stores the line of the New call on the next line, which is where the innermost recorded frame
  // should point.
  line_inner = __LINE__ + 1;
  Error e = Error::New("boom");
  asm volatile("");
  return e;
}
int line_middle = 0;
[[gnu::noinline]] Error middle() {
  line_middle = __LINE__ + 1;
  Error e = innermost();
  asm volatile("");
  return e;
}
int line_outer = 0;
[[gnu::noinline]] Error outer() {
  line_outer = __LINE__ + 1;
  Error e = middle();
  asm volatile("");
  return e;
}

TEST(ErrorTest, StackRecordedThreeCallsDeepNamesThemInnermostFirst) {
  Error e = outer();
  // Requires a fourth frame as well, the test body that called outer.
  ASSERT_GE(e.StackPcs().size(), 4u);
  struct Want {
    const char* function;
    int line;
  } want[] = {{"innermost", line_inner}, {"middle", line_middle}, {"outer", line_outer}};
  for (std::size_t i = 0; i < 3; ++i) {
    FrameLocation loc = GetFrameLocationInfo(e.StackPcs()[i]);
    EXPECT_NE(loc.function.find(want[i].function), std::string::npos) << loc.function;
    EXPECT_EQ(loc.file, "src/base/error_test.cc");
    EXPECT_EQ(loc.line, want[i].line) << want[i].function;
  }
}

TEST(ErrorTest, FourWaysOfPassingOn) {
  Error base = Error::Plain("disk full");
  // Plain passes -1 as skipFrames to make, so no stack is captured.
  EXPECT_FALSE(base.HasStack());
  EXPECT_EQ(base.Cause(), nullptr);

  Error stacked = Error::WithStack(base);
  EXPECT_EQ(stacked.Text(), "disk full");
  EXPECT_TRUE(stacked.HasStack());
  ASSERT_NE(stacked.Cause(), nullptr);
  EXPECT_EQ(stacked.Cause()->Text(), "disk full");

  Error wrapped = Error::Wrap(stacked, "saving item");
  EXPECT_EQ(wrapped.Text(), "saving item: disk full");
  EXPECT_TRUE(wrapped.HasStack());
  // Cause is only one level down: it is stacked, which holds base's text unchanged.
  EXPECT_EQ(wrapped.Cause()->Text(), "disk full");

  Error plainWrap = Error::Wrapf(base, "outer");
  EXPECT_EQ(plainWrap.Text(), "outer: disk full");
  EXPECT_FALSE(plainWrap.HasStack());
}

TEST(ErrorTest, PayloadIsFoundThroughWrapping) {
  Error tagged = Error::Plain("not there").With(Tag{404});
  ASSERT_NE(tagged.Payload<Tag>(), nullptr);
  Error outer = Error::Wrap(Error::WithStack(tagged), "reading");
  // Payload looks only at outer itself; Find walks outer, then stacked, then tagged.
  EXPECT_EQ(outer.Payload<Tag>(), nullptr);
  ASSERT_NE(outer.Find<Tag>(), nullptr);
  EXPECT_EQ(outer.Find<Tag>()->value, 404);
  EXPECT_EQ(Error::Plain("x").Find<Tag>(), nullptr);
}

TEST(ErrorTest, UnresolvableFrameIsUnknown) {
  // Address 1 lies in no loaded code, so every field falls back to unknown or 0.
  FrameLocation loc = GetFrameLocationInfo(1);
  EXPECT_EQ(loc.function, "unknown");
  EXPECT_EQ(loc.file, "unknown");
  EXPECT_EQ(loc.line, 0);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return std::unexpected(Error::New("no"));
    return 7;
  };
  Result<int> good = f(true);
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  Result<int> bad = f(false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "no");
}

}  // namespace
}  // namespace calvane
