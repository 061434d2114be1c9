// The line bound: a burst is cut to the first lines of each interval, and
// the next line written tells how many were held back.

#include "logger/line_rate.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvane::logger {
namespace {

using std::chrono::seconds;

TEST(LineRate, BurstIsCutAndTheHeldBackCountedOnce) {
  LineRate rate(3, seconds(1));
  const LineRate::Clock::time_point t0{};
  std::uint64_t held = 99;
  int written = 0;
  for (int i = 0; i < 1000; ++i) {
    if (rate.admit(t0 + std::chrono::microseconds(i), &held)) {
      ++written;
      EXPECT_EQ(held, 0u);
    }
  }
  EXPECT_EQ(written, 3);
  // The next interval: the first line carries the count, the next none.
  ASSERT_TRUE(rate.admit(t0 + seconds(1), &held));
  EXPECT_EQ(held, 997u);
  ASSERT_TRUE(rate.admit(t0 + seconds(1), &held));
  EXPECT_EQ(held, 0u);
}

// However long a flood lasts, lines grow with its duration, not its size.
TEST(LineRate, LinesGrowWithTimeNotWithTheFlood) {
  LineRate rate(5, seconds(1));
  const LineRate::Clock::time_point t0{};
  std::uint64_t held = 0, counted = 0;
  int written = 0;
  const int per_second = 100000;
  for (int s = 0; s < 10; ++s) {
    for (int i = 0; i < per_second; ++i) {
      if (rate.admit(t0 + seconds(s) + std::chrono::microseconds(i), &held)) {
        ++written;
        counted += held;
      }
    }
  }
  EXPECT_EQ(written, 50);
  EXPECT_EQ(counted + 50 + (per_second - 5), 10u * per_second);
}

}  // namespace
}  // namespace korvane::logger
