#include "executor/orphans.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <unordered_set>

#include "core/mutex.h"

namespace korvane {
namespace {

struct Shells {
  std::atomic<bool> tracking{false};
  // Set before `tracking`, which publishes it, and never again.
  void (*on_reaped)() = nullptr;
  // Guards no field: starts hold it shared for the whole of a start, the
  // reaper alone, so that the two never overlap.
  std::shared_mutex starts;
  Mutex mu;
  std::unordered_set<pid_t> pids GUARDED_BY(mu);
};

// Process-wide: the orphans it tells apart are the whole process's. Made
// on first use; destroyed at exit, after the service has joined the
// threads that start runs.
Shells& shells() {
  static Shells s;
  return s;
}

bool is_shell(pid_t pid) {
  Shells& s = shells();
  MutexLock lock(s.mu);
  return s.pids.count(pid) != 0;
}

}  // namespace

void track_run_shells(void (*on_shell_reaped)()) {
  Shells& s = shells();
  s.on_reaped = on_shell_reaped;
  s.tracking.store(true, std::memory_order_release);
}

void reap_orphans() noexcept {
  Shells& s = shells();
  std::unique_lock lock(s.starts);
  while (true) {
    siginfo_t info{};
    // Looks before it takes: a shell that has ended stays for its run.
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (info.si_pid == 0 || is_shell(info.si_pid)) return;
    ::waitid(P_PID, static_cast<id_t>(info.si_pid), &info, WEXITED | WNOHANG);
  }
}

ShellStart::ShellStart() {
  Shells& s = shells();
  if (s.tracking.load(std::memory_order_acquire)) hold_.emplace(s.starts);
}

void ShellStart::started(pid_t pid) {
  if (!hold_ || pid <= 0) return;
  Shells& s = shells();
  MutexLock lock(s.mu);
  s.pids.insert(pid);
}

void shell_reaped(pid_t pid) noexcept {
  Shells& s = shells();
  if (!s.tracking.load(std::memory_order_acquire)) return;
  {
    MutexLock lock(s.mu);
    s.pids.erase(pid);
  }
  s.on_reaped();
}

}  // namespace korvane
