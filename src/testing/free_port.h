// Test support: a loopback port for a server the test starts.

#ifndef KORVANE_TESTING_FREE_PORT_H_
#define KORVANE_TESTING_FREE_PORT_H_

#include <cstdint>

namespace korvane::testing {

// A TCP port on 127.0.0.1 that was free a moment ago; 0 when none could be
// found. Thread-safe.
uint16_t free_port();

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_FREE_PORT_H_
