// The baselines every process benchmark is measured against: one bare
// posix_spawn of /bin/sh -c 'echo hello', its output read, the child
// reaped; and the same through the service's own spawn code (the
// executor's ChildProcess), without HTTP, validation or audit around it.

#ifndef KORVANE_BENCH_BARE_SPAWN_H_
#define KORVANE_BENCH_BARE_SPAWN_H_

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "executor/child_process.h"

extern char** environ;

namespace korvane::bench {

// One bare run; false on any failure or unexpected output.
inline bool bare_spawn_echo() {
  static const char* const argv[] = {"/bin/sh", "-c", "echo hello", nullptr};
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr,
                       const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, n);
  ::close(fds[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out == "hello\n" && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run through ChildProcess with `env` as the child's environment;
// false on any failure or unexpected output.
inline bool service_spawn_echo(const std::vector<std::string>& env) {
  Result<ChildProcess> child =
      ChildProcess::start("echo hello", &env, std::nullopt);
  if (!child) return false;
  ChildOutcome out = child->collect(std::chrono::seconds(10));
  return !out.timed_out && out.returncode == 0 && out.stdout_bytes == "hello\n";
}

}  // namespace korvane::bench

#endif  // KORVANE_BENCH_BARE_SPAWN_H_
