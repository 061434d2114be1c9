#include "warmcache/refresh.h"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/deadline.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "warmcache/policy.h"

namespace korvane {

namespace {

// One pull of one image, shared by the refreshes that wait for it and by
// the thread that runs it.
struct PullJob {
  std::string reference;
  std::shared_ptr<docker::Client> client;
  docker::Cancellation cancel;
  // The end of the wait of the refresh that started it. A later refresh
  // shares the pull only before then: a pull that hangs past one run's
  // limit never holds up the runs that come after it.
  SteadyClock::time_point shared_until;
  // The fields above are set before the pull's thread starts; `client`
  // is then the thread's alone.
  Mutex mutex;
  CondVar ended;
  bool done GUARDED_BY(mutex) = false;
  std::optional<docker::DockerError> error GUARDED_BY(mutex);
};

}  // namespace

// The pulls under way, and the threads that run them: a thread whose pull
// has ended is joined by the next start, cancel_all or the destructor.
struct ImagePulls::Registry {
 public:
  static constexpr long kPullsPerImage = 4;

  ~Registry() {
    {
      MutexLock lock(mutex_);
      for (const auto& job : running_) job->cancel.cancel();
      while (!running_.empty()) idle_.wait(mutex_);
    }
    join_ended();
  }

  // The pull of `reference` still within its starter's wait, or a new one
  // started with `client` and shared until `wait_until`. Null with an
  // error text when kPullsPerImage pulls of it run already or no thread
  // could be started.
  std::shared_ptr<PullJob> join_or_start(const std::string& reference,
                                         std::shared_ptr<docker::Client> client,
                                         SteadyClock::time_point wait_until,
                                         std::string* error) EXCLUDES(mutex_) {
    join_ended();
    MutexLock lock(mutex_);
    auto it = shareable_.find(reference);
    if (it != shareable_.end() &&
        SteadyClock::now() < it->second->shared_until) {
      return it->second;
    }
    // Pulls that hang past their waits would otherwise pile up, a thread
    // and an engine connection each.
    const auto same_image = [&reference](const auto& j) {
      return j->reference == reference;
    };
    if (std::count_if(running_.begin(), running_.end(), same_image) >=
        kPullsPerImage) {
      *error = std::to_string(kPullsPerImage) +
               " earlier pulls of it are still running";
      return nullptr;
    }
    auto job = std::make_shared<PullJob>();
    job->reference = reference;
    job->client = std::move(client);
    job->shared_until = wait_until;
    try {
      // Room first: a thread once started is always kept.
      threads_.reserve(threads_.size() + 1);
      threads_.emplace_back(job.get(), std::thread(&Registry::run, this, job));
    } catch (const std::exception& e) {
      *error = std::string("cannot start the pull: ") + e.what();
      return nullptr;
    }
    running_.insert(job);
    shareable_[reference] = job;
    return job;
  }

  size_t cancel_all(std::chrono::milliseconds grace, bool* all_ended)
      EXCLUDES(mutex_) {
    const SteadyClock::time_point until = SteadyClock::now() + grace;
    size_t cancelled = 0;
    {
      MutexLock lock(mutex_);
      cancelled = running_.size();
      for (const auto& job : running_) job->cancel.cancel();
      while (!running_.empty() && idle_.wait_until(mutex_, until)) {
      }
      *all_ended = running_.empty();
    }
    join_ended();
    return cancelled;
  }

  size_t size() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return running_.size();
  }

 private:
  void run(std::shared_ptr<PullJob> job) EXCLUDES(mutex_) {
    std::optional<docker::DockerError> error;
    try {
      docker::Status pulled =
          job->client->image_pull(job->reference, {.cancel = &job->cancel});
      if (!pulled.ok()) error = pulled.error();
    } catch (const std::exception& e) {
      error = docker::DockerError{docker::ErrorKind::kOther, 0, e.what()};
    }
    // No refresh may join a pull that has ended.
    forget(*job, false);
    {
      MutexLock lock(job->mutex);
      job->error = std::move(error);
      job->done = true;
    }
    job->ended.notify_all();
    job->client.reset();
    forget(*job, true);
  }

