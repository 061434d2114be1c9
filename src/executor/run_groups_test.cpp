#include "executor/run_groups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "executor/child_process.h"
#include "testing/cgroups.h"
#include "testing/patience.h"

namespace korvane {
namespace {

using testing::cgroup2_mount;

ino_t inode(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

// Whether the group folder `dir_fd` (a copy of a run's) is still there.
bool present(int dir_fd) {
  return ::faccessat(dir_fd, "cgroup.procs", F_OK, 0) == 0;
}

std::string procs_of(int dir_fd) {
  const int fd = ::openat(dir_fd, "cgroup.procs", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(none)";
  char buf[256];
  const ssize_t got = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return got < 0 ? "(unreadable)" : std::string(buf, static_cast<size_t>(got));
}

class RunGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!run_groups_notice().available) {
      GTEST_SKIP() << run_groups_notice().text;
    }
  }

  // Runs `command` to its end within `limit`, killing its group from
  // outside first when `kill_first`; answers a copy of its group's folder.
  int run_in_group(const std::string& command, std::chrono::seconds limit,
                   bool kill_first, ino_t* group) {
    Result<ChildProcess> child =
        ChildProcess::start(command, nullptr, std::nullopt);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    if (!child) return -1;
    *group = inode(child->group_fd());
    const int copy = ::fcntl(child->group_fd(), F_DUPFD_CLOEXEC, 0);
    if (kill_first) {
      EXPECT_TRUE(kill_run_group(child->group_fd()));
    }
    child->collect(limit);
    return copy;
  }
};

// A group whose run ended by itself serves the next run; one that was
// killed (at the end, at a time-out, from outside), or that holds a group
// of its own, is removed and never used again.
TEST_F(RunGroupsTest, OnlyAGroupThatEmptiedByItselfServesAgain) {
  const std::string inner = "mkdir \"" + cgroup2_mount() +
                            "$(sed -n 's/^0:://p' /proc/self/cgroup)" +
                            "/inner\"";
  struct Case {
    const char* name;
    std::string command;
    std::chrono::seconds limit;
    bool kill_first;
    bool reused;
  };
  const Case cases[] = {
      {"ended by itself", "true", testing::kPatience, false, true},
      {"failed by itself", "echo no >&2; exit 3", testing::kPatience, false,
       true},
      {"left a process running", "setsid sleep 300 >/dev/null 2>&1 &",
       testing::kPatience, false, false},
      {"timed out", "exec sleep 300", std::chrono::seconds(1), false, false},
      {"killed from outside", "exec sleep 300", testing::kPatience, true,
       false},
      {"made a group inside", inner, testing::kPatience, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ino_t first = 0;
    const int copy = run_in_group(c.command, c.limit, c.kill_first, &first);
    ASSERT_GE(copy, 0);
    if (c.reused) {
      EXPECT_EQ(procs_of(copy), "");
    }
    ino_t next = 0;
    const int next_copy =
        run_in_group("true", testing::kPatience, false, &next);
    EXPECT_EQ(next == first, c.reused);
    if (!c.reused && c.command != inner) {
      EXPECT_FALSE(present(copy));
    }
    if (c.command == inner) {
      // Kept as a leftover until what the run made is gone.
      EXPECT_TRUE(present(copy));
      EXPECT_EQ(::unlinkat(copy, "inner", AT_REMOVEDIR), 0);
    }
    ::close(copy);
    ::close(next_copy);
  }
}

// A process that sleeps until killed.
pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    ::_exit(0);
  }
  return pid;
}

void move_into(int dir_fd, pid_t pid) {
  const int procs = ::openat(dir_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(procs, 0);
  const std::string text = std::to_string(pid);
  EXPECT_EQ(::write(procs, text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  ::close(procs);
}

// A process moved into a group that emptied by itself, while it is kept
// or after its run ended but before it is kept, ends when the group is
// next taken, and the run gets a new group.
TEST_F(RunGroupsTest, AProcessThatMovedIntoAKeptGroupEndsWithIt) {
  for (const bool before_kept : {false, true}) {
    SCOPED_TRACE(before_kept ? "before kept" : "while kept");
    const pid_t intruder = sleeper();
    ASSERT_GE(intruder, 0);
    ino_t first = 0;
    int copy = -1;
    if (before_kept) {
      Result<RunGroup> group = RunGroup::make();
      ASSERT_TRUE(group) << group.error().message;
      group->allow_reuse();
      first = inode(group->dir_fd());
      copy = ::fcntl(group->dir_fd(), F_DUPFD_CLOEXEC, 0);
      group->end();
      move_into(copy, intruder);
    } else {
      copy = run_in_group("true", testing::kPatience, false, &first);
      ASSERT_GE(copy, 0);
      move_into(copy, intruder);
    }
    ino_t next = 0;
    const int next_copy =
        run_in_group("true", testing::kPatience, false, &next);
    EXPECT_NE(next, first);
    int status = 0;
    EXPECT_EQ(::waitpid(intruder, &status, 0), intruder);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(present(copy));
    ::close(copy);
    ::close(next_copy);
  }
}

// At the service's exit the kept groups are removed, and none is kept
// after that.
TEST_F(RunGroupsTest, KeptGroupsGoAtExit) {
  const pid_t tester = ::fork();
  ASSERT_GE(tester, 0);
  if (tester == 0) {
    ino_t first = 0, second = 0;
    const int copy = run_in_group("true", testing::kPatience, false, &first);
    if (copy < 0 || !present(copy) || procs_of(copy) != "") ::_exit(2);
    remove_kept_run_groups();
    if (present(copy)) ::_exit(3);
    const int later = run_in_group("true", testing::kPatience, false, &second);
    ::_exit(later >= 0 && !present(later) ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(tester, &status, 0), tester);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace korvane
