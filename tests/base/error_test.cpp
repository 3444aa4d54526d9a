/*
 * Exercises error values and Result: building, wrapping and joining errors, searching a chain by
 * identity or by type, and passing failures up through the macros. The tests wrap one shared
 * sentinel in different ways and check both the printed text and whether the sentinel can still be
 * found. Half, Quarter and Check form a small call chain for the propagation test, and the death
 * tests read failed results in child processes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace lv {
namespace {

// One object for the whole file, since the tests look it up by identity.
const Error kSentinel = NewError("port busy");

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
}

TEST(ErrorTest, SentinelIsRecognisedByIdentityThroughWraps) {
  Error wrapped = Errorf("控制埠：%w", Errorf("listen: %w", kSentinel));
  EXPECT_EQ(wrapped.message(), "控制埠：listen: port busy");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // The same text is not the same error.
  EXPECT_FALSE(Is(wrapped, NewError("port busy")));
  // %v keeps the text but not the identity.
  EXPECT_FALSE(Is(Errorf("x: %v", kSentinel), kSentinel));
}

TEST(ErrorTest, JoinPrintsMembersOnePerLineAndKeepsEach) {
  Error other = NewError("second");
  // Successes in the list are skipped: four entries go in, two lines come out. With only successes
  // the result is itself a success, and a single real member comes back equal to itself.
  Error joined = Join({Error(), Errorf("first: %w", kSentinel), Error(), other});
  EXPECT_EQ(joined.message(), "first: port busy\nsecond");
  EXPECT_TRUE(Is(joined, kSentinel));
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Join({Error(), Error()}));
  EXPECT_EQ(Join({other}), other);
}

struct CodedError : ErrorInfo {
  explicit CodedError(int c) : code(c) {}
  std::string message() const override { return "code " + std::to_string(code); }
  int code;
};

TEST(ErrorTest, AsFindsTypedNodeInChain) {
  Error coded(std::make_shared<CodedError>(5));
  Error wrapped = Errorf("outer: %w", coded);
  const CodedError* found = As<CodedError>(wrapped);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code, 5);
  EXPECT_EQ(As<CodedError>(kSentinel), nullptr);
}

Result<int> Half(int n) {
  if (n % 2) return Errorf("odd: %d", n);
  return n / 2;
}

Result<int> Quarter(int n) {
  LV_ASSIGN_OR_RETURN(int half, Half(n));
  LV_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

Error Check(int n) {
  // Half's error is empty on success, so an even n falls through to the empty Error below.
  LV_TRY(Half(n).error());
  return Error();
}

TEST(ErrorTest, ResultPropagation) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and 3 is odd, so the second step in Quarter fails and its error comes out
  // unchanged.
  EXPECT_EQ(Quarter(6).error().message(), "odd: 3");
  EXPECT_TRUE(Check(2).ok());
  EXPECT_EQ(Check(3).message(), "odd: 3");
  EXPECT_EQ(Half(3).value_or(-1), -1);
}

// Reading a failure's value is a fault that must show where it happens,
// with the error that was ignored, whichever way the value is read.
TEST(ResultDeathTest, ValueOfAFailureStopsTheProgramNamingTheError) {
  // The threadsafe style runs the test binary anew for the dying statement instead of only
  // forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed = Errorf("probe: %w", kSentinel);
  Result<std::string> text = Errorf("read config: odd");
  EXPECT_DEATH((void)failed.value(), "value of a failed Result.*probe: port busy");
  EXPECT_DEATH((void)*failed, "probe: port busy");
  EXPECT_DEATH((void)text->size(), "read config: odd");
  EXPECT_DEATH((void)std::move(text).value(), "read config: odd");
}

TEST(ErrorTest, OneEndOfStreamForEveryReader) {
  EXPECT_EQ(kErrEndOfStream.message(), "EOF");
  EXPECT_EQ(kErrUnexpectedEndOfStream.message(), "unexpected EOF");
  EXPECT_FALSE(Is(kErrUnexpectedEndOfStream, kErrEndOfStream));
  EXPECT_TRUE(Is(Errorf("%w after 3 of 8 bytes", kErrUnexpectedEndOfStream), kErrUnexpectedEndOfStream));
}

}  // namespace
}  // namespace lv
