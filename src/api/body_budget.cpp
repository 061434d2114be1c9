#include "api/body_budget.h"

#include <algorithm>

namespace korvane::http {

std::uint64_t BodyBudget::in_use() const {
  std::lock_guard lock(mu_);
  return used_;
}

std::function<void()> BodyBudget::head_wake() const {
  return queue_.empty() ? std::function<void()>() : queue_.front().second;
}

bool BodyBudget::take(const void* waiter, std::uint64_t bytes,
                      std::function<void()> wake) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    const bool first = queue_.empty() || queue_.front().first == waiter;
    if (!first || bytes > total_ - used_) {
      auto queued =
          std::find_if(queue_.begin(), queue_.end(),
                       [&](const Waiter& w) { return w.first == waiter; });
      if (queued == queue_.end()) queue_.emplace_back(waiter, std::move(wake));
      return false;
    }
    used_ += bytes;
    if (!queue_.empty()) {
      queue_.pop_front();
      // What is left may fit the next one too.
      if (used_ < total_) next = head_wake();
    }
  }
  if (next) next();
  return true;
}

void BodyBudget::leave(const void* waiter) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    auto queued =
        std::find_if(queue_.begin(), queue_.end(),
                     [&](const Waiter& w) { return w.first == waiter; });
    if (queued == queue_.end()) return;
    const bool was_head = queued == queue_.begin();
    queue_.erase(queued);
    if (was_head) next = head_wake();
  }
  if (next) next();
}

void BodyBudget::give_back(std::uint64_t bytes) {
  std::function<void()> next;
  {
    std::lock_guard lock(mu_);
    used_ -= std::min(bytes, used_);
    next = head_wake();
  }
  if (next) next();
}

}  // namespace korvane::http
