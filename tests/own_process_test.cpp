// The service's own process against what it inherits and who shares its
// account or its control group: a parent that ignores SIGCHLD, a run of
// the service's account reaching for its memory, two services that are
// each PID 1 under one group. Each proof runs where users run the
// service: as root on a terminal, detached (--daemon), as an
// unprivileged account, and as the first process of a PID namespace.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "config/settings.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::eventually;

constexpr uid_t kNobody = 65534;

enum class Where { kTerminal, kDaemon, kUnprivileged, kPidOne };

const char* name_of(Where where) {
  switch (where) {
    case Where::kTerminal:
      return "root, terminal";
    case Where::kDaemon:
      return "root, --daemon";
    case Where::kUnprivileged:
      return "unprivileged account, terminal";
    case Where::kPidOne:
      return "root, PID 1 of its own namespace";
  }
  return "";
}

// Dead, or a zombie no one has reaped yet.
bool gone(pid_t pid) {
  std::optional<std::string> stat =
      testutil::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  const size_t paren = stat->rfind(')');
  return paren != std::string::npos && stat->substr(paren + 2, 1) == "Z";
}

// A parent that ignores SIGCHLD and blocks the signals the service uses,
// then runs the rest of its words: both survive exec.
const std::vector<std::string> kCarelessParent = {
    "/usr/bin/perl", "-e",
    "use POSIX; $SIG{CHLD} = 'IGNORE'; "
    "sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGCHLD, SIGTERM, SIGHUP)); "
    "exec {$ARGV[0]} @ARGV or die \"exec: $!\\n\""};

// One service started in one of the environments, stopped at the end.
class Started {
 public:
  Started(ServiceDir& s, Where where,
          const std::vector<std::string>& parent = {},
          const std::vector<std::string>& outer = {})
      : s_(s), where_(where) {
    std::vector<std::string> args = outer;
    if (where == Where::kPidOne) {
      args.insert(args.end(), {"/usr/bin/unshare", "--pid", "--kill-child",
                               "--mount-proc"});
    } else if (where == Where::kUnprivileged) {
      give_to_nobody();
      args.insert(args.end(), {"/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups"});
    }
    args.insert(args.end(), parent.begin(), parent.end());
    for (std::string& arg :
         s.argv(where == Where::kDaemon ? std::vector<std::string>{"--daemon"}
                                        : std::vector<std::string>{})) {
      args.push_back(std::move(arg));
    }
    Process::Options options;
    for (const ParamDef& def : PARAM_DEFS) {
      options.env.emplace_back(key_to_env(def.key), std::nullopt);
    }
    options.cwd = s.dir.path();
    process_ = std::make_unique<Process>(args, options);
    if (where == Where::kDaemon) {
      EXPECT_EQ(process_->wait(kPatience), 0) << process_->err();
      daemon_pid_ = std::stoi(
          testutil::read_file(s.pid_file()).value_or("0").insert(0, "0"));
      serving_ = daemon_pid_ > 0;
    } else {
      serving_ = wait_until_serving(s, *process_) && process_->running();
    }
  }

  ~Started() {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      EXPECT_TRUE(eventually([&] { return gone(daemon_pid_); }));
    } else if (process_->running()) {
      // unshare ignores SIGTERM: the service inside gets it.
      const pid_t pid = where_ == Where::kPidOne ? only_child() : 0;
      if (pid > 0) {
        ::kill(pid, SIGTERM);
      } else {
        process_->signal(SIGTERM);
      }
      EXPECT_EQ(process_->wait(), 0) << process_->err();
    }
  }

  bool serving() const { return serving_; }
  Process& process() { return *process_; }
  // What the service printed on standard error (the invoking process's,
  // under --daemon).
  std::string err() const { return process_->err(); }

 private:
  pid_t only_child() const {
    const std::string pid = std::to_string(process_->pid());
    std::istringstream children(
        testutil::read_file("/proc/" + pid + "/task/" + pid + "/children")
            .value_or(""));
    pid_t child = 0;
    children >> child;
    return child;
  }

  void give_to_nobody() {
    EXPECT_EQ(::chown(s_.dir.path().c_str(), kNobody, kNobody), 0);
    for (const auto& entry : fs::recursive_directory_iterator(s_.dir.path())) {
      EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
    }
  }

  ServiceDir& s_;
  Where where_;
  std::unique_ptr<Process> process_;
  pid_t daemon_pid_ = 0;
  bool serving_ = false;
};

class OwnProcessE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root and a second account";
  }
};

