/*
 * Runs the shared budget under one mutex. enter() admits a lease while in_use_ is below total_; a
 * lease's take() grows its held_ through fits(); give_back() shrinks it and wakes every waiter on
 * room_. fits() lets at most one lease, over_, go past total_, up to total_ + kRunMemoryLimit, and
 * that lease stops being over_ once it holds nothing or in_use_ is back within total_. Waits end
 * at the patience, or earlier at take()'s until.
 */
#include "executor/answer_memory.h"

#include <algorithm>

namespace korvane {

AnswerMemory::AnswerMemory(size_t total, Clock::duration patience)
    : total_(total), patience_(patience) {}

InstanceSlot<AnswerMemory>& AnswerMemory::slot() {
  // constinit makes the slot constant-initialized, so it is usable before any dynamic
  // initialization runs.
  static constinit InstanceSlot<AnswerMemory> slot;
  return slot;
}

AnswerMemory& AnswerMemory::shared() {
  if (AnswerMemory* owned = slot().get()) return *owned;
  static AnswerMemory standalone;
  return standalone;
}

size_t AnswerMemory::in_use() const {
  const MutexLock lock(mutex_);
  return in_use_;
}

size_t AnswerMemory::peak() const {
  const MutexLock lock(mutex_);
  return peak_;
}

std::unique_ptr<AnswerMemory::Lease> AnswerMemory::enter() {
  MutexLock lock(mutex_);
  const Clock::time_point end = Clock::now() + patience_;
  bool room = in_use_ < total_;
  while (!room) {
    const bool notified = room_.wait_until(mutex_, end);
    room = in_use_ < total_;
    // A time-out breaks only after one more look, so room that came just at the end still admits.
    if (!notified) break;
  }
  if (!room) return nullptr;
  return std::make_unique<Lease>(*this);
}

bool AnswerMemory::fits(const Lease* lease, size_t bytes) {
  // This is checked first so that total_ - in_use_ never underflows while a lease is over. With a
  // total of 1000, 800 in use and 300 asked, 300 > 200 and the over path decides.
  if (in_use_ <= total_ && bytes <= total_ - in_use_) return true;
  // One lease at a time may run over, by one answer's worth at most.
  if (over_ != nullptr && over_ != lease) return false;
  const size_t ceiling = total_ + kRunMemoryLimit;
  // The over lease may keep taking until in_use_ would pass total_ + kRunMemoryLimit.
  if (in_use_ > ceiling || bytes > ceiling - in_use_) return false;
  over_ = lease;
  return true;
}

bool AnswerMemory::take(Lease* lease, size_t bytes, Clock::time_point until) {
  MutexLock lock(mutex_);
  const Clock::time_point now = Clock::now();
  // The earlier of the caller's deadline and now plus the patience.
  const Clock::time_point end =
      until - now < patience_ ? until : now + patience_;
  bool room = fits(lease, bytes);
  while (!room) {
    const bool notified = room_.wait_until(mutex_, end);
    room = fits(lease, bytes);
    if (!notified) break;
  }
  if (!room) return false;
  in_use_ += bytes;
  lease->held_ += bytes;
  peak_ = std::max(peak_, in_use_);
  return true;
}

void AnswerMemory::give_back(Lease* lease, size_t bytes) {
  {
    const MutexLock lock(mutex_);
    bytes = std::min(bytes, lease->held_);
    lease->held_ -= bytes;
    in_use_ -= bytes;
    // Another lease may run over once this one is empty or the budget is back within its total.
    if (over_ == lease && (lease->held_ == 0 || in_use_ <= total_)) {
      over_ = nullptr;
    }
  }
  // Every waiter is woken, since each needs a different amount and rechecks its own.
  room_.notify_all();
}

AnswerMemory::Lease::~Lease() { memory_.give_back(this, held_); }

bool AnswerMemory::Lease::take(size_t bytes, Clock::time_point until) {
  // Zero bytes always succeeds, without taking the lock.
  return bytes == 0 || memory_.take(this, bytes, until);
}

void AnswerMemory::Lease::take_or_refuse(size_t bytes) {
  if (!take(bytes)) throw NoRoom();
}

void AnswerMemory::Lease::give_back(size_t bytes) {
  if (bytes != 0) memory_.give_back(this, bytes);
}

bool AnswerMemory::Lease::hold(size_t bytes) {
  // With 800 held, hold(50) gives 750 back; asking for more than is held takes only the
  // difference.
  if (bytes >= held_) return take(bytes - held_);
  give_back(held_ - bytes);
  return true;
}

const char* AnswerMemory::NoRoom::what() const noexcept {
  return "no room in the answer memory";
}

}  // namespace korvane
