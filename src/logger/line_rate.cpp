/*
 * Fixed-window limiter: the first call, or any call an interval or more after the window start,
 * opens a window of lines_ admitted calls.
 */
#include "logger/line_rate.h"

namespace korvane::logger {

bool LineRate::admit(Clock::time_point now, std::uint64_t* held_back) {
  MutexLock lock(mu_);
  *held_back = 0;
  if (!started_ || now - start_ >= interval_) {
    started_ = true;
    start_ = now;
    written_ = 0;
  }
  if (written_ >= lines_) {
    ++held_back_;
    return false;
  }
  ++written_;
  *held_back = held_back_;
  held_back_ = 0;
  return true;
}

}  // namespace korvane::logger
