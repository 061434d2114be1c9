// Test support: whether a server in this network namespace has read what
// its clients sent, seen from the kernel's receive queues, so that a test
// can wait until a request is inside the server rather than sleep.

#ifndef KORVANE_TESTING_UNREAD_BYTES_H_
#define KORVANE_TESTING_UNREAD_BYTES_H_

#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvane::testing {

// Bytes waiting unread in the receive queues of the TCP connections (IPv4
// and IPv6, any state but listening) whose local port is `port`; nullopt
// when the kernel's tables cannot be read. Thread-safe.
std::optional<std::size_t> unread_bytes(std::uint16_t port);

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_UNREAD_BYTES_H_
