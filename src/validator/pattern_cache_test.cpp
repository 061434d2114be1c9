#include "validator/pattern_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace korvane {
namespace {

TEST(PatternCacheTest, SharesACompiledPatternWhileItIsHeld) {
  auto first = compile_pattern("^[a-z]+$");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(compile_pattern("^[a-z]+$"), first);
  EXPECT_NE(compile_pattern("^[a-z]*$"), first);
  first.reset();
  auto again = compile_pattern("^[a-z]+$");
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->full_match("abc"));
  EXPECT_FALSE(again->full_match("ab1"));
}

TEST(PatternCacheTest, ReportsCompileErrorsEveryTime) {
  for (int i = 0; i < 2; ++i) {
    std::string error;
    EXPECT_EQ(compile_pattern("a)|(b", &error), nullptr);
    EXPECT_FALSE(error.empty());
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
        auto regex = compile_pattern("^x{" + std::to_string(n) + "}$");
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
