// The runs the service makes at once, as a number of slots shared fairly
// between users, so that one user's many long runs cannot keep another
// user's run, or the service's threads and connections, waiting.
//
// A request takes a slot before its run and gives it back after. The rule
// (fair by held slots): while requests wait, a slot given back goes to the
// waiting request whose user holds fewest slots (the longest waiting of
// those); a newcomer takes a free slot at once only when none waits. So
// while another user waits, a user holding more slots gets no new one.
// A request waits at most its patience. At most `waiting` requests wait
// at once: a newcomer beyond that displaces the newest waiter of the user
// with the most requests held and waiting, when that user has more than
// the newcomer's; otherwise the newcomer is refused at once. A refused or
// displaced request gets no slot (the caller answers it 503).
//
// Thread safety: every member may be called from any thread.

#ifndef KORVANE_API_RUN_SLOTS_H_
#define KORVANE_API_RUN_SLOTS_H_

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <string>

#include "core/mutex.h"

namespace korvane {

class RunSlots {
 public:
  using Clock = std::chrono::steady_clock;

  // A slot held; given back when destroyed. Empty (false) when none was
  // had.
  class Slot {
   public:
    Slot() = default;
    ~Slot() { reset(); }
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    explicit operator bool() const { return slots_ != nullptr; }
    void reset();

   private:
    friend class RunSlots;
    Slot(RunSlots* slots, std::string user)
        : slots_(slots), user_(std::move(user)) {}
    RunSlots* slots_ = nullptr;
    std::string user_;
  };

  RunSlots(std::size_t slots, std::size_t waiting)
      : slots_(slots), waiting_limit_(waiting) {}
  RunSlots(const RunSlots&) = delete;
  RunSlots& operator=(const RunSlots&) = delete;

  // A slot for a run of `user`, waiting until `deadline` at most; an empty
  // Slot when none came by then (or the request was refused or displaced,
  // see above).
  Slot acquire(const std::string& user, Clock::time_point deadline)
      EXCLUDES(mu_);

  // Slots held, in all and by `user`; requests waiting for one.
  std::size_t in_use() const;
  std::size_t held_by(const std::string& user) const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::string user;
    bool granted = false;
    bool displaced = false;
  };

  std::size_t held(const std::string& user) const REQUIRES(mu_);
  std::size_t live_waiters() const REQUIRES(mu_);
  void give_back(const std::string& user) REQUIRES(mu_);
  void grant(Waiter& w) REQUIRES(mu_);
  // Makes room among the waiters for a newcomer of `user`; false when it
  // is to be refused instead.
  bool make_room(const std::string& user) REQUIRES(mu_);

  const std::size_t slots_;
  const std::size_t waiting_limit_;
  mutable Mutex mu_;
  CondVar changed_;
  std::size_t used_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::size_t> held_ GUARDED_BY(mu_);  // no zeros
  std::list<Waiter> waiters_ GUARDED_BY(mu_);                // oldest first
};

}  // namespace korvane

#endif  // KORVANE_API_RUN_SLOTS_H_
