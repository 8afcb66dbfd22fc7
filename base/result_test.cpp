/*
 * Small functions that return values, errors or nothing drive Result, Error, TRY and MUST through
 * both success and failure. The helpers call one another through TRY, so the tests can check that
 * an error raised in an inner call reaches the outer caller unchanged.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

namespace varnel::base {
namespace VARNEL_UNITY_ID {

Result<int> parsePositive(int value) {
  // Zero fails too; the tests use it as the boundary case.
  if (value <= 0) return Error::fromMessage("not positive");
  return value;
}

Result<int> doubled(int value) {
  // On an error TRY returns from doubled at once, so -1 is never multiplied; 4 passes through and
  // gives 8.
  const int checked = TRY(parsePositive(value));
  return checked * 2;
}

Result<void> check(int value) {
  if (value < 0) return Error::fromErrno("check", EINVAL);
  return {};
}

Result<void> checkBoth(int a, int b) {
  TRY(check(a));
  TRY(check(b));
  return {};
}

Result<std::unique_ptr<int>> makeBox(int value) { return std::make_unique<int>(value); }

TEST(Result, ValueAndError) {
  const Result<int> ok = parsePositive(3);
  // ASSERT ends the test here on failure, so value() is not read from an error.
  ASSERT_TRUE(ok.isOk());
  EXPECT_FALSE(ok.isError());
  EXPECT_EQ(ok.value(), 3);

  const Result<int> bad = parsePositive(0);
  ASSERT_TRUE(bad.isError());
  EXPECT_EQ(bad.error().text(), "not positive");
}

TEST(Result, TryPropagatesTheError) {
  EXPECT_EQ(doubled(4).value(), 8);
  const Result<int> failed = doubled(-1);
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error(), Error::fromMessage("not positive"));
}

// The void form succeeds by default: `return {};` must build without an error
// value (Error has none to give).
TEST(Result, VoidFormSucceedsByDefault) {
  const Result<void> ok;
  EXPECT_TRUE(ok.isOk());
  EXPECT_TRUE(checkBoth(1, 2).isOk());

  // 1 passes the first TRY and -2 fails the second, so this covers an error after an earlier
  // success.
  const Result<void> failed = checkBoth(1, -2);
  ASSERT_TRUE(failed.isError());
  EXPECT_EQ(failed.error().call(), "check");
  EXPECT_EQ(failed.error().code(), EINVAL);
  EXPECT_EQ(failed, Result<void>(Error::fromErrno("check", EINVAL)));
  EXPECT_NE(failed, ok);
}

TEST(Result, MoveOnlyValues) {
  Result<std::unique_ptr<int>> box = makeBox(7);
  std::unique_ptr<int> taken = box.releaseValue();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, ConvertsFromValuesOfOtherTypes) {
  // Copy-initialization allows only one user-defined conversion, so Result itself must accept a
  // string literal, not just a std::string.
  const Result<std::string> text = "literal";
  EXPECT_EQ(text.value(), "literal");
}

TEST(Error, Text) {
  EXPECT_EQ(Error::fromErrno("open", ENOENT).text(), "open: No such file or directory");
  EXPECT_EQ(Error::fromMessage("파일이 깨졌어요").text(), "파일이 깨졌어요");
  EXPECT_EQ(Error::fromMessage("").text(), "");
  EXPECT_NE(Error::fromErrno("open", ENOENT), Error::fromErrno("open", EACCES));
}

TEST(ResultDeathTest, MustAbortsOnError) {
  // The death test runs the statement in a child process, so the abort leaves this one alive for
  // the next check.
  EXPECT_DEATH((void)MUST(parsePositive(0)), "MUST failed");
  EXPECT_EQ(MUST(parsePositive(5)), 5);
}

}  // namespace
}  // namespace varnel::base
