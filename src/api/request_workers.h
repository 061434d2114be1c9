// The threads that run requests: a connection takes one only once its
// request is complete (and, where the route checks, vouched for), and the
// thread is free again once the answer is handed to the connection's
// writer. Threads are started when every one is busy and end after a
// while without work; the pool owns and joins each of them.
//
// Thread safety: every member may be called from any thread.

#ifndef KORVANE_API_REQUEST_WORKERS_H_
#define KORVANE_API_REQUEST_WORKERS_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace korvane::http {

class RequestWorkers {
 public:
  RequestWorkers() = default;
  // Stops and joins every thread (see stop()).
  ~RequestWorkers();
  RequestWorkers(const RequestWorkers&) = delete;
  RequestWorkers& operator=(const RequestWorkers&) = delete;

  // Runs `job` on a free thread, starting one when none is free. A job
  // must not throw. False when no thread could be started (the job was
  // not taken) or the pool is stopped.
  bool submit(std::function<void()> job);
  // Called by a job on its own thread once its remaining steps are quick:
  // the thread counts as free from here, so that the next job goes to it
  // rather than to a new thread.
  void release_current();
  // Takes no more jobs; threads end once the queued jobs have run.
  void stop();
  // Jobs queued or running.
  std::size_t busy() const;
  // Waits until every thread has ended (after stop()); false when
  // `timeout` passed first.
  bool wait_ended(std::chrono::milliseconds timeout) const;
  // Joins every thread; call after stop().
  void join();

 private:
  using Threads = std::list<std::thread>;

  void work(Threads::iterator self) EXCLUDES(mu_);
  // Starts a thread for the job queued last; false, and the job taken back
  // out of the queue, when none could be started.
  bool start_thread() REQUIRES(mu_);
  // Joins threads that have ended.
  void reap() REQUIRES(mu_);

  mutable Mutex mu_;
  mutable CondVar changed_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  Threads threads_ GUARDED_BY(mu_);
  std::vector<Threads::iterator> ended_ GUARDED_BY(mu_);
  std::size_t free_ GUARDED_BY(mu_) = 0;
  std::size_t running_jobs_ GUARDED_BY(mu_) = 0;
  std::size_t alive_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace korvane::http

#endif  // KORVANE_API_REQUEST_WORKERS_H_
