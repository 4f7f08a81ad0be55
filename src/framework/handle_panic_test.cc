/*
 * Tests HandlePanic by feeding it exception pointers and decoding the gRPC status it produces
 * through the test helpers. The cases cover a null pointer, and thrown values that are not errors.
 * They also cover errors that carry a stack, whether thrown directly or through value() on a
 * failed result, an error without a stack, and a status error whose code must survive. The stack
 * checks look at the first recorded frame to tell where the stack was taken.
 */
#include "src/framework/handle_panic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "src/framework/server_errors.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Kept out of line so that the stack Error::New records starts in this function, which the stack
// tests match by name.
[[gnu::noinline]] Error failedInAction() { return Error::New("action broke"); }

// Runs HandlePanic and decodes its status; a null result gives a default Answer.
test::Answer handle(std::exception_ptr panic) {
  std::optional<Error> handled = HandlePanic(panic);
  if (!handled) return {};
  return test::Read(ToGRPCStatus(*handled));
}

TEST(HandlePanicTest, NothingThrownGivesNothing) { EXPECT_FALSE(HandlePanic(nullptr)); }

TEST(HandlePanicTest, ThrownValuesThatAreNotErrors) {
  struct Case {
    std::exception_ptr panic;
    std::string want;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("index out of range")), "plugin panicked: index out of range"},
      {std::make_exception_ptr(std::string("a text")), "plugin panicked: a text"},
      {std::make_exception_ptr("a literal"), "plugin panicked: a literal"},
      {std::make_exception_ptr(42), "plugin panicked: exception of type int"},
  };
  for (const Case& c : cases) {
    test::Answer a = handle(c.panic);
    EXPECT_EQ(a.code, grpc::StatusCode::ABORTED);
    EXPECT_EQ(a.message, c.want);
    EXPECT_THAT(a.detailTypes, ElementsAre("type.googleapis.com/generated.Stack"));
    // Every case must get a fresh stack starting in HandlePanic, not where the value was thrown.
    EXPECT_THAT(test::FirstFrame(a), HasSubstr("HandlePanic")) << c.want;
  }
}

TEST(HandlePanicTest, ThrownErrorWithStackIsKeptAsItIs) {
  test::Answer a = handle(std::make_exception_ptr(failedInAction()));
  EXPECT_EQ(a.code, grpc::StatusCode::ABORTED);
  EXPECT_EQ(a.message, "action broke");
  EXPECT_THAT(test::FirstFrame(a), HasSubstr("failedInAction"));

  // value() of a failed result throws the error it held.
  Result<int> failed = std::unexpected(failedInAction());
  std::exception_ptr fromValue;
  try {
    (void)failed.value();
  } catch (...) {
    fromValue = std::current_exception();
  }
  test::Answer b = handle(fromValue);
  EXPECT_EQ(b.message, "action broke");
  EXPECT_THAT(test::FirstFrame(b), HasSubstr("failedInAction"));
}

TEST(HandlePanicTest, ThrownErrorWithoutStackGetsTheThreadsStackDump) {
  test::Answer a = handle(std::make_exception_ptr(Error::Plain("no stack here")));
  EXPECT_EQ(a.code, grpc::StatusCode::ABORTED);
  EXPECT_THAT(a.message, StartsWith("plugin panicked: no stack here, stack trace: "));
  EXPECT_THAT(a.message, HasSubstr("HandlePanic"));
  EXPECT_THAT(test::FirstFrame(a), HasSubstr("HandlePanic"));
}

// The code inside a thrown status error wins over Aborted, because an error with a stack passes
// through unchanged.
TEST(HandlePanicTest, AStatusThrownKeepsItsCode) {
  test::Answer a =
      handle(std::make_exception_ptr(Error::WithStack(NewStatusError({grpc::StatusCode::NOT_FOUND, "gone", {}}))));
  EXPECT_EQ(a.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(a.message, "gone");
}

}  // namespace
}  // namespace calvane::framework
