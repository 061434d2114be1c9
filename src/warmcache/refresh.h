// RefreshImage "always": the image pull just before a container run,
// waited for at most the run's time limit.
//
// A pull that outlasts the wait goes on in the background. Refreshes are
// independent: a refresh of an image may share a pull under way only while
// that pull is within the wait of the refresh that started it; otherwise
// it starts its own, so one hung pull never makes later runs of the image
// wait. At most four pulls of one image run at once; past that a refresh
// runs with the image there is, and logs why. A background pull holds its
// own reference to the client, so the caller may drop its own at once.
// Each pull runs on a thread that an ImagePulls object owns and joins;
// cancel_background_pulls() ends them at shutdown.

#ifndef KORVANE_WARMCACHE_REFRESH_H_
#define KORVANE_WARMCACHE_REFRESH_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/instance_slot.h"
#include "core/value.h"
#include "docker/client.h"

namespace korvane {

// The refresh pulls under way and the threads that run them.
class ImagePulls {
 public:
  ImagePulls();
  // Cancels the pulls still running, waits until each has ended (a
  // cancelled pull ends within about a second) and joins every thread.
  // No refresh may still be waiting on this object.
  ~ImagePulls();
  ImagePulls(const ImagePulls&) = delete;
  ImagePulls& operator=(const ImagePulls&) = delete;

  struct Registry;
  Registry& registry() { return *registry_; }

 private:
  std::unique_ptr<Registry> registry_;
};

// The pulls the functions below use: the running service installs its
// own here; with none installed, a standalone object made on first use
// and destroyed (its pulls cancelled and joined) at exit.
InstanceSlot<ImagePulls>& image_pulls_slot();

// Returns 0.0 at once (no clock, no thread, no engine call) when the
// alias's `image` (as text; `image_shown` in quoted form for the log
// lines) is empty or its effective RefreshImage (its own
// `refresh_image`, read by own_image_policy in warmcache/policy.h, or else
// `refresh_default`) is not "always". Otherwise pulls the image through
// `client` on a worker and waits at most `timeout` seconds; returns the
// seconds spent (about `timeout` after a time-out). A failed or late pull
// is logged at error level and never raised; the caller runs the container
// either way. Thread-safe; runs on the request's thread.
double refresh_before_run(std::shared_ptr<docker::Client> client,
                          const std::string& image,
                          const std::string& image_shown,
                          const std::optional<std::string>& refresh_image,
                          const Value& refresh_default, int64_t timeout);

// Cancels every pull still running in the background and waits up to
// `grace` for them to end; answers whether all ended (the threads of
// those that ended are joined; the others are joined by their owner). Logs at
// info level how many it cancelled, when any. For the entry program at
// shutdown. Pulls started later are not affected. Thread-safe.
bool cancel_background_pulls(
    std::chrono::milliseconds grace = std::chrono::seconds(5));

// The number of refresh pulls under way (waited for or not). Thread-safe.
size_t refresh_pulls_in_progress();

}  // namespace korvane

#endif  // KORVANE_WARMCACHE_REFRESH_H_
