#include "core/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>

#include "gtest/gtest.h"
#include "testing/syscall_hook.h"

namespace korvane::beneath {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  // In memory where it can be: deep trees are slow to remove on a disk.
  TempDir() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec)
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = base / "beneath-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A result as one number, so that tables of cases stay short: the
// descriptor (now the caller's to close) or the negated error number.
int fd_or_errno(FsResult<UniqueFd> result) {
  return result.ok() ? std::move(result).value().release()
                     : -result.error().code;
}

// 0 with the status in `*st`, or the negated error number.
int stat_or_errno(const FsResult<struct stat>& result, struct stat* st) {
  if (!result.ok()) return -result.error().code;
  *st = result.value();
  return 0;
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

// Both ways of resolving: openat2 and the component walk.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { allow_openat2_for_testing(GetParam()); }
  void TearDown() override { allow_openat2_for_testing(true); }
};

INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Bool());

TEST_P(BeneathTest, OpenDirRefusesEveryLinkAndClimb) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root + "/a/b");
  fs::create_directories(t.path() + "/outside");
  fs::create_directory_symlink(t.path() + "/outside", root + "/a/out");
  fs::create_directory_symlink("b", root + "/a/inner");
  UniqueFd r(fd_or_errno(open_root(root)));
  ASSERT_TRUE(r.valid());
  struct Case {
    const char* rel;
    int err;  // 0: opens
  } cases[] = {{"a/b", 0},         {"a//./b/", 0},      {"", 0},
               {"a/out", -ELOOP},  {"a/out/x", -ELOOP}, {"a/inner", -ELOOP},
               {"a/../a", -EXDEV}, {"missing", -ENOENT}};
  for (const Case& c : cases) {
    const int fd = fd_or_errno(open_dir(r.get(), c.rel));
    if (c.err == 0) {
      EXPECT_GE(fd, 0) << c.rel;
      if (fd >= 0) ::close(fd);
    } else {
      EXPECT_EQ(fd, c.err) << c.rel;
    }
  }
  fs::create_directory_symlink(root, t.path() + "/rootlink");
  EXPECT_EQ(fd_or_errno(open_root(t.path() + "/rootlink/")), -ENOTDIR);
}

TEST_P(BeneathTest, RegularFilesOnlyAndLinksKeptBeneath) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root + "/d");
  write(root + "/d/f", "data");
  write(t.path() + "/secret", "secret");
  ASSERT_EQ(mkfifo((root + "/d/fifo").c_str(), 0600), 0);
  fs::create_symlink("f", root + "/d/to_f");
  fs::create_symlink(t.path() + "/secret", root + "/d/to_secret");
  fs::create_symlink("../../secret", root + "/d/up_secret");
  UniqueFd r(fd_or_errno(open_root(root)));
  struct stat st;
  UniqueFd f(fd_or_errno(open_regular_beneath(r.get(), "d/f", &st)));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(read_all(f.get()), "data");
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "d/fifo", &st)),
            -kNotRegular);
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "d", &st)), -kNotRegular);
  EXPECT_LT(fd_or_errno(open_regular_beneath(r.get(), "d/to_secret", &st)), 0);
  EXPECT_LT(fd_or_errno(open_regular_beneath(r.get(), "d/up_secret", &st)), 0);
  // A link to a folder on the way, and an absolute link that points inside
  // (refused: it would leave the root to get there).
  fs::create_directory_symlink("d", root + "/to_d");
  fs::create_symlink(root + "/d/f", root + "/d/abs_f");
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "d/abs_f", &st)),
            GetParam() ? -EXDEV : -ELOOP);
  for (const char* rel : {"d/to_f", "to_d/f"}) {
    const int fd = fd_or_errno(open_regular_beneath(r.get(), rel, &st));
    if (GetParam()) {
      ASSERT_GE(fd, 0) << rel;
      EXPECT_EQ(read_all(fd), "data");
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -ELOOP) << rel;  // without openat2 no link is followed
    }
  }
  UniqueFd d(fd_or_errno(open_dir(r.get(), "d")));
  EXPECT_EQ(fd_or_errno(open_regular_at(d.get(), "to_f", &st)), -ELOOP);
  EXPECT_EQ(fd_or_errno(open_regular_at(d.get(), "fifo", &st)), -kNotRegular);
}

