#include "executor/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "core/open_files.h"
#include "executor/execution_result.h"
#include "executor/run_groups.h"
#include "testing/eventually.h"
#include "testing/patience.h"
#include "testing/process_end.h"

namespace korvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

ChildOutcome run(const std::string& command,
                 std::chrono::duration<double> limit = testing::kPatience,
                 const std::optional<ChildAccount>& account = std::nullopt,
                 std::optional<std::vector<std::string>> env = std::nullopt) {
  Result<ChildProcess> child =
      ChildProcess::start(command, env ? &*env : nullptr, account);
  EXPECT_TRUE(child.has_value()) << child.error().message;
  if (!child) return {};
  EXPECT_GT(child->pid(), 0);
  return child->collect(limit);
}

TEST(ChildProcessTest, ExitStatusAndStreams) {
  ChildOutcome out = run("echo out; echo err >&2; exit 3");
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.returncode, 3);
  EXPECT_EQ(out.stdout_bytes, "out\n");
  EXPECT_EQ(out.stderr_bytes, "err\n");
}

TEST(ChildProcessTest, SignalGivesNegativeNumber) {
  EXPECT_EQ(run("kill -TERM $$").returncode, -15);
}

TEST(ChildProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  ChildOutcome out =
      run("head -c 2097152 /dev/zero; head -c 2097152 /dev/zero >&2; "
          "head -c 2097152 /dev/zero");
  EXPECT_EQ(out.returncode, 0);
  EXPECT_EQ(out.stdout_bytes.size(), 4194304u);
  EXPECT_EQ(out.stderr_bytes.size(), 2097152u);
}

// An endless flood stops at the bound: the shell is killed and what is
// held never passes the bound.
TEST(ChildProcessTest, OutputPastTheBoundStopsTheShell) {
  ChildOutcome out =
      run("cat /dev/zero & cat /dev/zero >&2; wait", testing::kPatience);
  EXPECT_TRUE(out.over_limit);
  EXPECT_FALSE(out.timed_out);
  EXPECT_LE(out.stdout_bytes.size() + out.stderr_bytes.size(), kRunMemoryLimit);
}

TEST(ChildProcessTest, TimeOutKillsTheShellAndKeepsEarlierOutput) {
  auto start = std::chrono::steady_clock::now();
  ChildOutcome out = run("echo a; exec sleep 600", seconds(2));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.returncode.has_value());
  EXPECT_EQ(out.stdout_bytes, "a\n");
  EXPECT_LT(took, seconds(120));  // the limit ended it, not the sleep
}

TEST(ChildProcessTest, OutputOfWhatTheShellLeftRunningIsCollected) {
  // The shell exits at once; the run lasts until the pipes close.
  ChildOutcome out =
      run("echo started; "
          "(for i in 1 2 3; do echo tick$i; sleep 0.2; done; echo e >&2) &");
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.returncode, 0);
  EXPECT_EQ(out.stdout_bytes, "started\ntick1\ntick2\ntick3\n");
  EXPECT_EQ(out.stderr_bytes, "e\n");
}

TEST(ChildProcessTest, BackgroundGrandchildHoldingThePipesTimesOut) {
  ChildOutcome out = run("(sleep 30; echo late) & echo x", seconds(2));
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.returncode.has_value());
  // The limit, then the bounded drain: the grandchild's late line, 30 s
  // in, is never waited for.
  EXPECT_EQ(out.stdout_bytes, "x\n");
}

TEST(ChildProcessTest, BackgroundGrandchildWithoutThePipesDoesNotHoldTheRun) {
  // Were the run to wait for the grandchild, the limit would end it first.
  ChildOutcome out = run("sleep 600 >/dev/null 2>&1 & echo $!");
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.returncode, 0);
  const pid_t grandchild = std::atoi(out.stdout_bytes.c_str());
  ASSERT_GT(grandchild, 0) << out.stdout_bytes;
  EXPECT_EQ(out.stdout_bytes, std::to_string(grandchild) + "\n");
}

