// One memory budget for what runs hold for their answers, shared by all
// runs: a run's share counts from the first byte it writes (its captured
// streams, then its collected outputs, then the answer made of them) until
// its answer has left the service.
//
// A run starts only while the budget has room (less than its total in
// use), waiting for room up to its patience. A run whose next bytes do not
// fit waits likewise; but one run at a time, the first to find no room,
// may go past the total by up to kRunMemoryLimit, so that some run always
// finishes and gives its share back. In use is thus never more than the
// total plus kRunMemoryLimit. A run that waits past its patience gets no
// room: its request is answered "busy" (503 with Retry-After).
//
// Thread-safe. Leases may outlive the request thread (an answer holds its
// run's lease until it has been sent); the budget must outlive its leases.

#ifndef KORVANE_EXECUTOR_ANSWER_MEMORY_H_
#define KORVANE_EXECUTOR_ANSWER_MEMORY_H_

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>

#include "core/instance_slot.h"
#include "core/mutex.h"
#include "executor/run_memory_limit.h"

namespace korvane {

class AnswerMemory {
 public:
  using Clock = std::chrono::steady_clock;

  // Four of the largest answers a run may make: four runs of the largest
  // outputs go on together, a fifth may run over (see above), so the
  // service holds at most five such answers (320 MiB) however many
  // clients call at once, and small runs are never held back by a few
  // large ones.
  static constexpr size_t kDefaultTotal = 4 * kRunMemoryLimit;
  // How long a run waits for room before its request is answered busy:
  // time for a few runs of the largest outputs to end and be sent.
  static constexpr std::chrono::seconds kDefaultPatience{10};

  class Lease;
  class NoRoom;

  explicit AnswerMemory(size_t total = kDefaultTotal,
                        Clock::duration patience = kDefaultPatience);
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  // The service's budget: the one the running service installs in
  // slot(), which it destroys only after every answer is gone; with none
  // installed, a standalone one made on first use and destroyed at exit.
  static AnswerMemory& shared();
  static InstanceSlot<AnswerMemory>& slot();

  // A share for one run, once the budget has room (at once when it has);
  // null when none came within the patience. One owner at a time: the
  // run, then its result, then its answer.
  std::unique_ptr<Lease> enter();

  size_t total() const { return total_; }
  // Bytes the leases hold now, and the most they held at once.
  size_t in_use() const;
  size_t peak() const;

 private:
  friend class Lease;
  bool take(Lease* lease, size_t bytes, Clock::time_point until);
  void give_back(Lease* lease, size_t bytes);
  bool fits(const Lease* lease, size_t bytes) REQUIRES(mutex_);

  const size_t total_;
  const Clock::duration patience_;
  mutable Mutex mutex_;
  CondVar room_;  // signalled whenever bytes come back
  size_t in_use_ GUARDED_BY(mutex_) = 0;
  size_t peak_ GUARDED_BY(mutex_) = 0;
  const Lease* over_ GUARDED_BY(mutex_) = nullptr;  // the lease running over
};

// One run's share. Not thread-safe: used by one thread at a time (the
// run's, then the answer's).
class AnswerMemory::Lease {
 public:
  explicit Lease(AnswerMemory& memory) : memory_(memory) {}
  // Gives the whole share back.
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Takes `bytes` more, waiting for room up to the patience and no later
  // than `until`. False when no room came: nothing is taken.
  bool take(size_t bytes, Clock::time_point until = Clock::time_point::max());
  // As take(), but throws NoRoom when no room came.
  void take_or_refuse(size_t bytes);
  // Gives `bytes` back (at most what is held).
  void give_back(size_t bytes);
  // Takes or gives back so that the share is `bytes`; false as take().
  bool hold(size_t bytes);
  size_t held() const { return held_; }

 private:
  friend class AnswerMemory;
  AnswerMemory& memory_;
  // The owner's alone, as the lease is: no other thread reads or writes
  // it, so no lock guards it (take and give_back merely happen to write it
  // inside the budget's lock).
  size_t held_ = 0;
};

// Thrown where a run's share found no room within the patience while the
// run's values are gathered: its request is answered busy.
class AnswerMemory::NoRoom : public std::exception {
 public:
  const char* what() const noexcept override;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ANSWER_MEMORY_H_
