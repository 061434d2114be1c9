// The HTTP front as the entry program drives it: bound once at the end of
// start-up, served on the serving thread, shut down gracefully from
// shutdown threads.

#ifndef KORVANE_KORVANE_SERVE_H_
#define KORVANE_KORVANE_SERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace korvane {

class API;

class ServingFront {
 public:
  virtual ~ServingFront() = default;
  // Listens and serves until a graceful shutdown stops the server, then
  // returns. Throws when the server cannot be created (address in use,
  // unusable TLS files) or fails while serving. Called once.
  virtual void start() = 0;
  // Refuses new requests, waits up to 30 s for those in flight and stops
  // the server. Thread-safe; may run any number of times, also at once.
  virtual void graceful_shutdown() = 0;
  // Requests still running (after a shutdown that timed out). Thread-safe.
  virtual std::size_t active_requests() const = 0;
  // Waits until the connections the server held have ended; false
  // when `timeout` passed first. Thread-safe.
  virtual bool wait_connections_ended(std::chrono::milliseconds timeout) = 0;
};

// The front over `api`, which must outlive it. Its start() calls
// `on_listening` (if given; it must not throw) on the serving thread once
// the server is bound, before it accepts.
std::unique_ptr<ServingFront> api_front(
    API& api, std::function<void()> on_listening = {});

}  // namespace korvane

#endif  // KORVANE_KORVANE_SERVE_H_
