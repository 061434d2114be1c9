// When a client's bytes reached this host, as the kernel stamped them on
// arrival: connections that wait for room are ranked by it, so the order
// does not depend on which event thread happened to read first, nor on
// whether a socket was read at all before a newcomer came.
//
// The kernel stamps with the wall clock; stamps are answered on the
// steady clock, and never later than the moment of the call. Every
// function is thread-safe and never throws; a stamp that cannot be had
// is answered as the time of the call.

#ifndef KORVANE_API_ARRIVAL_H_
#define KORVANE_API_ARRIVAL_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>

namespace korvane::http {

using ArrivalClock = std::chrono::steady_clock;

// Asks the kernel to stamp the bytes `fd` (a TCP socket) receives from
// here on; a listening socket passes this on to those it accepts. The
// kernel turns stamping on a moment after it is first asked for: bytes
// that came before have no stamp, and count as come when read.
void stamp_arrivals(int fd);

// Reads like recv(MSG_DONTWAIT); when bytes came, `*stamp` is the arrival
// of the newest of them.
ssize_t receive_stamped(int fd, void* data, std::size_t size,
                        ArrivalClock::time_point* stamp);

// The arrival of the newest byte waiting unread in `fd`, without reading
// it; nullopt when none waits.
std::optional<ArrivalClock::time_point> newest_waiting(int fd);

// When the kernel made the accepted TCP connection `fd` (to a few
// milliseconds), however long it waited to be accepted; the arrival of
// its newest byte instead when bytes came since.
ArrivalClock::time_point made_at(int fd);

}  // namespace korvane::http

#endif  // KORVANE_API_ARRIVAL_H_
