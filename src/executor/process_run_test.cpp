// Process runs as other accounts see them: what the service writes into a
// run folder is private, and the hand-over of the folder to an alias's
// `user` gives away nothing but what the service made.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "executor/executor.h"
#include "executor/executor_testutil.h"
#include "logger/logger.h"
#include "testing/syscall_hook.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using testing::EngineTest;

class ProcessRunTest : public EngineTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch accounts";
    EngineTest::SetUp();
  }
  void TearDown() override {
    logger::set_correlation_id(std::nullopt);
    EngineTest::TearDown();
  }

  // An alias with one input file that prints the modes and owners of the
  // run folder, the input file's folder and the file.
  void install_stat(const std::string& name, const std::string& user) {
    install(name, "type: process\nmode: inline\n" + user +
                      "parameters: {run_dir: {validator: '^$'}}\n"
                      "files: [{location: in/secret.txt, content: pw}]\n"
                      "command: \"cd {run_dir} && stat -c '%a %U' . in "
                      "in/secret.txt\"\n"
                      "output: {single_value: {source: '%stdOut', "
                      "content-type: text/plain}}\n");
  }
};

std::string stdout_of(const ExecutionResult& r) {
  return r.stdout_text().value_or("<none: " + r.error().value_or("") + ">");
}

TEST_F(ProcessRunTest, RunFolderAndInputFilesArePrivate) {
  install_stat("own", "");
  install_stat("nobody", "user: nobody\n");
  const mode_t old = ::umask(0);  // modes must not depend on it
  const ExecutionResult own = executor().execute_alias("own");
  const ExecutionResult nobody = executor().execute_alias("nobody");
  ::umask(old);
  EXPECT_EQ(stdout_of(own), "700 root\n700 root\n600 root\n");
  EXPECT_EQ(stdout_of(nobody), "700 nobody\n700 nobody\n600 nobody\n");
  struct stat st;
  ASSERT_EQ(::stat(shared_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);
}

// Exit status of `link(from, to)` tried as uid/gid 65534: 0 or errno.
int link_as_nobody(const std::string& from, const std::string& to) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(255);
    ::_exit(::link(from.c_str(), to.c_str()) == 0 ? 0 : errno);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The hand-over is held just before it lists the run folder. Then the
// alias's account tries to link a host file into the run folder, and a
// link to it is planted there as if someone had: the account gets in
// nowhere, and the host file keeps its owner.
TEST_F(ProcessRunTest, HandOverRaceLeavesHostFilesAlone) {
  install_stat("race", "user: nobody\n");
  const std::string host = dir_ + "/host.txt";
  std::ofstream(host) << "host";
  ASSERT_EQ(::chmod(host.c_str(), 0666), 0);  // linkable by anyone
  const std::string run = shared_ + "/corr-race";
  int top = -1, below = -1;
  bool held = false;
  const int got = korvane::testing::run_with_syscall_hook(
      {SYS_getdents64},
      [&] {
        logger::set_correlation_id("corr-race");
        const ExecutionResult r = executor().execute_alias("race");
        return stdout_of(r) == "700 nobody\n700 nobody\n600 nobody\n" ? 0 : 1;
      },
      [&] {
        top = link_as_nobody(host, run + "/planted");
        below = link_as_nobody(host, run + "/in/planted");
        fs::create_hard_link(host, run + "/linked");
      },
      &held);
  if (got == -1) GTEST_SKIP() << "no seccomp user notifications here";
  EXPECT_TRUE(held);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(top, EACCES);
  EXPECT_EQ(below, EACCES);
  struct stat st;
  ASSERT_EQ(::stat(host.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

}  // namespace
}  // namespace korvane
