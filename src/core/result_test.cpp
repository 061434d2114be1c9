/*
 * Shows the Result contract by example: a value or an Error chosen by the constructor's argument
 * type, moving out a move-only value, pointer-style access, and the void form that holds only an
 * error.
 */
#include "core/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace korvane {
namespace {

Result<int> halve(int n) {
  // halve(3) takes this branch and yields the Error "odd: 3"; halve(8) yields 4.
  if (n % 2 != 0) return Error{"odd: " + std::to_string(n)};
  return n / 2;
}

TEST(Result, HoldsTheValueOrTheError) {
  const Result<int> even = halve(8);
  ASSERT_TRUE(even.ok());
  EXPECT_TRUE(even.has_value());
  EXPECT_EQ(even.value(), 4);

  const Result<int> odd = halve(3);
  EXPECT_FALSE(odd);
  EXPECT_EQ(odd.error().message, "odd: 3");
}

TEST(Result, TextValuesAndTextErrorsStayApart) {
  // The std::string "Error" picks the value constructor by its type, so text never turns into a
  // failure.
  const Result<std::string> text = std::string("Error");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), "Error");
  const Result<std::string> failed = Error{"no text"};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "no text");
}

TEST(Result, MoveOnlyValuesAreHandedOver) {
  Result<std::unique_ptr<int>> made = std::make_unique<int>(7);
  ASSERT_TRUE(made.ok());
  // Only the rvalue value() can give up the unique_ptr.
  std::unique_ptr<int> taken = std::move(made).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 7);
}

TEST(Result, TheValueIsReachedAsThroughAPointer) {
  Result<std::string> text = std::string("abc");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->size(), 3u);
  *text += "d";
  EXPECT_EQ(text.value(), "abcd");
  const Result<std::string>& same = text;
  EXPECT_EQ(*same, "abcd");
  EXPECT_EQ(same->front(), 'a');
}

TEST(Result, VoidResultsCarryOnlyTheError) {
  const Result<void> fine;
  EXPECT_TRUE(fine.ok());
  struct Code {
    int value;
  };
  const Result<void, Code> failed = Code{5};
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().value, 5);
}

}  // namespace
}  // namespace korvane
