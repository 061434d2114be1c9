// Test support: how long a test waits for something a correct service or
// component does (an answer, a start-up, an exit, a log line).
//
// Every such wait ends as soon as its condition holds, so the limit costs
// nothing when things go right; it only has to outlast a slow, loaded
// machine (sanitizers, every core busy) and still end a test that hangs.
// Waits that prove something does NOT happen keep short limits of their
// own: there a longer wait only makes the test slower.

#ifndef KORVANE_TESTING_PATIENCE_H_
#define KORVANE_TESTING_PATIENCE_H_

#include <chrono>

namespace korvane::testing {

inline constexpr std::chrono::seconds kPatience{300};

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_PATIENCE_H_