  void forget(const PullJob& job, bool ended) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    auto it = shareable_.find(job.reference);
    if (it != shareable_.end() && it->second.get() == &job) {
      shareable_.erase(it);
    }
    if (!ended) return;
    std::erase_if(running_, [&job](const auto& j) { return j.get() == &job; });
    // This thread has only its return left: whoever comes next joins it.
    auto mine = std::find_if(threads_.begin(), threads_.end(),
                             [&job](const auto& t) { return t.first == &job; });
    if (mine != threads_.end()) {
      ended_.push_back(std::move(mine->second));
      threads_.erase(mine);
    }
    if (running_.empty()) idle_.notify_all();
  }

  void join_ended() EXCLUDES(mutex_) {
    std::vector<std::thread> ended;
    {
      MutexLock lock(mutex_);
      ended.swap(ended_);
    }
    for (std::thread& thread : ended) thread.join();
  }

  Mutex mutex_;
  CondVar idle_;
  std::set<std::shared_ptr<PullJob>> running_ GUARDED_BY(mutex_);
  // The newest pull of each image, while some refresh may still share it.
  std::map<std::string, std::shared_ptr<PullJob>> shareable_ GUARDED_BY(mutex_);
  // The thread of each pull still running, by its job.
  std::vector<std::pair<const PullJob*, std::thread>> threads_
      GUARDED_BY(mutex_);
  // Threads whose pull has ended, to be joined.
  std::vector<std::thread> ended_ GUARDED_BY(mutex_);
};

ImagePulls::ImagePulls() : registry_(std::make_unique<Registry>()) {}
ImagePulls::~ImagePulls() = default;

InstanceSlot<ImagePulls>& image_pulls_slot() {
  static constinit InstanceSlot<ImagePulls> slot;
  return slot;
}

namespace {

ImagePulls::Registry& registry() {
  if (ImagePulls* owned = image_pulls_slot().get()) return owned->registry();
  // Outside a service: its pulls are cancelled and joined at exit.
  static ImagePulls standalone;
  return standalone.registry();
}

void log_failure(const std::string& image_shown, const std::string& error) {
  logger::error("Image refresh (pull) failed for " + image_shown + ": " +
                error + "; running with existing/implicit image");
}

// How the wait for a pull ended: in time (with the pull's error, if any)
// or at the deadline.
struct PullWait {
  bool in_time = false;
  std::optional<std::string> error;
};

// Waits for a pull of `reference` until `deadline`. The pull is shared
// only within the wait of the refresh that started it; past that, this
// refresh starts its own.
PullWait await_pull(const std::string& reference,
                    const std::shared_ptr<docker::Client>& client,
                    SteadyClock::time_point deadline) {
  while (true) {
    std::string error = "no Docker client";
    std::shared_ptr<PullJob> job;
    if (client) {
      job = registry().join_or_start(reference, client, deadline, &error);
    }
    if (!job) return {true, error};
    const SteadyClock::time_point until = std::min(deadline, job->shared_until);
    MutexLock lock(job->mutex);
    while (!job->done && job->ended.wait_until(job->mutex, until)) {
    }
    if (job->done) {
      if (!job->error) return {true, std::nullopt};
      return {true, job->error->message};
    }
    if (SteadyClock::now() >= deadline) return {false, std::nullopt};
  }
}

}  // namespace

double refresh_before_run(std::shared_ptr<docker::Client> client,
                          const std::string& image,
                          const std::string& image_shown,
                          const std::optional<std::string>& refresh_image,
                          const Value& refresh_default, int64_t timeout) {
  if (image.empty()) return 0.0;
  if (effective_refresh_image(refresh_image, refresh_default) != "always") {
    return 0.0;
  }
  const SteadyClock::time_point start = SteadyClock::now();
  auto seconds_since_start = [&start] {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
  };
  const std::string& reference = image;
  const SteadyClock::time_point deadline = deadline_after(
      std::chrono::duration<double>(static_cast<double>(timeout)), start);
  const PullWait waited = await_pull(reference, client, deadline);
  if (!waited.in_time) {
    logger::error("Image refresh (pull) for " + image_shown +
                  " timed out after " + std::to_string(timeout) +
                  "s; running with existing/implicit image");
  } else if (waited.error) {
    log_failure(image_shown, *waited.error);
  }
  return seconds_since_start();
}

bool cancel_background_pulls(std::chrono::milliseconds grace) {
  bool all_ended = true;
  const size_t cancelled = registry().cancel_all(grace, &all_ended);
  if (cancelled > 0) {
    logger::info("Cancelled " + std::to_string(cancelled) +
                 " image pull(s) still running at shutdown");
  }
  return all_ended;
}

size_t refresh_pulls_in_progress() { return registry().size(); }

}  // namespace korvane
