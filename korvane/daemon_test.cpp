#include "korvane/daemon.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "korvane/testutil.h"

namespace korvane {
namespace {

using testutil::TempDir;

TEST(PidFileTest, HoldsExactlyTheDigits) {
  TempDir dir;
  std::string path = dir.write("k.pid", "99999999 old content\n");
  mode_t old_mask = ::umask(022);
  EXPECT_EQ(write_pid(path), std::nullopt);
  ::umask(old_mask);
  EXPECT_EQ(testutil::read_file(path), std::to_string(::getpid()));
}

TEST(PidFileTest, NewFileMode) {
  TempDir dir;
  mode_t old_mask = ::umask(0);
  EXPECT_EQ(write_pid(dir.file("k.pid")), std::nullopt);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("k.pid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Whatever mode the file had or the umask gives, the file ends 0644. One
// that was not the service's 0644 file with one name is replaced by a new
// file (another account may hold it open for writing), never written in
// place; the service's own 0644 file is written in place.
TEST(PidFileTest, EndsModeOwnedAndReplacedWhenNotTheServices) {
  struct Case {
    const char* label;
    mode_t mode;  // 0: no file before
    mode_t umask;
    bool second_name;
    bool replaced;
  } cases[] = {
      {"none, umask 077", 0, 077, false, false},
      {"0666", 0666, 022, false, true},
      {"0600", 0600, 022, false, true},
      {"0644 with a second name", 0644, 022, true, true},
      {"0644", 0644, 022, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.file("k.pid");
    struct stat before {};
    if (c.mode != 0) {
      dir.write("k.pid", "12x");
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
      if (c.second_name) {
        ASSERT_EQ(::link(path.c_str(), dir.file("other").c_str()), 0);
      }
      ASSERT_EQ(::stat(path.c_str(), &before), 0);
    }
    const mode_t old_mask = ::umask(c.umask);
    EXPECT_EQ(write_pid(path), std::nullopt);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(testutil::read_file(path), std::to_string(::getpid()));
    if (c.mode != 0) {
      EXPECT_EQ(st.st_ino != before.st_ino, c.replaced);
    }
    if (c.second_name) {
      EXPECT_EQ(testutil::read_file(dir.file("other")), "12x");
    }
    // Nothing of the replacement is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              c.second_name ? 2 : 1);
  }
}

// A file put in the PID file's place after it was written stays at exit,
// even when it holds the same id.
TEST(PidFileTest, RemovesOnlyTheFileItWrote) {
  TempDir dir;
  const std::string path = dir.file("k.pid");
  ASSERT_EQ(write_pid(path), std::nullopt);
  const std::string digits = std::to_string(::getpid());
  dir.write("swap", digits);
  ASSERT_EQ(::rename(dir.file("swap").c_str(), path.c_str()), 0);
  remove_pid(path);
  EXPECT_EQ(testutil::read_file(path), digits);
}

TEST(PidFileTest, Failures) {
  TempDir dir;
  dir.write("target", "keep");
  ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("gone").c_str(), dir.file("dangling").c_str()),
            0);
  ASSERT_EQ(::symlink("/dev/null", dir.file("null-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.file("missing/k.pid"), "No such file or directory"},
      {"", "No such file or directory"},
      {dir.file("folder"), "Is a directory"},
      {dir.file("link"), "is a symbolic link"},
      {dir.file("dangling"), "is a symbolic link"},
      {dir.file("null-link"), "is a symbolic link"},
      // The links are on the way to it, not at it.
      {dir.file("loop/k.pid"), "'" + dir.file("loop") + "' is a symbolic link"},
      {dir.file("link/k.pid"), "'" + dir.file("link") + "' is a symbolic link"},
      // A FIFO without a reader must not hang start-up.
      {dir.file("fifo"), "is not a regular file"},
      {sock_path, "is not a regular file"},
      {"/dev/null", "is not a regular file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_pid(c.path),
              "cannot write PID file " + c.path + ": " + c.reason);
  }
  ::close(sock);
  EXPECT_EQ(testutil::read_file(dir.file("target")), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.file("gone")));
}

// A child that ends at once; reaped or left a zombie.
pid_t ended_child(bool reap) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (reap) ::waitpid(pid, nullptr, 0);
  return pid;
}

// A file naming a live process is left as it is; one naming a process
// that has ended, a zombie, this very process or no number is taken over.
TEST(PidFileTest, TakesOverOnlyAFileWithoutALiveProcess) {
  TempDir dir;
  pid_t zombie = ended_child(false);
  pid_t dead = ended_child(true);
  // The parent and init: alive, the latter one we may not signal when not
  // root.
  for (pid_t live : {::getppid(), pid_t{1}}) {
    std::string text = std::to_string(live) + "\n";
    std::string path = dir.write("live.pid", text);
    EXPECT_EQ(write_pid(path), "already running (pid " + std::to_string(live) +
                                   "): the PID file " + path +
                                   " names a live process");
    EXPECT_EQ(testutil::read_file(path), text);
  }
  for (const std::string& text :
       {std::to_string(dead), std::to_string(zombie),
        std::to_string(::getpid()), std::string(""), std::string("0"),
        std::string("-1"), std::string("12x"), std::string(40, '7')}) {
    SCOPED_TRACE(text);
    std::string path = dir.write("stale.pid", text);
    EXPECT_EQ(write_pid(path), std::nullopt);
    EXPECT_EQ(testutil::read_file(path), std::to_string(::getpid()));
  }
  ::waitpid(zombie, nullptr, 0);
}

// Starts racing for one PID file: exactly one writes it, each other one
// finds that winner alive. Each racer stays alive until all have tried.
TEST(PidFileTest, OneOfManyConcurrentStartsWins) {
  TempDir dir;
  std::string path = dir.file("k.pid");
  int go[2];
  int results[2];
  int release[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  ASSERT_EQ(::pipe(release), 0);
  constexpr int kRacers = 8;
  std::vector<pid_t> racers;
  for (int i = 0; i < kRacers; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      ::close(release[1]);
      char start;
      [[maybe_unused]] ssize_t got = ::read(go[0], &start, 1);  // all at once
      std::optional<std::string> failure = write_pid(path);
      char word = !failure                                                ? 'W'
                  : failure->find("already running") != std::string::npos ? 'L'
                                                                          : '?';
      [[maybe_unused]] ssize_t n = ::write(results[1], &word, 1);
      char done;
      n = ::read(release[0], &done, 1);
      ::_exit(0);
    }
    racers.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  ::close(results[1]);
  ::close(release[0]);
  std::string words;
  char word;
  while (words.size() < kRacers && ::read(results[0], &word, 1) == 1) {
    words += word;
  }
  std::string pid_text = testutil::read_file(path).value_or("");
  ::close(release[1]);
  for (pid_t pid : racers) ::waitpid(pid, nullptr, 0);
  ::close(results[0]);
  EXPECT_EQ(std::count(words.begin(), words.end(), 'W'), 1) << words;
  EXPECT_EQ(std::count(words.begin(), words.end(), 'L'), kRacers - 1) << words;
  EXPECT_NE(
      std::find(racers.begin(), racers.end(), std::atoi(pid_text.c_str())),
      racers.end())
      << pid_text;
}

TEST(PidFileTest, RemovesOnlyItsOwnFile) {
  TempDir dir;
  std::string ours = dir.file("ours.pid");
  ASSERT_EQ(write_pid(ours), std::nullopt);
  std::string other = dir.write("other.pid", "1");
  remove_pid(ours);
  remove_pid(other);
  remove_pid(dir.file("never.pid"));
  EXPECT_FALSE(testutil::read_file(ours).has_value());
  EXPECT_EQ(testutil::read_file(other), "1");
}

TEST(PidFileTest, ExitHookRunsInTheWritingProcessOnly) {
  TempDir dir;
  std::string path = dir.file("k.pid");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The service: writes its file, registers the hook, forks a helper
    // that exits first, then exits itself.
    if (write_pid(path)) ::_exit(3);
    remove_pid_at_exit(path);
    pid_t helper = ::fork();
    if (helper == 0) std::exit(0);
    int raw = 0;
    ::waitpid(helper, &raw, 0);
    bool kept = testutil::read_file(path).has_value();
    std::exit(kept ? 0 : 4);
  }
  int raw = 0;
  ASSERT_EQ(::waitpid(child, &raw, 0), child);
  ASSERT_TRUE(WIFEXITED(raw));
  EXPECT_EQ(WEXITSTATUS(raw), 0);
  EXPECT_FALSE(testutil::read_file(path).has_value());
}

}  // namespace
}  // namespace korvane
