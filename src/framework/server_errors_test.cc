/*
 * Tests the error-to-status path end to end. Most cases pass an error through NewGRPCError and
 * ToGRPCStatus via send, then read the result back with test::Read into an Answer holding the
 * code, the message, the detail type URLs and any decoded stack. Other cases check the 32-frame
 * stack limit, and check that FromGRPCError and ProtoStackError take a source location from a
 * received Stack detail.
 */
#include "src/framework/server_errors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/framework/proto_stack_error.h"
#include "src/framework/test_support.h"

namespace calvane::framework {
namespace {

using test::Answer;
using test::FirstFrame;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// This is the Any type URL under which a packed generated.Stack appears among the detail types.
constexpr char kStackType[] = "type.googleapis.com/generated.Stack";

// Marking the function noinline keeps it as its own frame, so the innermost recorded frame names
// it.
[[gnu::noinline]] Error makeErrorHere() { return Error::New("made here"); }

// Recurses before making the error, so that its stack is deeper than the
// recorded limit.
[[gnu::noinline]] Error recurseThenFail(int depth) {
  // Every one of the 40 levels calls again before the error is made, so all of the innermost 32
  // frames belong to recurseThenFail.
  if (depth == 0) return Error::New("deep");
  Error e = recurseThenFail(depth - 1);
  // The empty asm barrier after the call stops tail-call optimisation, so each level keeps its own
  // frame on the stack.
  asm volatile("" ::: "memory");  // keeps the call from becoming a jump
  return e;
}

// The helper runs the whole server-side path: build the status error, then produce the status a
// service method would return.
Answer send(const Error& e) { return test::Read(ToGRPCStatus(NewGRPCError(e))); }

TEST(ServerErrorsTest, ErrorWithoutStackGivesUnknownWithItsTextAndNoDetails) {
  // Error::Plain records no stack, so there is nothing to put in the details.
  Answer a = send(Error::Plain("plain failure"));
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, "plain failure");
  EXPECT_TRUE(a.detailTypes.empty());
}

TEST(ServerErrorsTest, RecordedStackTravelsAsOneStackDetail) {
  Answer a = send(makeErrorHere());
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(a.message, "made here");
  // Exactly one detail is expected: the stack that Error::New recorded.
  EXPECT_THAT(a.detailTypes, ElementsAre(kStackType));
  ASSERT_TRUE(a.stack);
  // Frame 0 is the innermost frame, the one in which the error was made.
  EXPECT_THAT(FirstFrame(a), HasSubstr("makeErrorHere"));
  EXPECT_THAT(a.stack->frames(0).file(), EndsWith("src/framework/server_errors_test.cc"));
  EXPECT_GT(a.stack->frames(0).line(), 0);
}

TEST(ServerErrorsTest, OnlyTheErrorItselfIsSearchedForAStack) {
  // The outer error has no stack of its own, so the inner error's stack is not sent.
  Answer a = send(Error::Wrapf(makeErrorHere(), "outer"));
  EXPECT_EQ(a.message, "outer: made here");
  EXPECT_TRUE(a.detailTypes.empty());
}

TEST(ServerErrorsTest, WrappedStatusKeepsItsCodeAndDetailsWithTheWholeText) {
  generated::ResourceIdentifier earlier;
  earlier.set_name("kept");
  google::protobuf::Any packed;
  packed.PackFrom(earlier);
  // This status already carries one detail before it is wrapped.
  Error status = NewStatusError({grpc::StatusCode::NOT_FOUND, "missing", {packed}});

  Answer a = send(Error::Wrap(status, "looking up"));
  EXPECT_EQ(a.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(a.message, "looking up: missing");
  // The kept detail comes first, followed by the stack the wrapping error recorded.
  EXPECT_THAT(a.detailTypes, ElementsAre("type.googleapis.com/generated.ResourceIdentifier", kStackType));

  // The status itself passes unchanged, even with another code asked for.
  Answer same = test::Read(ToGRPCStatus(NewGRPCErrorWithCode(status, grpc::StatusCode::ABORTED)));
  // NewStatusError records no stack, so nothing is appended, and ABORTED is ignored because a
  // status was found.
  EXPECT_EQ(same.code, grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(same.message, "missing");
  EXPECT_THAT(same.detailTypes, ElementsAre("type.googleapis.com/generated.ResourceIdentifier"));
}

TEST(ServerErrorsTest, DetailsCannotBeAddedToAnOkStatus) {
  // Wrapping lets StatusOf find the OK status, which attachDetails then refuses.
  Answer a = send(Error::Wrap(NewStatusError({grpc::StatusCode::OK, "fine", {}}), "odd"));
  EXPECT_EQ(a.code, grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(a.message, ::testing::StartsWith("error adding details to the gRPC error: "));
  EXPECT_TRUE(a.detailTypes.empty());
}

TEST(ServerErrorsTest, DeepStacksAreCutToTheInnermost32Frames) {
  // The 40 recursion levels are cut to 32, and every frame kept is a recurseThenFail frame, so the
  // outer test frames are what gets dropped.
  std::optional<generated::Stack> stack = ErrorStack(recurseThenFail(40));
  ASSERT_TRUE(stack);
  ASSERT_EQ(stack->frames_size(), 32);
  for (const auto& frame : stack->frames()) EXPECT_THAT(frame.function(), HasSubstr("recurseThenFail"));
}

TEST(ServerErrorsTest, FromGRPCErrorFindsTheStackAmongTheDetails) {
  generated::Stack stack;
  auto* frame = stack.add_frames();
  frame->set_file("src/policy/backup_action.cc");
  frame->set_line(42);
  frame->set_function("calvane::policy::NewBackupItemAction::Execute");
  stack.add_frames()->set_function("outer");
  google::protobuf::Any other, packedStack;
  other.PackFrom(generated::Empty());
  packedStack.PackFrom(stack);
  // The received status is built as a peer would send it, with an Empty detail ahead of the Stack,
  // so the stack must be found among the details and not simply taken first.
  Error received = FromGRPCStatus(grpc::Status(grpc::StatusCode::UNKNOWN, "it broke", [&] {
    google::rpc::Status wire;
    // The number 2 is gRPC's numeric code for UNKNOWN.
    wire.set_code(2);
    wire.set_message("it broke");
    *wire.add_details() = other;
    *wire.add_details() = packedStack;
    return wire.SerializeAsString();
  }()));

  // The location comes from the stack's first frame; the second frame, "outer", does not appear in
  // it.
  Error got = FromGRPCError(received);
  EXPECT_EQ(got.Text(), "it broke");
  const ErrorLocation* location = got.Payload<ErrorLocation>();
  ASSERT_NE(location, nullptr);
  EXPECT_EQ(location->file, "src/policy/backup_action.cc");
  EXPECT_EQ(location->line, 42);
  EXPECT_EQ(location->function, "calvane::policy::NewBackupItemAction::Execute");
  // The status is still there beneath.
  std::optional<GRPCStatus> status = StatusOf(got);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, grpc::StatusCode::UNKNOWN);
  // Both received details remain on the status under the location.
  EXPECT_EQ(status->details.size(), 2u);

  // Building ProtoStackError directly with the same stack gives the same answers as FromGRPCError.
  ProtoStackError direct(received, stack);
  EXPECT_EQ(direct.Error(), "it broke");
  EXPECT_EQ(direct.File(), "src/policy/backup_action.cc");
  EXPECT_EQ(direct.Line(), 42);
  EXPECT_EQ(direct.Function(), "calvane::policy::NewBackupItemAction::Execute");
}

TEST(ServerErrorsTest, FromGRPCErrorOfOtherErrors) {
  // Not a status: becomes an Unknown one.
  std::optional<GRPCStatus> made = StatusOf(FromGRPCError(Error::Plain("local")));
  ASSERT_TRUE(made);
  EXPECT_EQ(made->code, grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(made->message, "local");
  // A status without a stack: unchanged.
  Error plainStatus = FromGRPCStatus(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone"));
  Error same = FromGRPCError(plainStatus);
  EXPECT_EQ(same.Payload<ErrorLocation>(), nullptr);
  EXPECT_EQ(StatusOf(same)->code, grpc::StatusCode::NOT_FOUND);

  ProtoStackError empty(plainStatus, generated::Stack());
  EXPECT_EQ(empty.Line(), 0);
  EXPECT_EQ(empty.File(), "");
  EXPECT_EQ(empty.Function(), "");
}

}  // namespace
}  // namespace calvane::framework
