#include "warmcache/refresh.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "logger/logger.h"
#include "warmcache/policy.h"

namespace korvane {

namespace {

// One pull of one image, shared by every refresh that waits for it and by
// the thread that runs it.
struct PullJob {
  std::string reference;
  std::shared_ptr<docker::Client> client;
  docker::Cancellation cancel;
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::optional<docker::DockerError> error;
};

// The pulls under way, by image reference. Never destroyed: a pull thread
// may still finish while the process exits.
class PullRegistry {
 public:
  // The running pull of `reference`, or a new one started with `client`.
  // An error text when no thread could be started.
  std::shared_ptr<PullJob> join_or_start(const std::string& reference,
                                         std::shared_ptr<docker::Client> client,
                                         std::string* error) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(reference);
    if (it != running_.end()) return it->second;
    auto job = std::make_shared<PullJob>();
    job->reference = reference;
    job->client = std::move(client);
    try {
      std::thread(&PullRegistry::run, this, job).detach();
    } catch (const std::exception& e) {
      *error = std::string("cannot start the pull: ") + e.what();
      return nullptr;
    }
    running_.emplace(reference, job);
    return job;
  }

  bool cancel_all(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    for (auto& [reference, job] : running_) job->cancel.cancel();
    return idle_.wait_for(lock, grace, [this] { return running_.empty(); });
  }

  size_t size() {
    std::lock_guard lock(mutex_);
    return running_.size();
  }

 private:
  void run(std::shared_ptr<PullJob> job) {
    std::optional<docker::DockerError> error;
    try {
      docker::Status pulled =
          job->client->image_pull(job->reference, {.cancel = &job->cancel});
      if (!pulled.ok()) error = pulled.error();
    } catch (const std::exception& e) {
      error = docker::DockerError{docker::ErrorKind::kOther, 0, e.what()};
    }
    {
      std::lock_guard lock(job->mutex);
      job->error = std::move(error);
      job->done = true;
    }
    job->ended.notify_all();
    std::lock_guard lock(mutex_);
    auto it = running_.find(job->reference);
    if (it != running_.end() && it->second == job) running_.erase(it);
    job->client.reset();
    if (running_.empty()) idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<PullJob>> running_;
};

PullRegistry& registry() {
  static PullRegistry* instance = new PullRegistry;
  return *instance;
}

// Far beyond any run's limit, small enough for clock arithmetic.
constexpr int64_t kLongestWait = int64_t{1} << 31;

void log_failure(const Value& image, const std::string& error) {
  logger::error("Image refresh (pull) failed for " + quoted_form(image) + ": " +
                error + "; running with existing/implicit image");
}

}  // namespace

double refresh_before_run(std::shared_ptr<docker::Client> client,
                          const Value& alias_cfg, const Value& refresh_default,
                          int64_t timeout) {
  const Value& image = alias_cfg.get("image");
  if (!is_filled(image)) return 0.0;
  if (effective_refresh_image(alias_cfg, refresh_default) != "always") {
    return 0.0;
  }
  auto start = std::chrono::steady_clock::now();
  auto seconds_since_start = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                         start)
        .count();
  };
  std::string reference =
      image.is_text() ? image.as_text() : plain_text_form(image);
  std::string error = "no Docker client";
  std::shared_ptr<PullJob> job;
  if (client) job = registry().join_or_start(reference, client, &error);
  if (!job) {
    log_failure(image, error);
    return seconds_since_start();
  }
  std::unique_lock lock(job->mutex);
  auto limit =
      std::chrono::seconds(std::clamp<int64_t>(timeout, 0, kLongestWait));
  if (!job->ended.wait_for(lock, limit, [&job] { return job->done; })) {
    lock.unlock();
    logger::error("Image refresh (pull) for " + quoted_form(image) +
                  " timed out after " + std::to_string(timeout) +
                  "s; running with existing/implicit image");
    return seconds_since_start();
  }
  std::optional<docker::DockerError> failed = job->error;
  lock.unlock();
  if (failed) log_failure(image, failed->message);
  return seconds_since_start();
}

bool cancel_background_pulls(std::chrono::milliseconds grace) {
  return registry().cancel_all(grace);
}

size_t refresh_pulls_in_progress() { return registry().size(); }

}  // namespace korvane
