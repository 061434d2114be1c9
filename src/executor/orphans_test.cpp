#include "executor/orphans.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>

#include "executor/child_process.h"
#include "testing/patience.h"

namespace korvane {
namespace {

std::atomic<int> reaped_hook_calls{0};

pid_t ended_child(int status) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(status);
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT),
            0);
  return pid;
}

bool still_a_child(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOWAIT | WNOHANG) == 0;
}

// Orphans (here: plain children that ended) are reaped; a run's shell that
// ended keeps its exit status for its run, also when it stands before
// others, which are reaped once the run has reaped it.
TEST(OrphansTest, ReapsEverythingButTheShellsOfRuns) {
  track_run_shells([] { ++reaped_hook_calls; });
  const pid_t before = ended_child(3);
  Result<ChildProcess> started =
      ChildProcess::start("exit 7", nullptr, std::nullopt);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  std::optional<ChildProcess> shell(std::move(started).value());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(shell->pid()), &info,
                     WEXITED | WNOWAIT),
            0);
  const pid_t after = ended_child(4);
  reap_orphans();
  EXPECT_FALSE(still_a_child(before));
  EXPECT_TRUE(still_a_child(shell->pid()));
  EXPECT_EQ(shell->collect(testing::kPatience).returncode, 7);
  const int calls = reaped_hook_calls;
  shell.reset();
  EXPECT_EQ(reaped_hook_calls, calls + 1);
  reap_orphans();
  EXPECT_FALSE(still_a_child(after));
}

}  // namespace
}  // namespace korvane
