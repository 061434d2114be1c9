/*
 * Test relay that accepts TCP connections on a loopback port and forwards each to the Docker
 * Engine's unix socket, copying bytes both ways on one thread per connection. The constructor
 * binds the listener and starts the accept thread; the destructor sets stopping_, shuts the
 * listener down to wake accept4, then joins the acceptor and every connection thread. An optional
 * Interceptor sees each chunk one read takes from the client and can pass it on, answer in the
 * engine's place, or hang up both sides.
 */
#include "docker/engine_relay_testutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

namespace korvane::docker::testing {

namespace {

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int listen_on_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (fd < 0) return -1;
  // sin_port stays 0 from the zeroed addr, so bind picks a free port, which getsockname reads back
  // into addr.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

namespace {

bool send_all(int to, std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    ssize_t w =
        ::send(to, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) return false;
    sent += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool pass_on(int from, int to) {
  char buffer[16384];
  ssize_t n = ::read(from, buffer, sizeof buffer);
  // End of stream and read errors both return false, which the relay treats as the end of that
  // direction.
  if (n <= 0) return false;
  return send_all(to, std::string_view(buffer, static_cast<size_t>(n)));
}

EngineRelay::EngineRelay(std::string socket_path, Interceptor intercept)
    : socket_path_(std::move(socket_path)), intercept_(std::move(intercept)) {
  listener_ = listen_on_loopback(&port_);
  if (listener_ < 0) return;
  acceptor_ = std::thread([this] { accept_loop(); });
}

EngineRelay::~EngineRelay() {
  stopping_.store(true);
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (listener_ >= 0) ::close(listener_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::thread& t : connections_) t.join();
}

std::string EngineRelay::host() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

size_t EngineRelay::connections() {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

void EngineRelay::accept_loop() {
  while (!stopping_.load()) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

void EngineRelay::relay(int client) {
  int engine = connect_unix(socket_path_);
  // Each direction runs until its sender ends; the end is passed on.
  bool open[2] = {engine >= 0, engine >= 0};
  int fds[2] = {client, engine};
  // The 100 ms poll timeout lets each connection thread see stopping_ and end, so the destructor's
  // joins can return.
  while ((open[0] || open[1]) && !stopping_.load()) {
    // A negative fd makes poll ignore that entry, so a finished direction is no longer watched.
    pollfd watch[2] = {{open[0] ? client : -1, POLLIN, 0},
                       {open[1] ? engine : -1, POLLIN, 0}};
    if (::poll(watch, 2, 100) < 0 && errno != EINTR) break;
    for (int side = 0; side < 2; ++side) {
      if (!open[side] || watch[side].revents == 0) continue;
      const bool passed =
          side == 0 ? pass_request(client, engine) : pass_on(engine, client);
      if (!passed) {
        open[side] = false;
        ::shutdown(fds[1 - side], SHUT_WR);
      }
    }
  }
  if (engine >= 0) ::close(engine);
  ::close(client);
}

bool EngineRelay::pass_request(int client, int engine) {
  if (!intercept_) return pass_on(client, engine);
  char buffer[16384];
  ssize_t n = ::read(client, buffer, sizeof buffer);
  if (n <= 0) return false;
  const std::string_view piece(buffer, static_cast<size_t>(n));
  const Interception decision = intercept_(piece);
  switch (decision.action) {
    case Interception::Action::kPassOn:
      return send_all(engine, piece);
    case Interception::Action::kHangUp:
      ::shutdown(client, SHUT_RDWR);
      ::shutdown(engine, SHUT_RDWR);
      return false;
    case Interception::Action::kAnswer:
      // The answer goes to the client and the request chunk is dropped, so the engine never sees
      // it.
      return send_all(client, decision.answer);
  }
  return false;
}

}  // namespace korvane::docker::testing
