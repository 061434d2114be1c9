// Test support: waiting for a condition a correct component brings about
// (a request received, a log line written), instead of a fixed sleep that
// passes unnoticed when it is too short.

#ifndef KORVANE_TESTING_EVENTUALLY_H_
#define KORVANE_TESTING_EVENTUALLY_H_

#include <time.h>

#include <chrono>

#include "testing/patience.h"

namespace korvane::testing {

// Polls `predicate` every 20 ms until it holds (true) or `limit` passes
// (false). Calls `predicate` on the calling thread only.
template <typename Predicate>
bool eventually(Predicate predicate,
                std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_EVENTUALLY_H_
