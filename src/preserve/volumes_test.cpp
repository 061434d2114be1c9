#include "preserve/volumes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <cerrno>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "preserve/fsutil.h"
#include "preserve/testutil.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using beneath::UniqueFd;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class VolumesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    vol_ = root_ / "run" / "vol";
    log_ = root_ / "log";
  }
  // The layout example: b.txt, a/x.txt and an empty folder e.
  void make_example_volume() {
    write(vol_ / "b.txt", "bee");
    write(vol_ / "a" / "x.txt", "ex");
    fs::create_directories(vol_ / "e");
  }
  void preserve(const PreserveSpec& volume, std::string_view id = "C") {
    preserve_volumes({volume}, log_.string(), id);
  }
  PreserveSpec folder(std::string mode = "yes",
                      std::optional<std::string> prefix = std::nullopt) {
    return {vol_.string() + "/", true, std::move(mode), std::move(prefix)};
  }

  fs::path vol_;
  fs::path log_;
};

TEST_F(VolumesTest, EntriesAreSortedAndEmptyFoldersGiveNothing) {
  make_example_volume();
  write(vol_ / ".hidden", "h");
  const std::string local = vol_.string() + "/";
  EXPECT_THAT(compute_entries(local, true),
              ElementsAre(VolumeEntry{".hidden", local + ".hidden"},
                          VolumeEntry{"a/x.txt", local + "a/x.txt"},
                          VolumeEntry{"b.txt", local + "b.txt"}));
  EXPECT_THAT(compute_entries((vol_ / "b.txt").string(), false),
              ElementsAre(VolumeEntry{"b.txt", (vol_ / "b.txt").string()}));
  // The wrong kind or nothing at all: no entries.
  EXPECT_TRUE(compute_entries((vol_ / "b.txt").string(), true).empty());
  EXPECT_TRUE(compute_entries(vol_.string(), false).empty());
  EXPECT_TRUE(compute_entries((vol_ / "none").string(), false).empty());
  EXPECT_TRUE(compute_entries((vol_ / "e").string(), true).empty());
}

TEST_F(VolumesTest, LayoutsWithAndWithoutPrefix) {
  struct Case {
    const char* mode;
    std::optional<std::string> prefix;
    std::vector<std::string> tree;
  };
  const Case cases[] = {
      {"yes", std::nullopt, {"C", "C/a", "C/a/x.txt", "C/b.txt"}},
      {"true", "", {"C", "C/a", "C/a/x.txt", "C/b.txt"}},
      {"yes", "in", {"C", "C/in", "C/in/a", "C/in/a/x.txt", "C/in/b.txt"}},
      {"flatten", std::nullopt, {"C_a_x.txt", "C_b.txt"}},
      {"flatten", "", {"C_a_x.txt", "C_b.txt"}},
      {"flatten", "in", {"C_in_a_x.txt", "C_in_b.txt"}},
  };
  make_example_volume();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.prefix.value_or("(none)"));
    fs::remove_all(log_);
    preserve(folder(c.mode, c.prefix));
    EXPECT_EQ(tree(log_), c.tree);
    EXPECT_TRUE(error_lines().empty());
  }
  EXPECT_EQ(read(log_ / "C_in_a_x.txt"), "ex");
}

TEST_F(VolumesTest, SingleFileVolumeUsesItsBaseName) {
  write(root_ / "run" / "auto" / "0a1b", "generated");
  const std::string file = (root_ / "run" / "auto" / "0a1b").string();
  preserve_volumes({{file, false, "yes", "p"}, {file, false, "flatten", {}}},
                   log_.string() + "/", "C");
  EXPECT_EQ(tree(log_),
            (std::vector<std::string>{"C", "C/p", "C/p/0a1b", "C_0a1b"}));
  EXPECT_EQ(read(log_ / "C_0a1b"), "generated");
}

