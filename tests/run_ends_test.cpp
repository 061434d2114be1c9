// What a run can reach of the service and what it leaves behind, against
// the real binary as root with runs as uid 65534: no terminal when the
// service has one, nothing alive once a run is answered (with a control
// group per run, and with only process groups where none can be made), no
// group a killed service kept left once the next one starts, and no orphan
// left unreaped when the service is a container's first process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "testing/cgroups.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

extern char** environ;

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::eventually;

// A background child in the shell's group and one in a session of its own.
constexpr char kLeaveBehind[] =
    "sleep 300 >/dev/null 2>&1 & echo $!\n"
    "setsid sleep 300 >/dev/null 2>&1 & echo $!";

std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t paren = line.rfind(')');
  std::vector<std::string> out;
  if (paren == std::string::npos) return out;
  std::istringstream rest(line.substr(paren + 2));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;  // [0] state, [1] ppid, ... [4] tty_nr
}

// Dead, or a zombie nobody has reaped yet.
bool gone(pid_t pid) {
  const std::vector<std::string> f = stat_fields(pid);
  return f.empty() || f[0] == "Z";
}

std::vector<pid_t> children_of(pid_t parent, bool zombies_only = false) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::vector<std::string> f = stat_fields(pid);
    if (f.size() < 2 || f[1] != std::to_string(parent)) continue;
    if (!zombies_only || f[0] == "Z") out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> pids_in(const std::string& text) {
  std::vector<pid_t> out;
  std::istringstream in(text);
  for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

using testing::cgroup2_mount;

// Control groups the service `pid` made that are still there.
std::vector<std::string> groups_left(pid_t pid) {
  std::vector<std::string> out;
  const std::string prefix = "korvane-" + std::to_string(pid) + "-";
  // Other services make and remove groups meanwhile: a walk that loses a
  // folder under it starts again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    out.clear();
    std::error_code ec;
    fs::recursive_directory_iterator it(
        cgroup2_mount(), fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().rfind(prefix, 0) == 0) {
        out.push_back(it->path());
      }
    }
    if (!ec) break;
  }
  return out;
}

class RunEndsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second account";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    ASSERT_EQ(::chmod(s_.dir.path().c_str(), 0755), 0);
    s_.dir.write(
        "aliases/a.yaml",
        literal_alias("leave", {}, kLeaveBehind, "  user: nobody\n") +
            literal_alias("leave_root", {}, kLeaveBehind) +
            "late:\n  type: process\n  mode: inline\n  command: |-\n"
            "    sleep 300 >/dev/null 2>&1 & echo $! >> " +
            pids() + "\n    setsid sleep 300 >/dev/null 2>&1 & echo $! >> " +
            // Long enough for a loaded machine to start both first.
            pids() + "\n    sleep 60\n  timeout: 3\n" + kStdoutOutput +
            literal_alias("three", {}, "sleep 300 >/dev/null 2>&1 &\nexit 3",
                          "  user: nobody\n  exitCodeMap:\n"
                          "    \"3\": {status: 422, text: three}\n") +
            literal_alias(
                "tty", {},
                "echo tty_nr=$(cut -d' ' -f7 /proc/self/stat)\n"
                "if [ -t 0 ]; then echo stdin=tty; else echo stdin=none; fi\n"
                "perl -e 'open(T, \"+<\", \"/dev/tty\") or die \"tty: $!\\n\";"
                " my $c = \"x\"; ioctl(T, 0x5412, $c) or die \"sti: $!\\n\"; "
                "print \"typed\\n\"' 2>&1\n"
                "perl -e 'my $c = \"x\"; ioctl(STDIN, 0x5412, $c) or die "
                "\"sti0: $!\\n\";"
                " print \"typed0\\n\"' 2>&1\n"
                "true",
                "  user: nobody\n"));
    s_.dir.write(
        "auth/users.yaml",
        user_file("ann", "[leave, leave_root, late, three, tty]", "key-ann"));
  }

  std::string pids() const { return s_.dir.file("pids"); }

  // Every pid `alias` printed; expects a 200.
  std::vector<pid_t> left_by(const std::string& alias) {
    const HttpResult r = call_alias(s_, alias);
    EXPECT_EQ(r.status, 200) << r.body;
    return pids_in(r.body);
  }

  ServiceDir s_;
};

