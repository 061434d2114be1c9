// A flag that lets one thread abort a Docker Engine call that another
// thread is making.
//
// Thread-safe. The caller that hands a Cancellation to a call keeps it
// alive until that call has returned.

#ifndef KORVANE_DOCKER_CANCELLATION_H_
#define KORVANE_DOCKER_CANCELLATION_H_

#include <atomic>

namespace korvane::docker {

class Cancellation {
 public:
  // Calls in flight end with ErrorKind::kCancelled within about a second;
  // later calls given this flag fail at once.
  void cancel() { flag_.store(true, std::memory_order_release); }
  bool cancelled() const { return flag_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> flag_{false};
};

}  // namespace korvane::docker

#endif  // KORVANE_DOCKER_CANCELLATION_H_