TEST_F(VolumesTest, NothingToCopyLeavesNoTraceAndNoLog) {
  fs::create_directories(vol_ / "empty" / "deeper");
  write(root_ / "run" / "file", "x");
  preserve_volumes({{(vol_ / "empty").string(), true, "yes", {}},
                    {(root_ / "run" / "missing").string(), false, "yes", {}},
                    {(root_ / "run" / "file").string(), true, "yes", {}},
                    {vol_.string(), false, "yes", {}}},
                   log_.string(), "C");
  preserve_volumes({}, log_.string(), "C");
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(VolumesTest, FlatNameClashEndsWithTheLaterEntry) {
  write(vol_ / "a" / "b", "slash");
  write(vol_ / "a_b", "underscore");
  preserve(folder("flatten"));
  EXPECT_EQ(tree(log_), std::vector<std::string>{"C_a_b"});
  EXPECT_EQ(read(log_ / "C_a_b"), "underscore");
}

TEST_F(VolumesTest, LinksAndSpecialFiles) {
  write(vol_ / "data" / "real.txt", "real");
  write(root_ / "secret.txt", "secret");
  fs::create_directories(root_ / "outside-dir");
  write(root_ / "outside-dir" / "s.txt", "secret");
  fs::create_symlink("data/real.txt", vol_ / "file-link");
  fs::create_directory_symlink("data", vol_ / "dir-link");
  fs::create_directory_symlink(root_ / "outside-dir", vol_ / "out-dir-link");
  fs::create_symlink("../../secret.txt", vol_ / "escape");
  fs::create_symlink("missing", vol_ / "dangling");
  ASSERT_EQ(mkfifo((vol_ / "fifo").c_str(), 0600), 0);
  preserve(folder());
  EXPECT_EQ(tree(log_), (std::vector<std::string>{
                            "C", "C/data", "C/data/real.txt", "C/file-link"}));
  EXPECT_EQ(read(log_ / "C" / "file-link"), "real");
  const std::string src = vol_.string() + "/";
  const std::string dst = (log_ / "C").string() + "/";
  EXPECT_THAT(error_lines(),
              ElementsAre("Volume preserve failed: failed to preserve '" + src +
                              "dangling' to '" + dst +
                              "dangling': [Errno 2] No such file or "
                              "directory: '" +
                              src + "dangling'",
                          "Volume preserve failed: failed to preserve '" + src +
                              "escape' to '" + dst +
                              "escape': symbolic link leads out of "
                              "the volume: '" +
                              src + "escape'",
                          "Volume preserve failed: failed to preserve '" + src +
                              "fifo' to '" + dst +
                              "fifo': not a regular file: '" + src + "fifo'",
                          // Never looked at outside, so not known as a folder.
                          "Volume preserve failed: failed to preserve '" + src +
                              "out-dir-link' to '" + dst +
                              "out-dir-link': symbolic link leads out of "
                              "the volume: '" +
                              src + "out-dir-link'"));
}

TEST_F(VolumesTest, SingleFileVolumeFollowsNoLink) {
  write(root_ / "secret.txt", "secret");
  fs::create_directories(vol_);
  fs::create_symlink(root_ / "secret.txt", vol_ / "in.txt");
  preserve({(vol_ / "in.txt").string(), false, "yes", {}});
  EXPECT_FALSE(fs::exists(log_ / "C" / "in.txt"));
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_THAT(error_lines()[0], HasSubstr("Too many levels of symbolic links"));
}

TEST_F(VolumesTest, MetadataWithinALogFilesMode) {
  const fs::path file = vol_ / "tool";
  write(file, "#!/bin/sh\n");
  ASSERT_EQ(chmod(file.c_str(), 06755 | S_ISVTX), 0);
  const timespec times[2] = {{1000000000, 5}, {1200000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  const bool xattrs = setxattr(file.c_str(), "user.origin", "vol", 3, 0) == 0 &&
                      setxattr(file.c_str(), "trusted.secret", "t", 1, 0) == 0;
  preserve(folder());
  const fs::path copy = log_ / "C" / "tool";
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
  if (xattrs) {
    char value[8] = {};
    EXPECT_EQ(getxattr(copy.c_str(), "user.origin", value, sizeof value), 3);
    EXPECT_STREQ(value, "vol");
    EXPECT_LT(getxattr(copy.c_str(), "trusted.secret", value, sizeof value), 0);
  }
}

// Whatever modes a container left, copies are no more open than the logs.
TEST_F(VolumesTest, CopiesArePrivate) {
  const mode_t old_umask = umask(0);
  write(vol_ / "open" / "all.txt", "a");
  write(vol_ / "open" / "mine.txt", "m");
  write(vol_ / "open" / "default.txt", "l");
  ASSERT_EQ(chmod((vol_ / "open").c_str(), 0777), 0);
  ASSERT_EQ(chmod((vol_ / "open" / "all.txt").c_str(), 0777), 0);
  ASSERT_EQ(chmod((vol_ / "open" / "mine.txt").c_str(), 0600), 0);
  ASSERT_EQ(link((vol_ / "open" / "all.txt").c_str(),
                 (vol_ / "open" / "again.txt").c_str()),
            0);
  for (const char* mode : {"yes", "flatten"}) {
    preserve(folder(mode, "p"));
  }
  umask(old_umask);
  auto mode_of = [](const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
  };
  for (const fs::path& dir :
       {log_ / "C", log_ / "C" / "p", log_ / "C/p/open"}) {
    EXPECT_EQ(mode_of(dir), 0750u) << dir;
  }
  const struct {
    const char* path;
    mode_t mode;
  } files[] = {
      {"C/p/open/all.txt", 0640},  {"C/p/open/again.txt", 0640},
      {"C/p/open/mine.txt", 0600}, {"C_p_open_all.txt", 0640},
      {"C_p_open_mine.txt", 0600}, {"C/p/open/default.txt", 0640},
  };
  for (const auto& f : files)
    EXPECT_EQ(mode_of(log_ / f.path), f.mode) << f.path;
  EXPECT_THAT(error_lines(), ::testing::IsEmpty());
}

TEST_F(VolumesTest, StreamCopiesAreNeverReplaced) {
  write(vol_ / "stdout.log", "forged");
  write(vol_ / "other.log", "kept");
  write(log_ / "C" / "stdout.log", "real");
  write(log_ / "C_stdout.log", "real flat");
  const std::vector<std::string> streams = {(log_ / "C/stdout.log").string(),
                                            (log_ / "C_stdout.log").string()};
  preserve_volumes({folder(), folder("flatten")}, log_.string(), "C", streams);
  EXPECT_EQ(read(log_ / "C" / "stdout.log"), "real");
  EXPECT_EQ(read(log_ / "C_stdout.log"), "real flat");
  EXPECT_EQ(read(log_ / "C" / "other.log"), "kept");
  EXPECT_EQ(read(log_ / "C_other.log"), "kept");
  EXPECT_THAT(error_lines(),
              ElementsAre(HasSubstr("a preserved stream of this run has that "
                                    "name; not replaced"),
                          HasSubstr("a preserved stream of this run has that "
                                    "name; not replaced")));
}

TEST_F(VolumesTest, FailureLinesAreBoundedPerRun) {
  const size_t fifos = kMaxLoggedVolumeFailures + 7;
  fs::create_directories(vol_);
  for (size_t i = 0; i < fifos; ++i) {
    ASSERT_EQ(mkfifo((vol_ / ("p" + std::to_string(i))).c_str(), 0600), 0);
  }
  preserve_volumes({folder(), folder("flatten")}, log_.string(), "C");
  const std::vector<std::string> lines = error_lines();
  ASSERT_EQ(lines.size(), kMaxLoggedVolumeFailures + 1);
  EXPECT_THAT(lines.front(), HasSubstr("not a regular file"));
  EXPECT_EQ(lines.back(),
            "Volume preserve failed: " +
                std::to_string(2 * fifos - kMaxLoggedVolumeFailures) +
                " more failures not logged");
  sink_.clear();
  preserve(folder());  // the next run has a bound of its own
  EXPECT_EQ(error_lines().size(), kMaxLoggedVolumeFailures + 1);
}

TEST_F(VolumesTest, NamesThatLeaveTheLogFolderAreRefused) {
  write(vol_ / "f.txt", "x");
  const std::string local = vol_.string() + "/";
  preserve(folder("yes", ".."));
  preserve(folder("flatten", "a/b"));
  preserve(folder(), "../C");
  EXPECT_FALSE(fs::exists(root_ / "f.txt"));
  EXPECT_FALSE(fs::exists(log_));
  EXPECT_THAT(error_lines(),
              ElementsAre("Volume preserve failed for '" + local +
                              "': prefix is not a single file name: '..'",
                          "Volume preserve failed: failed to preserve '" +
                              local + "f.txt' to '" + (log_ / "").string() +
                              "C_a/b_f.txt': file name is not a single file "
                              "name: 'C_a/b_f.txt'",
                          "Volume preserve failed for '" + local +
                              "': correlation id is not a single file name: "
                              "'../C'"));
}

TEST_F(VolumesTest, UnwritableLogFolderLogsEachFileAndGoesOn) {
  make_example_volume();
  write(log_, "a file where the log folder must be");
  write(root_ / "other" / "o.txt", "o");
  preserve_volumes({folder(), {(root_ / "other").string(), true, "yes", {}}},
                   log_.string(), "C");
  const std::string why = "': log directory '" + log_.string() +
                          "' cannot be used: '" + log_.string() +
                          "': Not a directory";
  EXPECT_THAT(error_lines(),
              ElementsAre(HasSubstr("a/x.txt" + why), HasSubstr("b.txt" + why),
                          HasSubstr("o.txt" + why)));
  EXPECT_THAT(error_lines()[0],
              HasSubstr("Volume preserve failed: failed to preserve '"));
}

TEST_F(VolumesTest, DefaultsAndRepeatedRuns) {
  write(vol_ / "keep.txt", "first");
  write(vol_ / "same.txt", "first");
  preserve(folder(), "");
  fs::remove(vol_ / "keep.txt");
  write(vol_ / "same.txt", "second");
  preserve(folder(), "");
  EXPECT_EQ(read(log_ / "unknown" / "keep.txt"), "first");
  EXPECT_EQ(read(log_ / "unknown" / "same.txt"), "second");
}

TEST_F(VolumesTest, ExistingFolderAtDestinationTakesTheCopyInside) {
  write(vol_ / "x", "file");
  fs::create_directories(log_ / "C" / "x");
  preserve(folder());
  EXPECT_EQ(read(log_ / "C" / "x" / "x"), "file");
}

// A container that swaps a folder on a volume's path for a link to a
// host folder gets nothing of the host copied.
TEST_F(VolumesTest, LinkOnTheVolumePathIsNotFollowed) {
  const fs::path run = root_ / "run";
  write(root_ / "host" / "hostsecret" / "secret.txt", "secret");
  write(root_ / "host" / "hostname", "host");
  fs::create_directories(run / "a");
  fs::create_directories(run / "out");
  fs::create_directory_symlink(root_ / "host", run / "a" / "b");
  fs::create_directory_symlink(root_ / "host", run / "out" / "sub");
  preserve_volumes(
      {{(run / "a/b/hostsecret/").string(), true, "yes", {}, run.string()},
       {(run / "out/sub/hostname").string(), false, "yes", {}, run.string()}},
      log_.string(), "C");
  EXPECT_TRUE(tree(log_).empty());
  ASSERT_EQ(error_lines().size(), 2u);
  for (const std::string& line : error_lines()) {
    EXPECT_THAT(line, HasSubstr("symbolic link on the volume's path"));
  }
}

// Devices are never opened, not even to look at them.
TEST_F(VolumesTest, DeviceNodeIsNeverOpened) {
  fs::create_directories(vol_);
  if (mknod((vol_ / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "mknod needs CAP_MKNOD: " << strerror(errno);
  }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, vol_.c_str(), IN_OPEN), 0);
  preserve(folder());
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(watch, buf, sizeof buf);
  for (ssize_t pos = 0; pos < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + pos);
    EXPECT_FALSE(ev->len > 0 && std::string(ev->name) == "zero");
    pos += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  ::close(watch);
  EXPECT_FALSE(fs::exists(log_ / "C" / "zero"));
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_THAT(error_lines()[0], HasSubstr("not a regular file"));
}

TEST_F(VolumesTest, SparseFileKeepsItsHoles) {
  fs::create_directories(vol_);
  const fs::path file = vol_ / "sparse";
  {
    UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    ASSERT_EQ(pwrite(fd.get(), "head", 4, 0), 4);
    ASSERT_EQ(pwrite(fd.get(), "tail", 4, (off_t{1} << 30) - 4), 4);
  }
  preserve(folder());
  const fs::path copy = log_ / "C" / "sparse";
  struct stat st;
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{1} << 30);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  UniqueFd fd(open(copy.c_str(), O_RDONLY));
  char head[4], tail[4];
  ASSERT_EQ(pread(fd.get(), head, 4, 0), 4);
  ASSERT_EQ(pread(fd.get(), tail, 4, (off_t{1} << 30) - 4), 4);
  EXPECT_EQ(std::string(head, 4), "head");
  EXPECT_EQ(std::string(tail, 4), "tail");
}

// Below the depth bound everything is copied; what lies deeper is one
// logged line, never a silent cut.
TEST_F(VolumesTest, DeepFolderIsCopiedToTheBoundAndTheRestReported) {
  fs::create_directories(vol_);
  const size_t levels = beneath::kMaxTreeDepth + 3;
  {
    UniqueFd cur(open(vol_.c_str(), O_RDONLY | O_DIRECTORY));
    for (size_t i = 0; i < levels; ++i) {
      UniqueFd(openat(cur.get(), "f", O_WRONLY | O_CREAT, 0600));
      ASSERT_EQ(mkdirat(cur.get(), "d", 0700), 0);
      cur.reset(openat(cur.get(), "d", O_RDONLY | O_DIRECTORY));
    }
  }
  preserve(folder());
  std::string deepest = "C";
  for (size_t i = 0; i < beneath::kMaxTreeDepth; ++i) deepest += "/d";
  EXPECT_TRUE(fs::exists(log_ / (deepest + "/f")));
  EXPECT_FALSE(fs::exists(log_ / (deepest + "/d")));
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_THAT(error_lines()[0], HasSubstr("deeper than 1024 levels"));
}

TEST_F(VolumesTest, FlatNamesAreCheckedAsMade) {
  write(vol_ / "f.txt", "x");
  preserve(folder("flatten", ".."));
  EXPECT_EQ(read(log_ / "C_.._f.txt"), "x");
  EXPECT_TRUE(error_lines().empty());
}

// A name the flat layout cannot make fails that file alone.
TEST_F(VolumesTest, FlatNameThatCannotBeMadeFailsOnlyItsFile) {
  write(vol_ / "a\\b", "backslash");
  write(vol_ / "c", "after");
  write(vol_ / "0", "before");
  preserve(folder("flatten"));
  EXPECT_EQ(tree(log_), (std::vector<std::string>{"C_0", "C_c"}));
  ASSERT_EQ(error_lines().size(), 1u);
  EXPECT_THAT(error_lines()[0],
              HasSubstr("file name is not a single file name: 'C_a\\\\b'"));
  preserve(folder());  // the directory layout keeps the name as it is
  EXPECT_EQ(read(log_ / "C" / "a\\b"), "backslash");
}

// Files at the end of a chain of long names are copied by descriptor, and
// each failure line stays within a few path lengths.
TEST_F(VolumesTest, LongChainsGiveShortLinesAndDeepCopies) {
  fs::create_directories(vol_);
  const std::string level(255, 'n');
  {
    UniqueFd cur(open(vol_.c_str(), O_RDONLY | O_DIRECTORY));
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(mkdirat(cur.get(), level.c_str(), 0700), 0);
      cur.reset(openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY));
    }
    for (int i = 0; i < 20; ++i) {
      const std::string name = "p" + std::to_string(i);
      ASSERT_EQ(mkfifoat(cur.get(), name.c_str(), 0600), 0);
    }
    UniqueFd(openat(cur.get(), "z", O_WRONLY | O_CREAT, 0600));
  }
  preserve(folder());
  ASSERT_EQ(error_lines().size(), 20u);
  for (const std::string& line : error_lines()) {
    EXPECT_THAT(line, HasSubstr("not a regular file"));
    EXPECT_LT(line.size(), 4 * preserve_fs::kShortPathLimit);
  }
  UniqueFd cur(open((log_ / "C").c_str(), O_RDONLY | O_DIRECTORY));
  for (int i = 0; i < 300 && cur.valid(); ++i) {
    cur.reset(openat(cur.get(), level.c_str(), O_RDONLY | O_DIRECTORY));
  }
  struct stat st;
  EXPECT_EQ(fstatat(cur.get(), "z", &st, 0), 0) << "deepest file not copied";
}

