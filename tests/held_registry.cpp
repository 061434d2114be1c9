/*
 * Accepts connections on a loopback port and holds them unread until released_ is set, then joins
 * each one to relay_port_ and copies bytes both ways. The constructor opens the listener and runs
 * serve() on its own thread. image() names a path on that port, and wait_for_connection() waits
 * until serve() has accepted at least once. The destructor sets stop_ and joins the thread. Only
 * serve() touches the connections, while stop_, released_ and accepted_ pass state between that
 * thread and callers.
 */
#include "tests/held_registry.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "docker/engine_relay_testutil.h"

namespace korvane::e2e {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Answers a connected descriptor, or -1; a socket whose connect fails is closed here rather than
// leaked.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// One accepted connection and, once released, its upstream.
struct Link {
  // -1 means none; a client of -1 marks the link for removal at the end of the loop, and
  // close_both may run more than once.
  int client = -1;
  int upstream = -1;
  void close_both() {
    if (client >= 0) ::close(client);
    if (upstream >= 0) ::close(upstream);
    client = upstream = -1;
  }
};

}  // namespace

HeldRegistry::HeldRegistry(int relay_port) : relay_port_(relay_port) {
  uint16_t port = 0;
  listen_fd_ = docker::testing::listen_on_loopback(&port);
  // No thread starts on failure, so the destructor's joinable check has nothing to join.
  if (listen_fd_ < 0) {
    ADD_FAILURE() << "cannot listen on the loopback";
    return;
  }
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

HeldRegistry::~HeldRegistry() {
  // serve() polls with a 50 ms timeout, so it sees stop_ within about that time and closes every
  // link before returning.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string HeldRegistry::image(const std::string& path) const {
  return "127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool HeldRegistry::wait_for_connection(std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (accepted_ == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void HeldRegistry::serve() {
  std::vector<Link> links;
  while (!stop_) {
    std::vector<pollfd> fds = {{listen_fd_, POLLIN, 0}};
    for (Link& link : links) {
      // After release each held link gets one upstream attempt; if relay_port_ is not positive or
      // the connect fails, the client is closed and its waiting bytes are dropped.
      if (released_ && link.upstream < 0 && link.client >= 0) {
        link.upstream = relay_port_ > 0 ? connect_to(relay_port_) : -1;
        if (link.upstream < 0) link.close_both();
      }
      // Held connections are not read: their bytes wait for the relay.
      if (link.upstream >= 0) {
        // The pair is pushed adjacently, client at odd index i and upstream at i+1, which the copy
        // loop below relies on.
        fds.push_back({link.client, POLLIN, 0});
        fds.push_back({link.upstream, POLLIN, 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    // Index 0 is always the listener.
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        links.push_back({fd, -1});
        ++accepted_;
      }
    }
    // pass_on answering false ends the link: the reverse direction is skipped and the link owning
    // that client is closed.
    for (size_t i = 1; i + 1 < fds.size(); i += 2) {
      bool open = true;
      if (fds[i].revents != 0)
        open = docker::testing::pass_on(fds[i].fd, fds[i + 1].fd);
      if (open && fds[i + 1].revents != 0) {
        open = docker::testing::pass_on(fds[i + 1].fd, fds[i].fd);
      }
      if (open) continue;
      for (Link& link : links) {
        if (link.client == fds[i].fd) link.close_both();
      }
    }
    // Closed links are erased only after the copy loop, because links' descriptors are still in
    // use until then.
    std::erase_if(links, [](const Link& link) { return link.client < 0; });
  }
  for (Link& link : links) link.close_both();
}

}  // namespace korvane::e2e
