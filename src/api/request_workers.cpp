#include "api/request_workers.h"

#include <openssl/crypto.h>

#include <system_error>

#include "logger/logger.h"

namespace korvane::http {
namespace {

// How long a free thread waits for a job before it ends.
constexpr std::chrono::seconds kFreeTime{10};

// Set on a worker thread once release_current() counted it free.
thread_local bool t_released = false;

}  // namespace

RequestWorkers::~RequestWorkers() {
  stop();
  join();
}

bool RequestWorkers::submit(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (stopped_) return false;
    reap();
    queue_.push_back(std::move(job));
    if (free_ < queue_.size()) return start_thread();
  }
  // Woken once the lock is free: a thread woken while it is held would
  // only wait for the lock in turn, a second hand-off per request.
  changed_.notify_one();
  return true;
}

bool RequestWorkers::start_thread() {
  try {
    auto it = threads_.emplace(threads_.end());
    *it = std::thread([this, it] { work(it); });
    ++alive_;
  } catch (const std::system_error& e) {
    threads_.pop_back();
    queue_.pop_back();
    logger::error(std::string("Cannot start a request thread: ") + e.what());
    return false;
  }
  return true;
}

void RequestWorkers::release_current() {
  MutexLock lock(mu_);
  if (t_released) return;
  t_released = true;
  ++free_;
}

void RequestWorkers::work(Threads::iterator self) {
  mu_.lock();
  ++free_;
  while (true) {
    const auto deadline = std::chrono::steady_clock::now() + kFreeTime;
    bool came = true;
    while (queue_.empty() && !stopped_) {
      if (!changed_.wait_until(mu_, deadline)) {
        came = !queue_.empty() || stopped_;
        break;
      }
    }
    if (queue_.empty() && (stopped_ || !came)) break;
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --free_;
    ++running_jobs_;
    t_released = false;
    mu_.unlock();
    job();
    job = nullptr;
    mu_.lock();
    --running_jobs_;
    if (!t_released) ++free_;
    t_released = false;
  }
  --free_;
  mu_.unlock();
  OPENSSL_thread_stop();
  mu_.lock();
  // Last: whoever joins the thread holds mu_, which it gives up only by
  // returning.
  --alive_;
  ended_.push_back(self);
  changed_.notify_all();
  mu_.unlock();
}

void RequestWorkers::reap() {
  for (Threads::iterator it : ended_) {
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

void RequestWorkers::stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

std::size_t RequestWorkers::busy() const {
  MutexLock lock(mu_);
  return queue_.size() + running_jobs_;
}

bool RequestWorkers::wait_ended(std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (alive_ != 0) {
    if (!changed_.wait_until(mu_, deadline)) return alive_ == 0;
  }
  return true;
}

void RequestWorkers::join() {
  MutexLock lock(mu_);
  while (alive_ != 0) changed_.wait(mu_);
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  ended_.clear();
}

}  // namespace korvane::http