// Property: over random volumes of files, folders, links inside and out,
// FIFOs and deep chains, preservation copies exactly the regular files
// reachable inside the volume and never opens, reads or copies anything
// outside it (checked through the kernel's record of opens).
TEST_F(VolumesTest, RandomVolumesNeverReachOutside) {
  const fs::path outside = root_ / "outside";
  write(outside / "secret", "SECRET");
  ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
  const std::string targets[] = {(outside / "secret").string(),
                                 (outside / "fifo").string(),
                                 outside.string(),
                                 "../../../outside/secret",
                                 "f0",
                                 "/"};
  for (unsigned seed = 1; seed <= 15; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    fs::remove_all(vol_);
    fs::remove_all(log_);
    fs::create_directories(vol_);
    std::vector<fs::path> folders{vol_};
    std::set<std::string> expected;  // regular files, relative
    for (int i = 0; i < 40; ++i) {
      const fs::path dir = folders[rng() % folders.size()];
      const std::string name = "f" + std::to_string(i);
      const fs::path path = dir / name;
      const std::string rel = fs::relative(path, vol_).string();
      switch (rng() % 5) {
        case 0:
          write(path, rel);
          expected.insert(rel);
          break;
        case 1:
          fs::create_directory(path);
          folders.push_back(path);
          break;
        case 2:
          fs::create_symlink(targets[rng() % std::size(targets)], path);
          break;
        case 3:
          ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
          break;
        default: {
          fs::path chain = path;
          for (int j = 0; j < 30; ++j) chain /= "c";
          write(chain / "leaf", "leaf");
          expected.insert(fs::relative(chain / "leaf", vol_).string());
        }
      }
    }
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, outside.c_str(), IN_OPEN | IN_ACCESS),
              0);
    preserve(folder());
    alignas(inotify_event) char buf[4096];
    EXPECT_LT(::read(watch, buf, sizeof buf), 0) << "something outside opened";
    ::close(watch);
    std::set<std::string> copied;
    for (const auto& e : fs::recursive_directory_iterator(log_ / "C")) {
      ASSERT_FALSE(e.is_symlink()) << e.path();
      if (!e.is_regular_file()) continue;
      const std::string text = read(e.path());
      EXPECT_NE(text, "SECRET") << e.path();
      const std::string rel = fs::relative(e.path(), log_ / "C").string();
      if (text == rel || text == "leaf") copied.insert(rel);
    }
    for (const std::string& rel : expected) {
      EXPECT_TRUE(copied.count(rel)) << rel;
    }
    EXPECT_EQ(read(outside / "secret"), "SECRET");
  }
}

}  // namespace
}  // namespace korvane
