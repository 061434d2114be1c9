// Reaping orphans without taking a run's exit status: the first process of
// a PID namespace (a container's) inherits every orphan, and must reap
// them, while its runs' shells, also its children, are reaped by their
// runs alone.
//
// Once track_run_shells() has been called, every shell is recorded from
// before its start until its run reaps it, and reap_orphans() reaps every
// ended child except those. A start and a reap never overlap, so a shell
// that ends at once is never mistaken for an orphan.
//
// Thread-safe.

#ifndef KORVANE_EXECUTOR_ORPHANS_H_
#define KORVANE_EXECUTOR_ORPHANS_H_

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

namespace korvane {

// Starts recording shells; `on_shell_reaped` (not null, must not throw) is
// called after a run has reaped its shell, so that orphans that ended
// meanwhile are reaped too. Call once, before the first run.
void track_run_shells(void (*on_shell_reaped)());

// Reaps every child that has ended and is not a run's shell, without
// waiting. Never throws.
void reap_orphans() noexcept;

// Held around one shell's start (see ChildProcess::start).
class ShellStart {
 public:
  ShellStart();
  // Records the shell that was started, or nothing when `pid` <= 0.
  void started(pid_t pid);
  ShellStart(const ShellStart&) = delete;
  ShellStart& operator=(const ShellStart&) = delete;

 private:
  std::optional<std::shared_lock<std::shared_mutex>> hold_;
};

// Forgets a shell its run has just reaped.
void shell_reaped(pid_t pid) noexcept;

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ORPHANS_H_
