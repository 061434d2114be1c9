// A bound on how many lines of one kind reach the log: the first `lines`
// of each interval are written, the rest only counted, and the first line
// written after some were held back says how many. A flood of dropped
// requests or refused clients then costs a few lines a second, never the
// disk.
//
// Thread-safe: admit() may be called from any thread.

#ifndef KORVANE_LOGGER_LINE_RATE_H_
#define KORVANE_LOGGER_LINE_RATE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/mutex.h"

namespace korvane::logger {

class LineRate {
 public:
  using Clock = std::chrono::steady_clock;

  LineRate(std::size_t lines, Clock::duration interval)
      : lines_(lines), interval_(interval) {}
  LineRate(const LineRate&) = delete;
  LineRate& operator=(const LineRate&) = delete;

  // Whether a line may be written at `now`. When it may, `*held_back` is
  // the number of lines not written since the last one that was (0 when
  // none); the caller says so in a line of its own.
  bool admit(Clock::time_point now, std::uint64_t* held_back);

 private:
  const std::size_t lines_;
  const Clock::duration interval_;
  Mutex mu_;
  Clock::time_point start_ GUARDED_BY(mu_);  // of the interval
  std::size_t written_ GUARDED_BY(mu_) = 0;  // in the interval
  std::uint64_t held_back_ GUARDED_BY(mu_) = 0;
  bool started_ GUARDED_BY(mu_) = false;
};

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LINE_RATE_H_