// A path that ends in "/" or "/." names a folder, never a file of the
// same name inside it.
TEST_P(BeneathTest, TrailingSlashOrDotNamesTheFolderItself) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root + "/a/b");
  write(root + "/a/a", "inner");
  write(root + "/a/b/b", "inner");
  UniqueFd r(fd_or_errno(open_root(root)));
  struct stat st;
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "a/.", &st)),
            -kNotRegular);
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "a/b/", &st)),
            -kNotRegular);
  EXPECT_EQ(fd_or_errno(open_regular_beneath(r.get(), "a/a/", &st)), -ENOTDIR);
  UniqueFd f(fd_or_errno(open_regular_beneath(r.get(), "a/./a", &st)));
  ASSERT_TRUE(f.valid());
  EXPECT_EQ(read_all(f.get()), "inner");
  std::string name;
  UniqueFd parent(fd_or_errno(open_parent(r.get(), "a/b/", &name)));
  EXPECT_TRUE(parent.valid());
  EXPECT_EQ(name, ".");
  EXPECT_EQ(fd_or_errno(open_parent(r.get(), "a/../a", &name)), -EXDEV);
  parent.reset(
      fd_or_errno(open_parent(r.get(), "n/m/f", &name, /*make=*/true)));
  EXPECT_TRUE(parent.valid());
  EXPECT_EQ(name, "f");
  EXPECT_TRUE(fs::is_directory(root + "/n/m"));
  EXPECT_FALSE(fs::exists(root + "/n/m/f"));
}

TEST_P(BeneathTest, MakeDirsAndCreateFileStayBeneath) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root);
  fs::create_directories(t.path() + "/outside");
  fs::create_directory_symlink(t.path() + "/outside", root + "/link");
  UniqueFd r(fd_or_errno(open_root(root)));
  UniqueFd made(fd_or_errno(make_dirs(r.get(), "x/y/z")));
  ASSERT_TRUE(made.valid());
  EXPECT_TRUE(fs::is_directory(root + "/x/y/z"));
  EXPECT_EQ(fd_or_errno(make_dirs(r.get(), "link/sub")), -ELOOP);
  EXPECT_EQ(fd_or_errno(make_dirs(r.get(), "../escape")), -EXDEV);
  EXPECT_FALSE(fs::exists(t.path() + "/outside/sub"));
  UniqueFd file(fd_or_errno(create_file_at(made.get(), "f", 0600)));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(::write(file.get(), "12345", 5), 5);
  file.reset(fd_or_errno(create_file_at(made.get(), "f", 0600)));  // truncates
  ASSERT_TRUE(file.valid());
  EXPECT_EQ(fs::file_size(root + "/x/y/z/f"), 0u);
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(fd_or_errno(create_file_at(r.get(), "fifo", 0600)), -kNotRegular);
  EXPECT_EQ(fd_or_errno(create_file_at(r.get(), "link", 0600)), -kNotRegular);
}

// A written path is walked as the kernel walks it: every name on the way
// is made, ".." goes back up, and nothing climbs above the root or passes
// a link.
TEST(MakeDirsAsWrittenTest, WalksThePathAsWritten) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root);
  fs::create_directories(t.path() + "/outside");
  fs::create_directory_symlink(t.path() + "/outside", root + "/link");
  UniqueFd r(fd_or_errno(open_root(root)));
  struct Case {
    const char* rel;
    const char* reached;  // below root; nullptr: fails
  };
  for (const Case& c :
       {Case{"a/x/../b", "a/b"}, Case{"out/.", "out"}, Case{"out/y/..", "out"},
        Case{"", ""}, Case{".//c/./", "c"}, Case{"a/..", ""},
        Case{"..", nullptr}, Case{"a/../..", nullptr},
        Case{"link/sub", nullptr}, Case{"link/..", nullptr}}) {
    UniqueFd fd(fd_or_errno(make_dirs_as_written(r.get(), c.rel)));
    if (c.reached == nullptr) {
      EXPECT_LT(fd.get(), 0) << c.rel;
      continue;
    }
    ASSERT_TRUE(fd.valid()) << c.rel << ": " << error_text(-fd.get());
    struct stat got, want;
    ASSERT_EQ(::fstat(fd.get(), &got), 0);
    ASSERT_EQ(::stat((root + "/" + c.reached).c_str(), &want), 0) << c.rel;
    EXPECT_EQ(got.st_ino, want.st_ino) << c.rel;
  }
  EXPECT_TRUE(fs::is_directory(root + "/a/x"));
  EXPECT_TRUE(fs::is_directory(root + "/out/y"));
  EXPECT_TRUE(fs::is_empty(t.path() + "/outside"));
  EXPECT_FALSE(fs::exists(t.path() + "/sub"));
}

