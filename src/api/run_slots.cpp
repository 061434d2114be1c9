/*
 * Bounds concurrent runs with a fixed number of slots and a limited queue of waiters, with
 * fairness between users. acquire takes a free slot at once only while none waits. Otherwise the
 * caller joins waiters_ and sleeps on changed_ until give_back grants it a slot, make_room
 * displaces it, or its deadline passes. A Slot handle gives its slot back on reset, and that slot
 * goes straight to the live waiter whose user holds the fewest. All counts are kept under mu_.
 */
#include "api/run_slots.h"

#include <algorithm>
#include <utility>

namespace korvane {

// Leaves other with a null slots_, so only one handle ever gives the slot back.
RunSlots::Slot::Slot(Slot&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)),
      user_(std::move(other.user_)) {}

RunSlots::Slot& RunSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    reset();
    slots_ = std::exchange(other.slots_, nullptr);
    user_ = std::move(other.user_);
  }
  return *this;
}

// An empty or moved-from handle does nothing. Otherwise the slot is returned under the owner's
// mu_.
void RunSlots::Slot::reset() {
  if (slots_ == nullptr) return;
  MutexLock lock(slots_->mu_);
  slots_->give_back(user_);
  slots_ = nullptr;
}

std::size_t RunSlots::held(const std::string& user) const {
  auto it = held_.find(user);
  return it == held_.end() ? 0 : it->second;
}

std::size_t RunSlots::in_use() const {
  MutexLock lock(mu_);
  return used_;
}

std::size_t RunSlots::held_by(const std::string& user) const {
  MutexLock lock(mu_);
  return held(user);
}

std::size_t RunSlots::waiting() const {
  MutexLock lock(mu_);
  return live_waiters();
}

std::size_t RunSlots::live_waiters() const {
  return static_cast<std::size_t>(std::count_if(
      waiters_.begin(), waiters_.end(),
      [](const Waiter& w) { return !w.granted && !w.displaced; }));
}

void RunSlots::grant(Waiter& w) {
  ++used_;
  ++held_[w.user];
  w.granted = true;
}

// A freed slot passes straight to a waiter (grant raises used_ again), so a new acquire cannot
// take it first. The strict < keeps the oldest among equally placed users.
void RunSlots::give_back(const std::string& user) {
  auto it = held_.find(user);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
  --used_;
  // The waiter whose user holds fewest, the oldest of those.
  Waiter* next = nullptr;
  for (Waiter& w : waiters_) {
    if (!w.granted && !w.displaced &&
        (next == nullptr || held(w.user) < held(next->user))) {
      next = &w;
    }
  }
  if (next == nullptr) return;
  grant(*next);
  changed_.notify_all();
}

// Counts each user's held slots plus live waits. Another user's newest live waiter is displaced
// only when that user counts more than one above the caller. Example: A holds 3 and waits once
// (4); the caller B holds 2; 4 > 2 + 1, so A's last waiter is displaced.
bool RunSlots::make_room(const std::string& user) {
  std::map<std::string, std::size_t> counts = held_;
  for (const Waiter& w : waiters_) {
    if (!w.granted && !w.displaced) ++counts[w.user];
  }
  auto most = std::max_element(
      counts.begin(), counts.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  if (most == counts.end() || most->first == user ||
      most->second <= counts[user] + 1) {
    return false;
  }
  for (auto w = waiters_.rbegin(); w != waiters_.rend(); ++w) {
    if (w->user == most->first && !w->granted && !w->displaced) {
      w->displaced = true;
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

RunSlots::Slot RunSlots::acquire(const std::string& user,
                                 Clock::time_point deadline) {
  MutexLock lock(mu_);
  const std::size_t live = live_waiters();
  // Slots are free only while none waits: a slot given back goes to a
  // waiter when there is one.
  if (used_ < slots_ && live == 0) {
    ++used_;
    ++held_[user];
    return Slot(this, user);
  }
  // At the waiting limit the caller gets an empty Slot, unless make_room displaced another user's
  // waiter.
  if (live >= waiting_limit_ && !make_room(user)) return Slot();
  auto self = waiters_.insert(waiters_.end(), Waiter{user});
  // After a timeout the flags are read as they stand, so a grant made just at the deadline is
  // kept.
  while (!self->granted && !self->displaced) {
    if (!changed_.wait_until(mu_, deadline)) break;
  }
  const bool granted = self->granted;
  // Only the inserting thread erases its waiter, under mu_. Until then give_back and make_room may
  // still see it, but skip it once granted or displaced.
  waiters_.erase(self);
  return granted ? Slot(this, user) : Slot();
}

}  // namespace korvane
