#include "api/arrival.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstring>

namespace korvane::http {
namespace {

using Clock = ArrivalClock;

std::chrono::nanoseconds since_epoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The wall-clock stamp as a steady time: how long ago it was, taken from
// now. The clocks are read between two readings of the wall clock a
// microsecond apart at most (a pair split by a preemption is taken
// again), so stamps of bytes sent microseconds apart keep their order.
Clock::time_point to_steady(const timespec& stamp) {
  Clock::time_point steady = Clock::now();
  timespec wall{};
  for (int i = 0; i < 8; ++i) {
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME, &before);
    steady = Clock::now();
    ::clock_gettime(CLOCK_REALTIME, &wall);
    if (since_epoch(wall) - since_epoch(before) <
        std::chrono::microseconds(1)) {
      break;
    }
  }
  const std::chrono::nanoseconds ago = since_epoch(wall) - since_epoch(stamp);
  return ago > std::chrono::nanoseconds::zero()
             ? steady - std::chrono::duration_cast<Clock::duration>(ago)
             : steady;
}

// The stamp recvmsg gave in `message`, else now.
Clock::time_point stamp_of(msghdr& message) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      return to_steady(stamp);
    }
  }
  return Clock::now();
}

// One recvmsg with `flags`; when bytes came, `stamp` is their arrival.
ssize_t stamped_recv(int fd, void* data, std::size_t size, int flags,
                     Clock::time_point* stamp) {
  iovec part{data, size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(fd, &message, flags);
  if (n > 0) *stamp = stamp_of(message);
  return n;
}

}  // namespace

void stamp_arrivals(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

ssize_t receive_stamped(int fd, void* data, std::size_t size,
                        Clock::time_point* stamp) {
  return stamped_recv(fd, data, size, MSG_DONTWAIT, stamp);
}

std::optional<Clock::time_point> newest_waiting(int fd) {
  // Peeked through to the end without copying a byte (MSG_TRUNC): the
  // stamp is the newest waiting byte's.
  Clock::time_point stamp;
  if (stamped_recv(fd, nullptr, 1 << 30, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT,
                   &stamp) <= 0) {
    return std::nullopt;
  }
  return stamp;
}

Clock::time_point made_at(int fd) {
  // The kernel counts the time since the last byte received from the
  // moment it makes the connection.
  tcp_info info{};
  socklen_t size = sizeof info;
  const Clock::time_point now = Clock::now();
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_last_data_recv) +
                 sizeof info.tcpi_last_data_recv) {
    return now;
  }
  return now - std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace korvane::http