// What a link leads to is looked at only beneath the root.
TEST_P(BeneathTest, StatBeneathStaysBeneath) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root + "/dir");
  fs::create_directories(t.path() + "/outside");
  fs::create_directory_symlink("dir", root + "/in");
  fs::create_directory_symlink(t.path() + "/outside", root + "/out");
  fs::create_symlink("../outside", root + "/up");
  fs::create_symlink("missing", root + "/dangling");
  UniqueFd r(fd_or_errno(open_root(root)));
  struct stat st;
  EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), "dir"), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  if (GetParam()) {
    EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), "in"), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), "out"), &st), -EXDEV);
    EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), "up"), &st), -EXDEV);
    EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), "dangling"), &st), -ENOENT);
  } else {
    for (const char* link : {"in", "out", "up", "dangling"}) {
      EXPECT_EQ(stat_or_errno(stat_beneath(r.get(), link), &st), -ELOOP)
          << link;
    }
  }
}

// Hides /proc in a mount namespace of its own; false where that is not
// allowed. Mounts stay private so that nothing reaches the test's own.
bool hide_proc() {
  if (::unshare(CLONE_NEWNS) != 0 &&
      ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/proc", "tmpfs", 0, nullptr) == 0;
}

// Without /proc a file is never opened by name: what the name leads to
// may have been swapped since its type was checked.
TEST(BeneathNoProcTest, FilesAreNotOpenedByNameWithoutProc) {
  TempDir t;
  write(t.path() + "/f", "data");
  UniqueFd dir(fd_or_errno(open_root(t.path())));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!hide_proc()) ::_exit(77);
    struct stat st;
    int failed = 0;
    if (fd_or_errno(open_regular_at(dir.get(), "f", &st)) != -EOPNOTSUPP)
      failed |= 1;
    if (fd_or_errno(open_regular_beneath(dir.get(), "f", &st)) != -EOPNOTSUPP)
      failed |= 2;
    if (fd_or_errno(create_file_at(dir.get(), "f", 0600)) != -EOPNOTSUPP)
      failed |= 4;
    UniqueFd made(fd_or_errno(create_file_at(dir.get(), "new", 0600)));
    if (!made.valid()) failed |= 8;  // a new file needs no reopening
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit 1: open_regular_at, 2: "
                                       "open_regular_beneath, 4: "
                                       "create_file_at, 8: a new file";
  std::ifstream in(t.path() + "/f");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data");
}

