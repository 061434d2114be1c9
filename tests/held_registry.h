// A registry host that the tests hold back: a loopback TCP listener that
// accepts connections and leaves them without a word (a stalled registry)
// until released; from then on it relays every connection, held ones
// included, to another loopback port (the real test registry), or closes
// them when it has none.

#ifndef KORVANE_TESTS_HELD_REGISTRY_H_
#define KORVANE_TESTS_HELD_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testing/patience.h"

namespace korvane::e2e {

class HeldRegistry {
 public:
  // Listens on 127.0.0.1, on a free port. `relay_port` 0: never relays.
  // Fails the test (ADD_FAILURE) when it cannot listen.
  explicit HeldRegistry(int relay_port = 0);
  // Closes every connection and the listener.
  ~HeldRegistry();
  HeldRegistry(const HeldRegistry&) = delete;
  HeldRegistry& operator=(const HeldRegistry&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>/<path>", an image reference on this host.
  std::string image(const std::string& path) const;
  // Waits up to `limit` until a connection has come; answers whether one
  // did.
  bool wait_for_connection(
      std::chrono::milliseconds limit = testing::kPatience) const;
  // Connections accepted so far.
  int accepted() const { return accepted_; }
  // Relays (or closes) held and later connections from now on.
  void release() { released_ = true; }

 private:
  void serve();

  int listen_fd_ = -1;
  int port_ = 0;
  int relay_port_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> released_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korvane::e2e

#endif  // KORVANE_TESTS_HELD_REGISTRY_H_