// Started by a parent that ignores SIGCHLD (the kernel would then reap
// every run's shell), each run still answers by its own exit code: the
// service sets SIGCHLD back to its default before anything forks.
TEST_F(OwnProcessE2eTest, AParentIgnoringSigchldCostsNoExitStatus) {
  for (Where where : {Where::kTerminal, Where::kDaemon, Where::kUnprivileged,
                      Where::kPidOne}) {
    SCOPED_TRACE(name_of(where));
    ServiceDir s;
    s.dir.write(
        "aliases/a.yaml",
        "three:\n  type: process\n  mode: inline\n"
        "  command: echo ran; exit 3\n" +
            std::string(kStdoutOutput) +
            "  exitCodeMap: {\"0\": 200, \"3\": 422, \"1-255\": 500}\n");
    s.dir.write("auth/users.yaml", user_file("ann", "[three]", "key-ann"));
    Started service(s, where, kCarelessParent);
    ASSERT_TRUE(service.serving()) << service.err();
    for (int i = 0; i < 3; ++i) {
      const HttpResult r = call_alias(s, "three");
      EXPECT_EQ(r.status, 422) << r.body;
    }
    EXPECT_THAT(s.app_log(), Not(HasSubstr("could not be collected")));
  }
}

// A run of the service's own account (an alias without `user`) can read
// its own shell's environment, as any process of that account can, but
// neither the memory nor the environment of the service: the service is
// not dumpable, and its runs are again once they exec.
TEST_F(OwnProcessE2eTest, RunsOfTheServicesAccountCannotReadItsMemory) {
  for (Where where : {Where::kUnprivileged}) {
    SCOPED_TRACE(name_of(where));
    ServiceDir s;
    s.dir.write(
        "aliases/a.yaml",
        "peek:\n  type: process\n  mode: inline\n  command: |-\n"
        "    if (exec 3</proc/$PPID/mem) 2>/dev/null; then echo mem=open;"
        " else echo mem=denied; fi\n"
        "    if (cat /proc/$PPID/environ) >/dev/null 2>&1; then echo env=open;"
        " else echo env=denied; fi\n"
        "    if (cat /proc/$$/environ) >/dev/null 2>&1; then echo own=open;"
        " else echo own=denied; fi\n"
        "    id -u\n" +
            std::string(kStdoutOutput));
    s.dir.write("auth/users.yaml", user_file("ann", "[peek]", "key-ann"));
    Started service(s, where);
    ASSERT_TRUE(service.serving()) << service.err();
    const HttpResult r = call_alias(s, "peek");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "mem=denied\nenv=denied\nown=open\n65534\n");
  }
}

// A PID file whose path passes another account's folder or a link is
// refused at start, whatever lies behind it, and nothing there changes.
TEST_F(OwnProcessE2eTest, PidFilePathThroughAnotherAccountsLinkIsRefused) {
  struct Case {
    const char* label;
    uid_t pub_owner;
    std::string (*reason)(const ServiceDir& s);
  } cases[] = {
      {"folder of another account", kNobody,
       [](const ServiceDir& s) {
         return "'" + s.dir.file("pub") +
                "' is owned by another account than root or the service's "
                "own";
       }},
      {"link on the way", 0,
       [](const ServiceDir& s) {
         return "'" + s.dir.file("pub/run") + "' is a symbolic link";
       }},
  };
  for (const Case& c : cases) {
    for (bool daemon : {false, true}) {
      SCOPED_TRACE(std::string(c.label) + (daemon ? ", --daemon" : ""));
      ServiceDir s;
      s.write_standard_files();
      s.dir.mkdir("secret");
      ASSERT_EQ(::chmod(s.dir.file("secret").c_str(), 0700), 0);
      s.dir.write("secret/k.pid", "keep");
      s.dir.mkdir("pub");
      ASSERT_EQ(::chown(s.dir.file("pub").c_str(), c.pub_owner, c.pub_owner),
                0);
      fs::create_symlink(s.dir.file("secret"), s.dir.file("pub/run"));
      ASSERT_EQ(
          ::lchown(s.dir.file("pub/run").c_str(), c.pub_owner, c.pub_owner), 0);
      s.settings["PidFile"] = s.dir.file("pub/run/k.pid");
      const Finished f =
          run_to_end(s.start(daemon ? std::vector<std::string>{"--daemon"}
                                    : std::vector<std::string>{}));
      EXPECT_EQ(f.status, 1);
      EXPECT_THAT(f.err, HasSubstr("ERROR: cannot write PID file " +
                                   s.dir.file("pub/run/k.pid") + ": " +
                                   c.reason(s) + "\n"));
      EXPECT_EQ(testutil::read_file(s.dir.file("secret/k.pid")), "keep");
    }
  }
}