TEST(ChildProcessTest, LimitsPastTheClockMeanNoLimit) {
  const std::chrono::duration<double> limits[] = {
      seconds(10'000'000'000), seconds(std::numeric_limits<int64_t>::max()),
      std::chrono::duration<double>(1e300)};
  for (const auto& limit : limits) {
    SCOPED_TRACE(limit.count());
    ChildOutcome out = run("sleep 0.1; echo done", limit);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.returncode, 0);
    EXPECT_EQ(out.stdout_bytes, "done\n");
  }
}

TEST(ChildProcessTest, TimeOutWithBackgroundGrandchildStillReturns) {
  auto start = std::chrono::steady_clock::now();
  ChildOutcome out =
      run("sleep 600 & echo $!; exec sleep 600", milliseconds(300));
  EXPECT_TRUE(out.timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(120));
  const pid_t grandchild = std::atoi(out.stdout_bytes.c_str());
  if (grandchild > 0) ::kill(grandchild, SIGKILL);
}

// However a run ends (completion, time-out, the memory bound), nothing it
// started is left: a background child in the shell's group, and with a
// control group also one that made a session of its own.
TEST(ChildProcessTest, EveryEndOfARunEndsAllItStarted) {
  struct Case {
    const char* command;
    std::chrono::milliseconds limit;
    bool timed_out;
    bool over_limit;
  };
  const Case cases[] = {
      {"sleep 300 >/dev/null 2>&1 & echo $!", seconds(60), false, false},
      {"sleep 300 >/dev/null 2>&1 & echo $!; sleep 300", milliseconds(500),
       true, false},
      {"sleep 300 & echo $!", milliseconds(500), true, false},
      {"sleep 300 >/dev/null 2>&1 & echo $!; cat /dev/zero", seconds(60), false,
       true},
  };
  const bool groups = run_groups_notice().available;
  for (const Case& c : cases) {
    for (const char* prefix : {"", "setsid "}) {
      if (*prefix != '\0' && !groups) continue;
      const std::string command = prefix + std::string(c.command);
      SCOPED_TRACE(command);
      // A loaded machine may time the run out before the shell has
      // printed the number; that run shows nothing, so the limit grows.
      pid_t background = 0;
      for (auto limit = c.limit; background <= 1 && limit <= c.limit * 16;
           limit *= 4) {
        Result<ChildProcess> child =
            ChildProcess::start(command, nullptr, std::nullopt);
        ASSERT_TRUE(child.has_value()) << child.error().message;
        EXPECT_EQ(::getpgid(child->pid()), child->pid());
        ChildOutcome out = child->collect(limit);
        EXPECT_EQ(out.timed_out, c.timed_out);
        EXPECT_EQ(out.over_limit, c.over_limit);
        background = std::atoi(out.stdout_bytes.c_str());
      }
      ASSERT_GT(background, 1);
      EXPECT_TRUE(testing::process_ends(background));
    }
  }
}