// Runs `body` on a thread with a 1 MiB stack.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto* call = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* f = static_cast<std::function<void()>*>(arg);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Makes `levels` nested folders "d" below `dir` with a file at each level.
void make_deep(const std::string& dir, int levels) {
  UniqueFd cur(::open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < levels; ++i) {
    UniqueFd f(::openat(cur.get(), "f", O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(::mkdirat(cur.get(), "d", 0700), 0);
    cur.reset(::openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(cur.valid());
  }
}

TEST(BeneathDeepTest, HundredThousandLevelsRemovedOnASmallStack) {
  TempDir t;
  const std::string root = t.path() + "/root";
  fs::create_directories(root);
  make_deep(root, 100000);
  UniqueFd r(fd_or_errno(open_root(root)));
  bool ok = false;
  on_small_stack([&] { ok = remove_contents(r.get()); });
  EXPECT_TRUE(ok);
  EXPECT_TRUE(fs::is_empty(root));
}

class CountingVisitor : public Visitor {
 public:
  void visit(int, const std::string& rel, std::vector<Listed>& entries,
             std::vector<std::string>& enter) override {
    if (rel.size() > deepest.size()) deepest = rel;
    for (Listed& e : entries) {
      if (e.type == DT_DIR) enter.push_back(e.name);
    }
  }
  void too_deep(const std::string& rel) override { too_deep_at = rel; }
  std::string deepest;  // the deepest folder listed
  std::string too_deep_at;
};

TEST(BeneathDeepTest, BoundStopsAtTheDocumentedDepth) {
  TempDir t;
  make_deep(t.path(), 5);
  UniqueFd r(fd_or_errno(open_root(t.path())));
  CountingVisitor v;
  EXPECT_EQ(walk(r.get(), v, 3), WalkEnd::kDone);
  EXPECT_EQ(v.deepest, "d/d/d");  // folders at the bound are still listed
  EXPECT_EQ(v.too_deep_at, "d/d/d/d");
}

// Moves root/w/a/b to root/x/b (outside the walked folder root/w) while
// the walk is in a/b.
class MovingVisitor : public Visitor {
 public:
  explicit MovingVisitor(std::string root) : root_(std::move(root)) {}
  void visit(int, const std::string& rel, std::vector<Listed>& entries,
             std::vector<std::string>& enter) override {
    visited.push_back(rel);
    if (rel == "a/b") {
      EXPECT_EQ(::rename((root_ + "/w/a/b").c_str(), (root_ + "/x/b").c_str()),
                0);
    }
    for (Listed& e : entries) {
      if (e.type == DT_DIR) enter.push_back(e.name);
    }
  }
  std::vector<std::string> visited;

 private:
  std::string root_;
};

TEST(BeneathMoveTest, AFolderMovedAwayStopsTheWalk) {
  TempDir t;
  fs::create_directories(t.path() + "/w/a/b/c");
  fs::create_directories(t.path() + "/x");
  UniqueFd r(fd_or_errno(open_root(t.path() + "/w")));
  MovingVisitor v(t.path());
  EXPECT_EQ(walk(r.get(), v, kMaxTreeDepth), WalkEnd::kMoved);
  // c is still entered through the moved b, but nothing after b is left.
  EXPECT_EQ(v.visited, (std::vector<std::string>{"", "a", "a/b", "a/b/c"}));
}

// The same move while the removal is in a/b (held at its first unlink, the
// one of a/b/f): the removal stops and leaves what lies outside alone.
TEST(BeneathMoveTest, AFolderMovedAwayStopsTheRemoval) {
  TempDir t;
  fs::create_directories(t.path() + "/w/a/b");
  fs::create_directories(t.path() + "/x");
  write(t.path() + "/w/a/b/f", "f");
  write(t.path() + "/x/keep", "keep");
  bool held = false;
  const int removed = korvane::testing::run_with_syscall_hook(
      {SYS_unlinkat},
      [&] {
        UniqueFd r(fd_or_errno(open_root(t.path() + "/w")));
        return remove_contents(r.get()) ? 1 : 0;
      },
      [&] {
        EXPECT_EQ(::rename((t.path() + "/w/a/b").c_str(),
                           (t.path() + "/x/b").c_str()),
                  0);
      },
      &held);
  if (removed == -1) GTEST_SKIP() << "no seccomp user notifications here";
  EXPECT_TRUE(held);
  EXPECT_EQ(removed, 0);  // remove_contents answered false
  EXPECT_TRUE(fs::is_directory(t.path() + "/x/b"));
  EXPECT_TRUE(fs::exists(t.path() + "/x/keep"));
  EXPECT_TRUE(fs::is_directory(t.path() + "/w/a"));
}

// Property: over random trees of files, folders, links pointing inside
// and outside, FIFOs and deep chains, a walk that reads every regular file
// and then a removal never open, read or remove anything outside the root,
// and never open a FIFO or a link inside it. Checked through the kernel's
// own record of opens (inotify) and the outside files' state.
class RandomTree {
 public:
  RandomTree(const std::string& base, unsigned seed) : rng_(seed) {
    root = base + "/root";
    outside = base + "/outside";
    fs::create_directories(root);
    fs::create_directories(outside + "/sub");
    write(outside + "/sentinel", "keep");
    write(outside + "/sub/sentinel", "keep");
    mkfifo((outside + "/fifo").c_str(), 0600);
    folders_.push_back(root);
    for (int i = 0; i < 60; ++i) add_one();
  }

  std::string root, outside;
  std::set<std::string> special;  // FIFOs and links inside the root
  std::vector<std::string> folders() const { return folders_; }

 private:
  void add_one() {
    const std::string& dir = folders_[rng_() % folders_.size()];
    const std::string path = dir + "/n" + std::to_string(counter_++);
    const std::string targets[] = {outside,
                                   outside + "/sentinel",
                                   outside + "/fifo",
                                   "..",
                                   "../..",
                                   root,
                                   "n0",
                                   "/"};
    switch (rng_() % 6) {
      case 0:
        write(path, "file");
        break;
      case 1:
        fs::create_directory(path);
        folders_.push_back(path);
        break;
      case 2:
        fs::create_symlink(targets[rng_() % std::size(targets)], path);
        special.insert(path);
        break;
      case 3:
        mkfifo(path.c_str(), 0600);
        special.insert(path);
        break;
      case 4: {  // a chain of folders
        std::string chain = path;
        for (int i = 0; i < 40; ++i) chain += "/c";
        fs::create_directories(chain);
        write(chain + "/leaf", "deep");
        break;
      }
      default:
        fs::create_symlink(outside + "/sub", path);
        special.insert(path);
        break;
    }
  }

  std::mt19937 rng_;
  std::vector<std::string> folders_;
  int counter_ = 0;
};

class ReadingVisitor : public Visitor {
 public:
  void visit(int dir_fd, const std::string& rel, std::vector<Listed>& entries,
             std::vector<std::string>& enter) override {
    for (Listed& e : entries) {
      if (e.type == DT_DIR) {
        enter.push_back(e.name);
        continue;
      }
      struct stat st;
      UniqueFd fd(fd_or_errno(open_regular_at(dir_fd, e.name.c_str(), &st)));
      if (fd.valid()) read_all(fd.get());
      if (fd.valid()) files.insert(rel.empty() ? e.name : rel + "/" + e.name);
    }
  }
  std::set<std::string> files;
};

// Opens (not O_PATH) of anything in the watched folders, by name.
std::multiset<std::string> drain_opens(int inotify_fd,
                                       const std::map<int, std::string>& wd) {
  std::multiset<std::string> opened;
  alignas(inotify_event) char buf[65536];
  for (ssize_t n; (n = ::read(inotify_fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      if (ev->len > 0) opened.insert(wd.at(ev->wd) + "/" + ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return opened;
}

TEST_P(BeneathTest, RandomTreesNeverReachOutside) {
  for (unsigned seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TempDir t;
    RandomTree tree(t.path(), seed);
    UniqueFd in(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    std::map<int, std::string> wd;
    const uint32_t mask = IN_OPEN | IN_ACCESS | IN_DELETE | IN_MODIFY;
    for (const std::string& dir : {tree.outside, tree.outside + "/sub"}) {
      wd[inotify_add_watch(in.get(), dir.c_str(), mask)] = dir;
    }
    for (const std::string& dir : tree.folders()) {
      wd[inotify_add_watch(in.get(), dir.c_str(), IN_OPEN)] = dir;
    }
    UniqueFd r(fd_or_errno(open_root(tree.root)));
    ReadingVisitor reader;
    EXPECT_EQ(walk(r.get(), reader, 1000), WalkEnd::kDone);
    for (const std::string& rel : reader.files) {
      struct stat st;
      UniqueFd fd(fd_or_errno(open_regular_beneath(r.get(), rel, &st)));
      EXPECT_TRUE(fd.valid()) << rel;
    }
    for (const std::string& path : drain_opens(in.get(), wd)) {
      EXPECT_FALSE(path.starts_with(tree.outside)) << path;
      EXPECT_FALSE(tree.special.count(path)) << path;
    }
    EXPECT_TRUE(remove_contents(r.get()));
    EXPECT_TRUE(fs::is_empty(tree.root));
    for (const std::string& path : drain_opens(in.get(), wd)) {
      EXPECT_FALSE(path.starts_with(tree.outside)) << path;
    }
    for (const char* name : {"/sentinel", "/sub/sentinel"}) {
      std::ifstream f(tree.outside + name);
      std::string text((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(text, "keep") << name;
    }
    EXPECT_TRUE(fs::is_fifo(tree.outside + "/fifo"));
  }
}

}  // namespace
}  // namespace korvane::beneath
