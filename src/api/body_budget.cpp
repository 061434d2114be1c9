/*
 * Carries out the fair-share body budget. take() decides under mu_, through
 * take_collecting_wakes(), whether a step is taken, queued or shed. give_back() and leave()
 * release room and pick the waiters to wake with to_wake(). State is kept per owner (held_,
 * waiting_owners_) and per body (by_waiter_, waiting_, overdraft_). Wake callbacks always run
 * after mu_ is released, because a callback may call take() again.
 */
#include "api/body_budget.h"

#include <algorithm>
#include <utility>

namespace korvane::http {

std::uint64_t BodyBudget::in_use() const {
  MutexLock lock(mu_);
  return used_;
}

std::uint64_t BodyBudget::held_by(const std::string& owner) const {
  MutexLock lock(mu_);
  return held(owner);
}

std::uint64_t BodyBudget::held(const std::string& owner) const {
  auto it = held_.find(owner);
  return it == held_.end() ? 0 : it->second;
}

// Counts owners that hold room or wait, plus `owner` when it is in neither, so the count is at
// least one. With one owner holding, another waiting and a new third asking, 100 / 3 gives 33.
std::uint64_t BodyBudget::share(const std::string& owner) const {
  std::size_t owners = held_.size();
  for (const auto& [name, count] : waiting_owners_) {
    if (!held_.contains(name)) ++owners;
  }
  if (!held_.contains(owner) && !waiting_owners_.contains(owner)) ++owners;
  return total_ / owners;
}

std::uint64_t BodyBudget::free_room() const {
  // used_ may pass total_ while a body overdraws, so free room is held at 0.
  return used_ >= total_ ? 0 : total_ - used_;
}

bool BodyBudget::others_wait(const std::string& owner) const {
  return waiting_owners_.size() > (waiting_owners_.contains(owner) ? 1 : 0);
}

void BodyBudget::erase_waiter(std::list<Waiter>::iterator it) {
  auto count = waiting_owners_.find(it->owner);
  // Drops the owner's count when it falls to zero, keeping waiting_owners_ free of zeros.
  if (--count->second == 0) waiting_owners_.erase(count);
  waiting_.erase(it);
}

BodyBudget::Grant BodyBudget::take(const void* waiter, const std::string& owner,
                                   std::uint64_t bytes,
                                   std::function<void()> wake) {
  std::vector<std::function<void()>> wakes;
  const Grant grant =
      take_collecting_wakes(waiter, owner, bytes, std::move(wake), &wakes);
  // Called after take_collecting_wakes() has released mu_, so a callback can call take() itself
  // without deadlock.
  for (const auto& w : wakes) w();
  return grant;
}

BodyBudget::Grant BodyBudget::take_collecting_wakes(
    const void* waiter, const std::string& owner, std::uint64_t bytes,
    std::function<void()> wake, std::vector<std::function<void()>>* wakes) {
  MutexLock lock(mu_);
  // Finds whether this body is already queued, for example when it retries after a wake.
  auto queued = std::find_if(waiting_.begin(), waiting_.end(),
                             [&](const Waiter& w) { return w.id == waiter; });
  const bool others = others_wait(owner);
  const std::uint64_t mine = held(owner);
  const bool fits = bytes <= free_room();
  const std::uint64_t fair = others ? share(owner) : total_;
  Grant grant = Grant::kWait;
  if (bytes > total_) {
    grant = Grant::kShed;
  } else if (fits && (!others || mine < fair)) {
    grant = Grant::kTaken;
  } else if (others && mine > 0 && mine >= fair) {
    grant = Grant::kShed;
  } else if (overdraft_ == waiter ||
             (overdraft_ == nullptr && by_waiter_.contains(waiter))) {
    // Bodies that each hold part of the total could all wait for room
    // that none gives back: one at a time goes on past the total, ends,
    // and gives its room back.
    overdraft_ = waiter;
    grant = Grant::kTaken;
  }
  if (grant == Grant::kWait) {
    if (queued == waiting_.end()) {
      waiting_.push_back(Waiter{waiter, owner, bytes, std::move(wake)});
      ++waiting_owners_[owner];
      // Owners at their share that wait too are refused on their next
      // try: wake them, or both would wait for room neither gives back.
      const std::uint64_t fair_share = share(owner);
      for (const Waiter& w : waiting_) {
        const std::uint64_t theirs = held(w.owner);
        if (w.owner != owner && theirs > 0 && theirs >= fair_share) {
          wakes->push_back(w.wake);
        }
      }
    } else {
      // A retry keeps its place in the queue, updating only its size and callback.
      queued->bytes = bytes;
      queued->wake = std::move(wake);
    }
    return grant;
  }
  // Taken or shed, the body leaves the queue; a shed step charges nothing.
  if (queued != waiting_.end()) erase_waiter(queued);
  if (grant == Grant::kTaken) {
    used_ += bytes;
    held_[owner] += bytes;
    by_waiter_[waiter] += bytes;
  }
  return grant;
}

std::vector<std::function<void()>> BodyBudget::to_wake() const {
  std::vector<const Waiter*> order;
  order.reserve(waiting_.size());
  for (const Waiter& w : waiting_) order.push_back(&w);
  // The sort is stable, so waiters whose owners hold the same amount keep their queue order. With
  // holdings of 0, 20 and 20 and 30 bytes free, waiters of 15 each from those owners wake the
  // first two only.
  std::stable_sort(order.begin(), order.end(),
                   [this](const Waiter* a, const Waiter* b) REQUIRES(mu_) {
                     return held(a->owner) < held(b->owner);
                   });
  std::vector<std::function<void()>> wakes;
  std::uint64_t free = free_room();
  // If a body is already past the total, no waiter is offered the overdraft.
  bool overdraft_offered = overdraft_ != nullptr;
  for (const Waiter* w : order) {
    // free shrinks with each pick, so only waiters that fit together are woken; each one still has
    // to call take() again.
    if (w->bytes <= free) {
      free -= w->bytes;
      wakes.push_back(w->wake);
    } else if (!overdraft_offered && by_waiter_.contains(w->id)) {
      // No body is past the total: one that holds room may go past it, or
      // bodies that each hold part of it would wait for good.
      overdraft_offered = true;
      wakes.push_back(w->wake);
    }
  }
  return wakes;
}

void BodyBudget::leave(const void* waiter) {
  std::vector<std::function<void()>> wakes;
  {
    MutexLock lock(mu_);
    auto queued = std::find_if(waiting_.begin(), waiting_.end(),
                               [&](const Waiter& w) { return w.id == waiter; });
    // A body that is not queued changes nothing and wakes no one.
    if (queued == waiting_.end()) return;
    erase_waiter(queued);
    // Those held back only by this one's waiting may go on.
    wakes = to_wake();
  }
  for (const auto& wake : wakes) wake();
}

void BodyBudget::give_back(const void* waiter, const std::string& owner,
                           std::uint64_t bytes) {
  std::vector<std::function<void()>> wakes;
  {
    MutexLock lock(mu_);
    // Clears the overdraft so another body may go past the total.
    if (overdraft_ == waiter) overdraft_ = nullptr;
    by_waiter_.erase(waiter);
    auto it = held_.find(owner);
    // An owner holding nothing returns early; a second give_back for the same bytes is therefore a
    // no-op.
    if (it == held_.end()) return;
    bytes = std::min(bytes, it->second);
    it->second -= bytes;
    if (it->second == 0) held_.erase(it);
    used_ -= bytes;
    wakes = to_wake();
  }
  // Wakes run outside the lock, since a callback may call take().
  for (const auto& wake : wakes) wake();
}

}  // namespace korvane::http
