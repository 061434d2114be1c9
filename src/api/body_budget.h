// One total of request-body bytes that the server's connections may hold
// at once, handed out first come, first served, so that many large bodies
// arriving together cannot take the service's memory.
//
// A connection takes the bytes it may buffer for a body before reading it
// and gives them back once the request is over; one that finds the total
// spoken for joins a queue and is woken when it is its turn to try again.
//
// Thread safety: every member may be called from any thread; wake
// callbacks run on the thread that gives bytes back or leaves the queue,
// with no lock of this class held, and must not block.

#ifndef KORVANE_API_BODY_BUDGET_H_
#define KORVANE_API_BODY_BUDGET_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace korvane::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t total() const { return total_; }
  // Bytes taken and not yet given back.
  std::uint64_t in_use() const;

  // Takes `bytes` for `waiter` (any address that names it) when no other
  // waiter is ahead of it and they fit; true then, and `waiter` has left
  // the queue. Otherwise queues `waiter` (once; `wake` of its first call
  // is kept) and answers false: `wake` is called when `waiter` reaches the
  // head of the queue with bytes given back, and it should call take()
  // again. A request above the total is never granted.
  bool take(const void* waiter, std::uint64_t bytes,
            std::function<void()> wake);
  // `waiter` gives up waiting (does nothing when it is not queued).
  void leave(const void* waiter);
  // Returns bytes taken before.
  void give_back(std::uint64_t bytes);

 private:
  using Waiter = std::pair<const void*, std::function<void()>>;

  // Caller holds mu_: the wake callback of the queue's head, if any.
  std::function<void()> head_wake() const;

  const std::uint64_t total_;
  mutable std::mutex mu_;
  std::uint64_t used_ = 0;    // guarded by mu_
  std::deque<Waiter> queue_;  // guarded by mu_
};

}  // namespace korvane::http

#endif  // KORVANE_API_BODY_BUDGET_H_
