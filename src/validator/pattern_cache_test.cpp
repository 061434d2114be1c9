#include "validator/pattern_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane {
namespace {

// The pattern's compiled form, or nullptr when it does not compile.
std::shared_ptr<const Regex> compiled(std::string_view pattern) {
  return compile_pattern(pattern).value_or(nullptr);
}

TEST(PatternCacheTest, SharesACompiledPatternWhileItIsHeld) {
  auto first = compiled("^[a-z]+$");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(compiled("^[a-z]+$"), first);
  EXPECT_NE(compiled("^[a-z]*$"), first);
  first.reset();
  auto again = compiled("^[a-z]+$");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->full_match("abc"));
  EXPECT_FALSE(again->full_match("ab1"));
}

TEST(PatternCacheTest, ReportsCompileErrorsEveryTime) {
  const std::string expected = Regex::compile("a)|(b").error().message;
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<const Regex>> got = compile_pattern("a)|(b");
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(got.error().message, expected);
  }
}

// Many threads compile an overlapping set of patterns, far more than one
// sweep's worth, and each answer matches as its own pattern.
TEST(PatternCacheTest, ServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 600; ++i) {
        const int n = (i * 7 + t) % 700;
        auto regex = compiled("^x{" + std::to_string(n) + "}$");
        const std::string subject(n, 'x');
        if (regex == nullptr || !regex->full_match(subject) ||
            regex->full_match(subject + "x")) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace korvane