// A PID file left at mode 0666 is replaced by the service's own 0644 file;
// one put in its place while the service runs is not removed at exit.
TEST_F(OwnProcessE2eTest, PidFileEndsTheServicesAndOnlyThatIsRemoved) {
  for (Where where : {Where::kTerminal, Where::kDaemon, Where::kUnprivileged}) {
    SCOPED_TRACE(name_of(where));
    const uid_t owner = where == Where::kUnprivileged ? kNobody : 0;
    for (bool swap : {false, true}) {
      ServiceDir s;
      s.write_standard_files();
      s.dir.write("korvane.pid", "12x");
      ASSERT_EQ(::chmod(s.pid_file().c_str(), 0666), 0);
      struct stat before {};
      ASSERT_EQ(::stat(s.pid_file().c_str(), &before), 0);
      std::string digits;
      {
        Started service(s, where);
        ASSERT_TRUE(service.serving()) << service.err();
        struct stat st {};
        ASSERT_EQ(::stat(s.pid_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(st.st_uid, owner);
        EXPECT_NE(st.st_ino, before.st_ino);
        digits = testutil::read_file(s.pid_file()).value_or("");
        EXPECT_THAT(digits, Not(::testing::IsEmpty()));
        if (swap) {
          s.dir.write("swap", digits);
          ASSERT_EQ(::rename(s.dir.file("swap").c_str(), s.pid_file().c_str()),
                    0);
        }
      }
      EXPECT_EQ(testutil::read_file(s.pid_file()),
                swap ? std::optional<std::string>(digits) : std::nullopt);
    }
  }
}

// LogDir missing at start-up and made afterwards is checked when
// preservation uses it: under another account's folder, through a link,
// or owned by another account, nothing is written there and the reason
// is logged; made as it should be, the streams land in it.
TEST_F(OwnProcessE2eTest, LogDirMadeAfterStartUpIsCheckedWhenUsed) {
  struct Case {
    const char* label;
    uid_t pub_owner;
    bool link;         // logs: a link to the root-only folder
    uid_t logs_owner;  // else a folder of this account
    std::string (*reason)(const ServiceDir& s);
  } cases[] = {
      {"link in another account's folder", kNobody, true, 0,
       [](const ServiceDir& s) {
         return "'" + s.dir.file("pub") +
                "' is owned by another account than root or the service's "
                "own";
       }},
      {"link on the way", 0, true, 0,
       [](const ServiceDir& s) {
         return "'" + s.dir.file("pub/logs") + "' is a symbolic link";
       }},
      {"folder of another account", 0, false, kNobody,
       [](const ServiceDir& s) {
         return "'" + s.dir.file("pub/logs") +
                "' is owned by another account than root or the service's "
                "own";
       }},
      {"folder of root", 0, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceDir s;
    s.dir.write("aliases/a.yaml",
                process_alias("keep", "echo kept") +
                    "  preserveStreams: [{stream: stdout, flatten: true}]\n");
    s.dir.write("auth/users.yaml", user_file("ann", "[keep]", "key-ann"));
    const std::string log_dir = s.dir.file("pub/logs");
    s.settings["LogDir"] = log_dir;
    Started service(s, Where::kTerminal);
    ASSERT_TRUE(service.serving()) << service.err();
    s.dir.mkdir("secret");
    ASSERT_EQ(::chmod(s.dir.file("secret").c_str(), 0700), 0);
    s.dir.mkdir("pub");
    ASSERT_EQ(::chown(s.dir.file("pub").c_str(), c.pub_owner, c.pub_owner), 0);
    if (c.link) {
      fs::create_symlink(s.dir.file("secret"), log_dir);
      ASSERT_EQ(::lchown(log_dir.c_str(), c.pub_owner, c.pub_owner), 0);
    } else {
      s.dir.mkdir("pub/logs");
      ASSERT_EQ(::chown(log_dir.c_str(), c.logs_owner, c.logs_owner), 0);
    }
    const HttpResult r = call_alias(s, "keep");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "kept\n");
    const std::string where = c.link ? s.dir.file("secret") : log_dir;
    const auto files =
        std::distance(fs::directory_iterator(where), fs::directory_iterator());
    if (c.reason == nullptr) {
      EXPECT_EQ(files, 1);
      EXPECT_THAT(s.app_log(), Not(HasSubstr("preserve failed")));
    } else {
      EXPECT_EQ(files, 0);
      EXPECT_THAT(s.app_log(), HasSubstr("Stream preserve failed: "));
      EXPECT_THAT(s.app_log(), HasSubstr("log directory '" + log_dir +
                                         "' cannot be used: " + c.reason(s)));
    }
  }
}

// A cgroup v2 group of the test's own, below the test's group, removed
// (once empty) when it goes; empty path() where groups cannot be made.
class TestGroup {
 public:
  TestGroup() {
    std::string own, mount;
    std::ifstream cgroup("/proc/self/cgroup");
    for (std::string line; std::getline(cgroup, line);) {
      if (line.rfind("0::", 0) == 0) own = line.substr(3);
    }
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      const size_t dash = line.find(" - cgroup2 ");
      if (dash == std::string::npos) continue;
      std::istringstream f(line.substr(0, dash));
      std::string id, parent, device, root;
      f >> id >> parent >> device >> root >> mount;
      if (root == "/") break;
      mount.clear();
    }
    if (own.empty() || mount.empty()) return;
    std::string path = mount + (own == "/" ? "" : own) + "/korvane-e2e-" +
                       std::to_string(::getpid()) + "-" +
                       fs::path(dir_.path()).filename().string();
    if (::mkdir(path.c_str(), 0755) == 0) path_ = path;
  }
  ~TestGroup() {
    if (path_.empty()) return;
    EXPECT_TRUE(eventually([&] { return ::rmdir(path_.c_str()) == 0; }))
        << path_;
  }
  const std::string& path() const { return path_; }
  // Runs the rest of its words inside the group.
  std::vector<std::string> wrapper() const {
    return {"/bin/sh", "-c",
            "echo $$ > '" + path_ + "/cgroup.procs' && exec \"$@\"", "sh"};
  }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ + "/" + name) << text;
  }

 private:
  TempDir dir_;  // a unique name
  std::string path_;
};