// The service started in the foreground of a terminal (its controlling
// terminal and standard input): a run sees no terminal and cannot type
// into it.
TEST_F(RunEndsE2eTest, RunsHaveNoTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::vector<std::string> args = s_.argv();
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "KORVANE_", 8) != 0) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
    ::chdir(s_.dir.path().c_str());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(null_fd);
  ::close(slave);
  ASSERT_GT(pid, 0);
  const bool serving =
      eventually([&] {
        return ::waitpid(pid, nullptr, WNOHANG) != 0 ||
               http("GET", s_.url("/internal/health/check")).status != 0;
      }) &&
      ::kill(pid, 0) == 0;
  // The service itself does have the terminal.
  const std::vector<std::string> own = stat_fields(pid);
  const HttpResult r = serving ? call_alias(s_, "tty") : HttpResult{};
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ::close(master);
  ASSERT_TRUE(serving) << s_.app_log();
  ASSERT_GE(own.size(), 5u);
  EXPECT_NE(own[4], "0");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("tty_nr=0\n"));
  EXPECT_THAT(r.body, HasSubstr("stdin=none\n"));
  EXPECT_THAT(r.body, HasSubstr("tty: "));
  EXPECT_THAT(r.body, HasSubstr("sti0: "));
  EXPECT_THAT(r.body, Not(HasSubstr("typed")));
}

