// Deadlines on the steady clock for limits of any length.
//
// A limit is operator data (an alias's timeout may be any positive
// integer), and now + limit overflows the clock's 64-bit nanoseconds past
// about 292 years, turning a long limit into one already passed. Here a
// deadline the clock cannot hold becomes the clock's last time point:
// no practical limit.
//
// Thread-safe: pure functions of the clock.

#ifndef KORVANE_CORE_DEADLINE_H_
#define KORVANE_CORE_DEADLINE_H_

#include <chrono>
#include <climits>

namespace korvane {

using SteadyClock = std::chrono::steady_clock;

// `now` + `limit`, or SteadyClock::time_point::max() when the sum does not
// fit. A limit of zero or less (or NaN) answers `now`.
inline SteadyClock::time_point deadline_after(
    std::chrono::duration<double> limit,
    SteadyClock::time_point now = SteadyClock::now()) {
  if (!(limit.count() > 0)) return now;
  const std::chrono::duration<double> room =
      SteadyClock::time_point::max() - now;
  // A second of slack keeps the rounding of a double away from the edge.
  if (limit.count() >= room.count() - 1.0) {
    return SteadyClock::time_point::max();
  }
  return now + std::chrono::duration_cast<SteadyClock::duration>(limit);
}

// Milliseconds from now until `deadline`, rounded up and clamped to what
// poll() takes: 0 once it has passed, INT_MAX at most.
inline int poll_timeout_ms(SteadyClock::time_point deadline,
                           SteadyClock::time_point now = SteadyClock::now()) {
  if (deadline <= now) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return left >= INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace korvane

#endif  // KORVANE_CORE_DEADLINE_H_
