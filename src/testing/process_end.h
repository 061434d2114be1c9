// Test support: waiting for a process the test did not start (a run's
// background child) to end, where no wait() of its own is possible.

#ifndef KORVANE_TESTING_PROCESS_END_H_
#define KORVANE_TESTING_PROCESS_END_H_

#include <sys/types.h>

#include <chrono>

namespace korvane::testing {

// Whether `pid` is gone, or a zombie nobody has reaped yet, within `limit`.
bool process_ends(pid_t pid,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_PROCESS_END_H_