// The shell leads a session of its own, has no terminal and reads
// /dev/null.
TEST(ChildProcessTest, ShellLeadsASessionWithoutTerminalOrInput) {
  Result<ChildProcess> child = ChildProcess::start(
      "cat /proc/self/stat; readlink /proc/self/fd/0", nullptr, std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  const pid_t shell = child->pid();
  ChildOutcome out = child->collect(testing::kPatience);
  std::istringstream fields(
      out.stdout_bytes.substr(out.stdout_bytes.rfind(')') + 2));
  std::string state, ppid, pgrp, session, tty_nr, input;
  fields >> state >> ppid >> pgrp >> session >> tty_nr;
  EXPECT_EQ(pgrp, std::to_string(shell));
  EXPECT_EQ(session, std::to_string(shell));
  EXPECT_EQ(tty_nr, "0");
  std::getline(fields, input);  // the rest of the stat line
  std::getline(fields, input);
  EXPECT_EQ(input, "/dev/null");
}

// With control groups, the run is in a group of its own, which holds
// nothing once the run has been collected (see run_groups_test.cpp for
// when it is removed or serves again).
TEST(ChildProcessTest, RunLivesInAControlGroupOfItsOwn) {
  if (!run_groups_notice().available) {
    GTEST_SKIP() << run_groups_notice().text;
  }
  Result<ChildProcess> child =
      ChildProcess::start("grep ^0:: /proc/self/cgroup", nullptr, std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ASSERT_GE(child->group_fd(), 0);
  EXPECT_EQ(::faccessat(child->group_fd(), "cgroup.procs", F_OK, 0), 0);
  ChildOutcome out = child->collect(testing::kPatience);
  EXPECT_NE(
      out.stdout_bytes.find("/korvane-" + std::to_string(::getpid()) + "-"),
      std::string::npos)
      << out.stdout_bytes;
  const int procs =
      ::openat(child->group_fd(), "cgroup.procs", O_RDONLY | O_CLOEXEC);
  char buf[64];
  EXPECT_EQ(procs < 0 ? 0 : ::read(procs, buf, sizeof buf), 0);
  if (procs >= 0) ::close(procs);
}

// Where clone3() is refused (as Docker's default seccomp profile does),
// the child joins its group itself before the exec; all else holds.
TEST(ChildProcessTest, WithoutClone3TheChildJoinsItsGroupItself) {
  if (!run_groups_notice().available) {
    GTEST_SKIP() << run_groups_notice().text;
  }
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)),
                          filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(2);
    }
    Result<ChildProcess> child = ChildProcess::start(
        "grep ^0:: /proc/self/cgroup; "
        "setsid sleep 300 >/dev/null 2>&1 & echo $!",
        nullptr, std::nullopt);
    if (!child) ::_exit(3);
    ChildOutcome out = child->collect(testing::kPatience);
    if (out.stdout_bytes.find("/korvane-") == std::string::npos) ::_exit(4);
    const pid_t background =
        std::atoi(out.stdout_bytes.substr(out.stdout_bytes.find('\n')).c_str());
    ::_exit(background > 1 && testing::process_ends(background) ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ChildProcessTest, ChildSeesOnlyTheStandardDescriptors) {
  int stray = dup(1);  // not close-on-exec: must still not reach the child
  ASSERT_GE(stray, 0);
  ChildOutcome out = run("ls /proc/self/fd");
  close(stray);
  // ls itself opens one descriptor for the listing.
  EXPECT_EQ(out.stdout_bytes, "0\n1\n2\n3\n");
}

TEST(ChildProcessTest, ChildGetsTheOpenFilesLimitTheServiceStartedWith) {
  rlimit start{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &start), 0);
  if (start.rlim_max < 4096) GTEST_SKIP() << "hard limit too low to raise";
  // Started with a soft limit of 1000, raised the way the service does.
  rlimit lowered = start;
  lowered.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  raise_open_files_limit(4096);
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, 4096u);
  EXPECT_EQ(run("ulimit -n").stdout_bytes, "1000\n");
  if (geteuid() == 0) {
    Result<ChildAccount> nobody = lookup_account("nobody");
    ASSERT_TRUE(nobody.has_value()) << nobody.error().message;
    EXPECT_EQ(run("ulimit -n", testing::kPatience, *nobody).stdout_bytes,
              "1000\n");
  }
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, 4096u);
  EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &start), 0);
}

TEST(ChildProcessTest, SecretsNeverReachTheChildEnvironment) {
  setenv("KORVANE_LOGS_API_KEY", "s3cret-logs", 1);
  setenv("KORVANE_HEALTH_API_KEY", "s3cret-health", 1);
  setenv("KORVANE_VISIBLE", "yes", 1);
  ChildOutcome out = run("env");
  unsetenv("KORVANE_LOGS_API_KEY");
  unsetenv("KORVANE_HEALTH_API_KEY");
  unsetenv("KORVANE_VISIBLE");
  EXPECT_EQ(out.stdout_bytes.find("s3cret"), std::string::npos);
  EXPECT_NE(out.stdout_bytes.find("KORVANE_VISIBLE=yes"), std::string::npos);
  // The same list is what an alias's own environment starts from.
  setenv("KORVANE_LOGS_API_KEY", "s3cret-logs", 1);
  const std::vector<std::string> env = service_environment();
  unsetenv("KORVANE_LOGS_API_KEY");
  for (const std::string& entry : env) {
    EXPECT_EQ(entry.find("s3cret"), std::string::npos) << entry;
  }
  EXPECT_FALSE(env.empty());
}

