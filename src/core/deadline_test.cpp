/*
 * Checks the two deadline helpers against a fixed `now` so that every expected value is exact. The
 * tests cover sums that fit, sums that must saturate at the clock's last time point, and limits
 * that leave no time. They also check how a deadline becomes a poll() timeout in milliseconds.
 */
#include "core/deadline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace korvane {
namespace {

using std::chrono::duration;
using std::chrono::seconds;
using TimePoint = SteadyClock::time_point;

TEST(DeadlineTest, OrdinaryLimitsAreAddedExactly) {
  const TimePoint now = SteadyClock::now();
  // Whole seconds and milliseconds convert to clock ticks without rounding, so the deadline equals
  // the plain sum.
  EXPECT_EQ(deadline_after(seconds(60), now), now + seconds(60));
  EXPECT_EQ(deadline_after(std::chrono::milliseconds(1500), now),
            now + std::chrono::milliseconds(1500));
  // Five billion seconds (158 years) still fits beside a fresh clock.
  EXPECT_EQ(deadline_after(seconds(5'000'000'000), TimePoint()),
            TimePoint() + seconds(5'000'000'000));
}

TEST(DeadlineTest, LimitsPastTheClockSaturate) {
  const TimePoint now = SteadyClock::now();
  // Ten billion seconds is 1e19 ns, which exceeds the largest signed 64-bit count of about 9.22e18
  // ns.
  const double huge[] = {
      1e10,  // ten billion seconds: past 2^63 ns
      static_cast<double>(std::numeric_limits<int64_t>::max()),
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::infinity(),
  };
  for (double s : huge) {
    SCOPED_TRACE(s);
    EXPECT_EQ(deadline_after(duration<double>(s), now), TimePoint::max());
  }
  // From late in the clock's range even a modest limit saturates.
  const TimePoint late = TimePoint::max() - seconds(10);
  // Only ten seconds of room remain, and 60 >= 10 - 1, so the one-second slack sends this to
  // max().
  EXPECT_EQ(deadline_after(seconds(60), late), TimePoint::max());
  EXPECT_EQ(deadline_after(seconds(10'000'000'000), now), TimePoint::max());
}

TEST(DeadlineTest, NoTimeLeftIsNow) {
  const TimePoint now = SteadyClock::now();
  EXPECT_EQ(deadline_after(seconds(0), now), now);
  EXPECT_EQ(deadline_after(seconds(-5), now), now);
  // NaN fails the `> 0` test, so it is treated like a limit of zero.
  EXPECT_EQ(deadline_after(duration<double>(std::nan("")), now), now);
}

TEST(DeadlineTest, PollTimeoutRoundsUpAndClamps) {
  const TimePoint now = SteadyClock::now();
  EXPECT_EQ(poll_timeout_ms(now - seconds(1), now), 0);
  EXPECT_EQ(poll_timeout_ms(now, now), 0);
  // One microsecond rounds up to a full millisecond, so poll() does not wake too early.
  EXPECT_EQ(poll_timeout_ms(now + std::chrono::microseconds(1), now), 1);
  EXPECT_EQ(poll_timeout_ms(now + seconds(2), now), 2000);
  // max() minus now is billions of days in milliseconds, far above INT_MAX, so it clamps.
  EXPECT_EQ(poll_timeout_ms(TimePoint::max(), now), INT_MAX);
}

}  // namespace
}  // namespace korvane