// Two services, each PID 1 of its own namespace (so both have pid 1) in
// one control group, give their runs groups that never collide; a run
// whose group cannot be made (the group's cgroup.max.descendants reached)
// fails and says why, rather than running without one.
TEST_F(OwnProcessE2eTest, TwoServicesAsPid1ShareAGroup) {
  const TestGroup group;
  if (group.path().empty()) GTEST_SKIP() << "no cgroup v2 group to make";
  ServiceDir a, b;
  for (ServiceDir* s : {&a, &b}) {
    s->dir.write("aliases/a.yaml", gated_alias("hold", s->dir.file("started"),
                                               s->dir.file("release")) +
                                       process_alias("echo", "echo hello"));
    s->dir.write("auth/users.yaml",
                 user_file("ann", "[hold, echo]", "key-ann"));
  }
  Started first(a, Where::kPidOne, {}, group.wrapper());
  ASSERT_TRUE(first.serving()) << first.err();
  Started second(b, Where::kPidOne, {}, group.wrapper());
  ASSERT_TRUE(second.serving()) << second.err();
  for (ServiceDir* s : {&a, &b}) {
    if (s->app_log().find("Runs get a control group of their own in " +
                          group.path()) == std::string::npos) {
      GTEST_SKIP() << "runs get no groups here: " << s->app_log();
    }
  }
  // Each service's first run, at the same time.
  std::future<HttpResult> held =
      std::async(std::launch::async, [&a] { return call_alias(a, "hold"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(a.dir.file("started")); }));
  HttpResult r = call_alias(b, "echo");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "hello\n");
  // The group b's run emptied is kept for its next run: a run of b's
  // holds it, so that the next needs a new one.
  std::future<HttpResult> held_b =
      std::async(std::launch::async, [&b] { return call_alias(b, "hold"); });
  ASSERT_TRUE(eventually([&] { return fs::exists(b.dir.file("started")); }));
  // No room for one more group below the shared one: the run fails.
  group.write("cgroup.max.descendants", "1");
  r = call_alias(b, "echo");
  group.write("cgroup.max.descendants", "max");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_THAT(b.app_log(),
              HasSubstr("the run's control group cannot be made: "));
  EXPECT_THAT(b.app_log(), Not(HasSubstr("without a control group")));
  EXPECT_EQ(call_alias(b, "echo").body, "hello\n");
  b.dir.write("release", "");
  EXPECT_EQ(held_b.get().body, "done\n");
  a.dir.write("release", "");
  EXPECT_EQ(held.get().body, "done\n");
  EXPECT_THAT(a.app_log(), Not(HasSubstr("cannot be made")));
}

}  // namespace
}  // namespace korvane::e2e