// With a control group per run, nothing a run started is alive once it is
// answered, on completion or time-out, whatever session it moved to, and
// its group is gone.
TEST_F(RunEndsE2eTest, NothingARunStartedOutlivesIt) {
  auto service = s_.start();
  ASSERT_TRUE(wait_until_serving(s_, *service)) << service->err();
  if (s_.app_log().find("Runs get a control group of their own in ") ==
      std::string::npos) {
    GTEST_SKIP() << "no control groups here: " << s_.app_log();
  }
  // Groups named for this pid before any run are an earlier process's,
  // killed before it could remove them, whose pid was given again.
  const std::vector<std::string> earlier = groups_left(service->pid());
  const auto own_groups = [&] {
    std::vector<std::string> own = groups_left(service->pid());
    std::erase_if(own, [&](const std::string& g) {
      return std::find(earlier.begin(), earlier.end(), g) != earlier.end();
    });
    return own;
  };
  for (const char* alias : {"leave", "leave_root"}) {
    SCOPED_TRACE(alias);
    const std::vector<pid_t> left = left_by(alias);
    ASSERT_EQ(left.size(), 2u);
    for (pid_t pid : left) EXPECT_TRUE(eventually([&] { return gone(pid); }));
  }
  EXPECT_EQ(call_alias(s_, "late").status, 408);
  std::ifstream in(pids());
  const std::vector<pid_t> late =
      pids_in(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(late.size(), 2u);
  for (pid_t pid : late) EXPECT_TRUE(eventually([&] { return gone(pid); }));
  EXPECT_TRUE(eventually([&] { return own_groups().empty(); }));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  EXPECT_THAT(own_groups(), ::testing::IsEmpty());
}

// A service killed outright leaves the empty groups it kept for later
// runs behind; the next service started in the same group removes them,
// and keeps those of a service still running and one that still holds a
// process. Any service that starts sweeps, so this one runs alone.
TEST_F(RunEndsE2eTest, GroupsAKilledServiceKeptAreRemovedAtTheNextStart) {
  ServiceDir killed, live, next;
  for (ServiceDir* d : {&killed, &live, &next}) d->write_standard_files();
  auto a = killed.start();
  auto b = live.start();
  ASSERT_TRUE(wait_until_serving(killed, *a)) << a->err();
  ASSERT_TRUE(wait_until_serving(live, *b)) << b->err();
  if (killed.app_log().find("Runs get a control group of their own in ") ==
      std::string::npos) {
    GTEST_SKIP() << "no control groups here: " << killed.app_log();
  }
  // Only the groups these services make count: the machine may hold
  // others, also under the same pids.
  const pid_t a_pid = a->pid();
  const std::vector<std::string> a_earlier = groups_left(a_pid);
  const std::vector<std::string> b_earlier = groups_left(b->pid());
  const auto made = [](pid_t pid, const std::vector<std::string>& earlier) {
    std::vector<std::string> own = groups_left(pid);
    std::erase_if(own, [&](const std::string& g) {
      return std::find(earlier.begin(), earlier.end(), g) != earlier.end();
    });
    return own;
  };
  EXPECT_EQ(call_alias(killed, "echo").status, 200);
  EXPECT_EQ(call_alias(live, "echo").status, 200);
  const std::vector<std::string> a_kept = made(a_pid, a_earlier);
  const std::vector<std::string> b_kept = made(b->pid(), b_earlier);
  ASSERT_FALSE(a_kept.empty());
  ASSERT_FALSE(b_kept.empty());
  a->signal(SIGKILL);
  ASSERT_EQ(a->wait(), -SIGKILL);
  // A group named as the killed service's that still holds a process.
  const fs::path busy =
      fs::path(a_kept[0]).parent_path() /
      ("korvane-" + std::to_string(a_pid) + "-00000000000000ff-1");
  ASSERT_TRUE(fs::create_directory(busy));
  auto sleeper =
      std::make_unique<Process>(std::vector<std::string>{"/bin/sleep", "300"});
  std::ofstream(busy / "cgroup.procs") << sleeper->pid() << std::endl;

  auto c = next.start();
  ASSERT_TRUE(wait_until_serving(next, *c)) << c->err();
  EXPECT_THAT(next.app_log(),
              HasSubstr(" empty run control groups left by services no "
                        "longer running"));
  for (const std::string& g : a_kept) EXPECT_FALSE(fs::exists(g)) << g;
  EXPECT_TRUE(fs::exists(busy));
  for (const std::string& g : b_kept) EXPECT_TRUE(fs::exists(g)) << g;
  EXPECT_EQ(call_alias(live, "echo").status, 200);
  EXPECT_THAT(made(b->pid(), b_earlier), ::testing::IsSubsetOf(b_kept));
  sleeper.reset();
  EXPECT_TRUE(eventually([&] { return ::rmdir(busy.c_str()) == 0; }));
}

// Where no control group can be made (here: the cgroup2 mount made
// read-only for the service alone), a start-up line says so and each
// run's process group is still ended; a process that made a session of
// its own escapes.
TEST_F(RunEndsE2eTest, WithoutControlGroupsTheProcessGroupIsEnded) {
  const std::string mount = cgroup2_mount();
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 mount";
  auto service = s_.start_wrapped(
      {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
       "mount -o remount,bind,ro " + mount + " && exec \"$@\"", "sh"});
  ASSERT_TRUE(wait_until_serving(s_, *service)) << service->err();
  EXPECT_THAT(s_.app_log(),
              HasSubstr("Runs get no control group of their own (cannot "
                        "make a group in "));
  EXPECT_THAT(s_.app_log(),
              HasSubstr("at the end of each run its process group is killed"));
  // On the terminal too, like every start-up warning.
  EXPECT_THAT(service->err(),
              HasSubstr("WARNING: Runs get no control group of their own ("));
  const std::vector<pid_t> left = left_by("leave");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(eventually([&] { return gone(left[0]); }));
  ::kill(left[1], SIGKILL);
}

// As a container's first process, the service reaps every orphan its runs
// leave, and never takes a run's own exit status.
TEST_F(RunEndsE2eTest, AsPid1NoZombiesAndExitStatusesKept) {
  auto service = s_.start_wrapped(
      {"/usr/bin/unshare", "--pid", "--kill-child", "--mount-proc"});
  ASSERT_TRUE(wait_until_serving(s_, *service)) << service->err();
  EXPECT_THAT(s_.app_log(),
              HasSubstr("Running as PID 1: orphaned processes are reaped"));
  std::vector<pid_t> inner;
  ASSERT_TRUE(eventually([&] {
    inner = children_of(service->pid());
    return inner.size() == 1;
  }));
  const pid_t korvane = inner[0];
  int answered_three = 0;
  for (int i = 0; i < 100; ++i) {
    const HttpResult r = call_alias(s_, i % 2 == 0 ? "leave" : "three");
    if (i % 2 == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      // Exit code 3 maps to 422; a status taken by the reaper would not.
      answered_three += r.status == 422;
    }
  }
  EXPECT_EQ(answered_three, 50);
  EXPECT_TRUE(eventually([&] { return children_of(korvane).empty(); }))
      << children_of(korvane).size() << " children, "
      << children_of(korvane, true).size() << " zombies";
}

}  // namespace
}  // namespace korvane::e2e
