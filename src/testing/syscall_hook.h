// Test support: runs code in a child process in which one system call is
// held at its entry until the test has changed the world around it (for
// instance swapped a file for a link), so that a race a client could win
// at any moment is won every time, by the real kernel.
//
// Built on seccomp user notifications (Linux 5.5 or later, no privilege
// needed). Not thread-safe: forks the calling process.

#ifndef KORVANE_TESTING_SYSCALL_HOOK_H_
#define KORVANE_TESTING_SYSCALL_HOOK_H_

#include <cstdint>
#include <functional>

namespace korvane::testing {

// Which calls are held: system call number `nr` (a SYS_* value) whose
// argument `arg` (0-5; -1: any) has a bit of `mask` set.
struct SyscallMatch {
  long nr;
  int arg = -1;
  uint32_t mask = 0;
};

// Forks; the child holds the first call that `match` describes until
// `hook` has run in this process, then lets it and every later call go on
// unchanged, and exits with what `body` answers (0-255). Answers that exit
// code; -1 when the child could not be run or the hold could not be set
// up (a kernel or sandbox without seccomp user notifications: callers
// skip then); -2 when the child died of a signal or hung for minutes.
// `hook_ran` (if given) tells whether a call was held.
int run_with_syscall_hook(const SyscallMatch& match,
                          const std::function<int()>& body,
                          const std::function<void()>& hook,
                          bool* hook_ran = nullptr);

}  // namespace korvane::testing

#endif  // KORVANE_TESTING_SYSCALL_HOOK_H_