TEST(ChildProcessTest, ExplicitEnvironmentIsAllTheChildGets) {
  ChildOutcome out = run("env", testing::kPatience, std::nullopt,
                         std::vector<std::string>{"ONLY=1"});
  EXPECT_NE(out.stdout_bytes.find("ONLY=1"), std::string::npos);
  EXPECT_EQ(out.stdout_bytes.find("HOME="), std::string::npos);
}

// A command's values arrive on top of either environment; a variable of a
// reserved name that the service inherited never stands in for one.
TEST(ChildProcessTest, ValueVariablesComeOnTopOfEitherEnvironment) {
  setenv("KORVANE_V_1", "inherited", 1);
  const std::vector<std::string> inherited = service_environment();
  const std::vector<std::string> own = {"ONLY=1"};
  for (const std::vector<std::string>* env :
       {&own, static_cast<const std::vector<std::string>*>(nullptr)}) {
    Result<ChildProcess> child = ChildProcess::start(
        "printf '%s|%s' \"$KORVANE_V_0\" \"${KORVANE_V_1-unset}\"", env,
        std::nullopt, {"KORVANE_V_0=it's $x"});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(child->collect(testing::kPatience).stdout_bytes, "it's $x|unset");
  }
  unsetenv("KORVANE_V_1");
  for (const std::string& entry : inherited) {
    EXPECT_NE(entry.rfind("KORVANE_V_", 0), 0u) << entry;
  }
}

TEST(ChildProcessTest, AccountSwitchLeavesOnlyTheAccountsGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
  Result<ChildAccount> nobody = lookup_account("nobody");
  ASSERT_TRUE(nobody.has_value()) << nobody.error().message;
  ChildOutcome out = run("id -u; id -g; id -G", testing::kPatience, *nobody);
  EXPECT_EQ(out.returncode, 0);
  std::string expected = std::to_string(nobody->uid) + "\n" +
                         std::to_string(nobody->gid) + "\n" +
                         std::to_string(nobody->gid) + "\n";
  EXPECT_EQ(out.stdout_bytes, expected);
}

TEST(ChildProcessTest, UnknownAccountIsAnError) {
  Result<ChildAccount> unknown = lookup_account("no-such-account-x");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(unknown.error().message.find("no-such-account-x"),
            std::string::npos);
}

TEST(ChildProcessTest, IgnoredSignalsAreDefaultInTheChild) {
  signal(SIGPIPE, SIG_IGN);
  ChildOutcome out = run("yes | head -c 1 >/dev/null; echo done");
  signal(SIGPIPE, SIG_DFL);
  EXPECT_EQ(out.stdout_bytes, "done\n");
  EXPECT_EQ(out.stderr_bytes, "");  // no "yes: write error"
}

// With SIGCHLD ignored the kernel reaps the shell itself: its exit status
// is lost, and the outcome says so rather than reading it as 0.
TEST(ChildProcessTest, AStatusTheKernelTookIsLostNotZero) {
  struct sigaction ignore {};
  struct sigaction before {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &before), 0);
  ChildOutcome out = run("echo out; exit 3");
  ::sigaction(SIGCHLD, &before, nullptr);
  EXPECT_TRUE(out.status_lost);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.returncode, std::nullopt);
  EXPECT_EQ(out.stdout_bytes, "out\n");
  // Collected as usual once SIGCHLD has its default again.
  ChildOutcome again = run("exit 3");
  EXPECT_FALSE(again.status_lost);
  EXPECT_EQ(again.returncode, 3);
}

TEST(ChildProcessTest, ManyThreadsRunAtOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 10; ++i) {
        auto child = ChildProcess::start("echo hi", nullptr, std::nullopt);
        if (child &&
            child->collect(testing::kPatience).stdout_bytes == "hi\n") {
          ++ok;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

}  // namespace
}  // namespace korvane
