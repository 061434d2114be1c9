// One total of request-body bytes that the server's connections may hold
// at once, charged as body bytes arrive and shared fairly between the
// users whose bodies are arriving, so that many large bodies cannot take
// the service's memory and one user's bodies cannot keep another's out.
//
// A body draws on the total in small steps, for the bytes it has read
// (at the server's cost factor), and gives everything back once its
// request is over. Each step names the body's owner: the authenticated
// user the request is for, or the client's address when there is none.
//
// The rule (max-min fair share): with N owners holding or waiting for
// room, an owner's share is total / N.
// - A step that fits in what is free is taken at once, whoever waits
//   ahead of it, unless another owner waits and its owner holds its share
//   already.
// - While another owner waits, a step of an owner that holds its share or
//   more is refused (kShed): its body is ended and its room comes back,
//   so no owner keeps more than its share for longer than its next step.
// - Otherwise the step waits; room given back wakes the waiters that may
//   fit, those of the owners that hold least first.
// - A step larger than the total is refused (kShed).
// - A step that would wait is taken all the same for a body that holds
//   room already, when no other body is past the total: bodies that each
//   hold part of it would otherwise wait for one another for ever. So the
//   total is passed by one body's steps at most, until that body gives
//   its room back.
// A body whose client stalls takes no step: it keeps what it holds until
// its time runs out.
//
// Thread safety: every member may be called from any thread; wake
// callbacks run on the thread that gives bytes back or leaves, with no
// lock of this class held, and must not block.

#ifndef KORVANE_API_BODY_BUDGET_H_
#define KORVANE_API_BODY_BUDGET_H_

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "core/mutex.h"

namespace korvane::http {

class BodyBudget {
 public:
  enum class Grant { kTaken, kWait, kShed };

  explicit BodyBudget(std::uint64_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::uint64_t total() const { return total_; }
  // Bytes taken and not yet given back, in all and by `owner`.
  std::uint64_t in_use() const;
  std::uint64_t held_by(const std::string& owner) const;

  // Takes `bytes` more for the body `waiter` (any address that names it)
  // of `owner`, by the rule above. kWait: `waiter` is queued (once; the
  // `wake` of its latest call is kept) and `wake` is called when room may
  // have come; it should call take() again, or leave(). kTaken and kShed
  // take `waiter` off the queue.
  Grant take(const void* waiter, const std::string& owner, std::uint64_t bytes,
             std::function<void()> wake) EXCLUDES(mu_);
  // `waiter` gives up waiting (does nothing when it is not queued).
  void leave(const void* waiter) EXCLUDES(mu_);
  // Returns bytes `owner` took before for the body `waiter`, whose
  // request is over.
  void give_back(const void* waiter, const std::string& owner,
                 std::uint64_t bytes) EXCLUDES(mu_);

 private:
  struct Waiter {
    const void* id;
    std::string owner;
    std::uint64_t bytes;
    std::function<void()> wake;
  };

  // take()'s decision, made with mu_ held (it takes it); the wake
  // callbacks due go to `wakes`, for take() to call once mu_ is released.
  Grant take_collecting_wakes(const void* waiter, const std::string& owner,
                              std::uint64_t bytes, std::function<void()> wake,
                              std::vector<std::function<void()>>* wakes)
      EXCLUDES(mu_);
  // Owner's share, counting `owner` in.
  std::uint64_t share(const std::string& owner) const REQUIRES(mu_);
  bool others_wait(const std::string& owner) const REQUIRES(mu_);
  std::uint64_t free_room() const REQUIRES(mu_);
  void erase_waiter(std::list<Waiter>::iterator it) REQUIRES(mu_);
  std::uint64_t held(const std::string& owner) const REQUIRES(mu_);
  // The wake callbacks of the waiters that may fit now, those whose
  // owners hold least first.
  std::vector<std::function<void()>> to_wake() const REQUIRES(mu_);

  const std::uint64_t total_;
  mutable Mutex mu_;
  std::uint64_t used_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::uint64_t, std::less<>> held_
      GUARDED_BY(mu_);  // no zeros
  std::list<Waiter> waiting_ GUARDED_BY(mu_);
  // The body past the total, if any.
  const void* overdraft_ GUARDED_BY(mu_) = nullptr;
  // What each body holds; no zeros.
  std::map<const void*, std::uint64_t> by_waiter_ GUARDED_BY(mu_);
  // Waiters by owner; no zeros.
  std::map<std::string, std::size_t, std::less<>> waiting_owners_
      GUARDED_BY(mu_);
};

}  // namespace korvane::http

#endif  // KORVANE_API_BODY_BUDGET_H_
