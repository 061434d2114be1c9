/*
 * Exercises the trusted folder and file openers on real folders built under a temporary directory.
 * It covers owner and mode rules for every component, links, FIFOs, folders made despite the
 * umask, and the hold that reuses an open chain until something changes. Most tests give folders
 * away with chown and skip unless run as root. Refusals are compared with the exact reason: the
 * quoted full path of the refused component, then why.
 */
#include "core/trusted_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// An account id other than root, used as the foreign owner of folders and files.
constexpr uid_t kOther = 65534;

// One layout and what open_trusted_dir must answer for it. An error of 0 means a valid descriptor;
// otherwise the reason names component.
struct Case {
  const char* name;
  std::function<void(const std::string& base)> make;  // as root
  const char* path;                                   // below base
  int error;                                          // 0: trusted
  const char* component;  // below base: the one refused
  const char* why;
};

// Sets the mode with chmod after making the folder, so the umask plays no part, and gives it to
// owner as user and group.
void dir(const std::string& path, mode_t mode, uid_t owner = 0) {
  fs::create_directories(path);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
}

// A leading space, as these suffixes follow the quoted path in a reason.
constexpr char kOwner[] =
    " is owned by another account than root or the service's own";
constexpr char kWritable[] = " is writable by group or others";

TEST(TrustedDirTest, OwnersAndModesOfEveryComponent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  const Case cases[] = {
      {"plain", [](auto b) { dir(b + "/a/shared", 0755); }, "a/shared", 0, "",
       ""},
      {"sticky on the way",
       [](auto b) {
         // A sticky world-writable folder passes on the way because the folder below is root's. A
         // squatted one below it is refused at itself.
         dir(b + "/t", 01777);
         dir(b + "/t/shared", 0700);
       },
       "t/shared", 0, "", ""},
      {"squatted below sticky",
       [](auto b) {
         dir(b + "/t", 01777);
         dir(b + "/t/shared", 0700, kOther);
       },
       "t/shared", EPERM, "/t/shared", kOwner},
      {"sticky itself", [](auto b) { dir(b + "/t", 01777); }, "t", EPERM, "/t",
       kWritable},
      {"writable on the way",
       [](auto b) {
         // Without the sticky bit, a writable folder on the way is refused at itself, so the
         // reason names /w, not the path asked for.
         dir(b + "/w", 0777);
         dir(b + "/w/shared", 0700);
       },
       "w/shared", EPERM, "/w", kWritable},
      {"group-writable", [](auto b) { dir(b + "/g", 0770); }, "g", EPERM, "/g",
       kWritable},
      {"other owner on the way",
       [](auto b) {
         dir(b + "/o", 0755, kOther);
         dir(b + "/o/shared", 0700);
       },
       "o/shared", EPERM, "/o", kOwner},
      {"link on the way",
       [](auto b) {
         dir(b + "/real/shared", 0700);
         // Each component is opened with O_NOFOLLOW, so a link to a good folder fails with ELOOP,
         // named at the link.
         fs::create_directory_symlink(b + "/real", b + "/l");
       },
       "l/shared", ELOOP, "/l", " is a symbolic link"},
      {"file in place", [](auto b) { std::ofstream(b + "/f") << "x"; },
       "f/shared", ENOTDIR, "/f", ": Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir base;
    c.make(base.path());
    const TrustedDir got = open_trusted_dir(base.path() + "/" + c.path);
    EXPECT_EQ(got.error, c.error) << got.reason;
    EXPECT_EQ(got.fd.valid(), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(got.reason,
                "'" + base.path() + c.component + "'" + std::string(c.why));
    }
  }
}

// Missing components are made 0711 whatever the umask, and the walk
// answers a descriptor of the folder itself; a relative path counts from
// the working directory.
TEST(TrustedDirTest, MissingFoldersAreMadePassableNotListable) {
  testing::TempDir base;
  // A umask of 077 would leave new folders 0700, so expecting 0711 shows the walk sets the mode
  // itself.
  const mode_t old = ::umask(077);
  const TrustedDir got = open_trusted_dir(base.path() + "/x/y");
  ::umask(old);
  ASSERT_TRUE(got.fd.valid()) << got.reason;
  for (const char* made : {"/x", "/x/y"}) {
    struct stat st;
    ASSERT_EQ(::stat((base.path() + made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0711u) << made;
  }
  struct stat a, b;
  ASSERT_EQ(::fstat(got.fd.get(), &a), 0);
  ASSERT_EQ(::stat((base.path() + "/x/y").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  const fs::path cwd = fs::current_path();
  fs::current_path(base.path());
  // The "." component is dropped when the path is split.
  const TrustedDir relative = open_trusted_dir("x/./y");
  fs::current_path(cwd);
  EXPECT_TRUE(relative.fd.valid()) << relative.reason;
}

// Files the service obeys: links may lead there (the resolved path is what
// is checked), but the file and its folders must be the service's own.
TEST(TrustedDirTest, FilesToReadAndTheirFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testing::TempDir base;
  const std::string b = base.path();
  dir(b + "/ok", 0755);
  std::ofstream(b + "/ok/f") << "x";
  std::ofstream(b + "/ok/open") << "x";
  ASSERT_EQ(::chmod((b + "/ok/open").c_str(), 0666), 0);
  std::ofstream(b + "/ok/theirs") << "x";
  ASSERT_EQ(::chown((b + "/ok/theirs").c_str(), kOther, kOther), 0);
  ASSERT_EQ(::mkfifo((b + "/ok/fifo").c_str(), 0600), 0);
  fs::create_symlink(b + "/ok/f", b + "/ok/link");
  dir(b + "/g", 0775);
  std::ofstream(b + "/g/f") << "x";
  // This link sits in a trusted folder but leads into the group-writable /g. The reason names /g
  // because the resolved path is what gets walked.
  fs::create_symlink(b + "/g/f", b + "/ok/to-g");
  dir(b + "/t", 01777);
  // For files, the last folder may be sticky and world-writable.
  std::ofstream(b + "/t/f") << "x";
  const struct {
    const char* path;
    int error;
    std::string reason;
  } cases[] = {
      {"/ok/f", 0, ""},
      {"/ok/link", 0, ""},
      {"/t/f", 0, ""},
      {"/ok/open", EPERM, "'" + b + "/ok/open'" + kWritable},
      {"/ok/theirs", EPERM, "'" + b + "/ok/theirs'" + kOwner},
      {"/ok/fifo", beneath::kNotRegular,
       "'" + b + "/ok/fifo' is not a regular file"},
      {"/g/f", EPERM, "'" + b + "/g'" + kWritable},
      {"/ok/to-g", EPERM, "'" + b + "/g'" + kWritable},
      {"/ok/none", ENOENT, "'" + b + "/ok/none': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TrustedDir got = open_trusted_file(b + c.path);
    EXPECT_EQ(got.error, c.error) << got.reason;
    EXPECT_EQ(got.fd.valid(), c.error == 0);
    EXPECT_EQ(got.reason, c.reason);
  }
  // Passing a folder is enough: a service account need not list it.
  dir(b + "/pass", 0711);
  std::ofstream(b + "/pass/f") << "x";
  // The base becomes passable but not listable, leaving the other account only the right to pass
  // each folder.
  ASSERT_EQ(::chmod(b.c_str(), 0711), 0);
  const bool switched = ::seteuid(kOther) == 0;
  const TrustedDir passed = open_trusted_file(b + "/pass/f");
  // Root is restored before any assertion can end the test, so later tests never run as the other
  // account.
  const bool restored = !switched || ::seteuid(0) == 0;
  ASSERT_TRUE(restored);
  EXPECT_TRUE(switched);
  EXPECT_TRUE(passed.fd.valid()) << passed.reason;
  EXPECT_TRUE(find_trusted_dir(b + "/ok").fd.valid());
  EXPECT_EQ(find_trusted_dir(b + "/t").error, EPERM);  // listed: no sticky
  EXPECT_EQ(find_trusted_dir(b + "/g").reason, "'" + b + "/g'" + kWritable);
}

// Log files: no link anywhere, no FIFO waited on, no file of another's.
TEST(TrustedDirTest, FilesToAppendTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  testing::TempDir base;
  const std::string b = base.path();
  dir(b + "/logs", 0755);
  std::ofstream(b + "/secret") << "root only";
  fs::create_symlink(b + "/secret", b + "/logs/link.log");
  // A dangling link is refused as a link. The check below shows that opening it made none of its
  // missing folders.
  fs::create_symlink(b + "/logs/missing/x", b + "/logs/dangling.log");
  // The FIFO is refused from its status before any open, so the test cannot hang waiting for a
  // reader.
  ASSERT_EQ(::mkfifo((b + "/logs/fifo.log").c_str(), 0600), 0);
  std::ofstream(b + "/logs/theirs.log") << "x";
  ASSERT_EQ(::chown((b + "/logs/theirs.log").c_str(), kOther, kOther), 0);
  // Appending follows no link on the way, unlike open_trusted_file, so /via is refused although
  // its target is fine.
  fs::create_directory_symlink(b + "/logs", b + "/via");
  const struct {
    const char* path;
    int error;
    const char* why;
  } cases[] = {
      {"/logs/link.log", ELOOP, "/logs/link.log' is a symbolic link"},
      {"/logs/dangling.log", ELOOP, "/logs/dangling.log' is a symbolic link"},
      {"/logs/fifo.log", beneath::kNotRegular,
       "/logs/fifo.log' is not a regular file"},
      {"/logs/theirs.log", EPERM, "/logs/theirs.log' is owned by another"},
      {"/via/new.log", ELOOP, "/via' is a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TrustedDir got = open_trusted_append(b + c.path, 0750, 0640);
    EXPECT_EQ(got.error, c.error);
    EXPECT_THAT(got.reason, HasSubstr(c.why));
  }
  EXPECT_FALSE(fs::exists(b + "/logs/missing"));
  // The root-only file behind link.log keeps its text, so nothing was appended through the link.
  std::ifstream secret(b + "/secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(secret), {}),
            "root only");
  // With umask 0, the modes seen are exactly those passed: 0640 for the file and 0750 for the
  // folders made.
  const mode_t old = ::umask(0);
  const TrustedDir made =
      open_trusted_append(b + "/new/sub/app.log", 0750, 0640);
  ::umask(old);
  ASSERT_TRUE(made.fd.valid()) << made.reason;
  struct stat st;
  ASSERT_EQ(::fstat(made.fd.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((b + "/new/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

ino_t inode_of(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A held folder answers as a fresh walk would after every change made
// between two calls: the same descriptor while nothing changed, the
// refusal of the component that changed, the new folder that took the
// place of the old one.
TEST(TrustedDirTest, HeldFolderIsCheckedAgainOnEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders away";
  struct Change {
    const char* name;
    std::function<void(const std::string& base)> make;  // as root
    bool same_fd;  // the held descriptor is answered again
  };
  // Each change falls between two calls on one hold, and the second must match a fresh
  // open_trusted_dir in error, reason and inode. Making /a sticky keeps the same descriptor, since
  // a sticky folder passes on the way and its inode is unchanged.
  const Change changes[] = {
      {"nothing", [](auto) {}, true},
      {"sticky on the way",
       [](auto b) { ASSERT_EQ(::chmod((b + "/a").c_str(), 01777), 0); }, true},
      {"writable on the way",
       [](auto b) { ASSERT_EQ(::chmod((b + "/a").c_str(), 0777), 0); }, false},
      {"folder group-writable",
       [](auto b) { ASSERT_EQ(::chmod((b + "/a/s").c_str(), 0770), 0); },
       false},
      {"folder given away",
       [](auto b) { ASSERT_EQ(::chown((b + "/a/s").c_str(), kOther, 0), 0); },
       false},
      {"parent given away",
       [](auto b) { ASSERT_EQ(::chown((b + "/a").c_str(), kOther, 0), 0); },
       false},
      {"folder replaced by a link",
       [](auto b) {
         // The held folder moves and a link takes its name. The check by name sees a link, not the
         // held inode, so the path is walked again and the link refused.
         fs::rename(b + "/a/s", b + "/elsewhere");
         fs::create_directory_symlink(b + "/elsewhere", b + "/a/s");
       },
       false},
      {"parent replaced by a link",
       [](auto b) {
         fs::rename(b + "/a", b + "/elsewhere");
         fs::create_directory_symlink(b + "/elsewhere", b + "/a");
       },
       false},
      {"folder replaced by another",
       [](auto b) {
         // A new root folder of the same name passes the rules but has another inode, so the hold
         // walks again and answers a new descriptor.
         fs::rename(b + "/a/s", b + "/old");
         dir(b + "/a/s", 0700);
       },
       false},
      {"folder removed", [](auto b) { fs::remove(b + "/a/s"); }, false},
      {"file in place of the parent",
       [](auto b) {
         fs::remove_all(b + "/a");
         std::ofstream(b + "/a") << "x";
       },
       false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    testing::TempDir base;
    dir(base.path() + "/a/s", 0755);
    const std::string path = base.path() + "/a/s";
    TrustedDirHold hold;
    const HeldTrustedDir first = hold.open(path);
    ASSERT_NE(first.fd, nullptr) << first.reason;
    c.make(base.path());
    const HeldTrustedDir held = hold.open(path);
    const TrustedDir walked = open_trusted_dir(path);
    EXPECT_EQ(held.error, walked.error);
    EXPECT_EQ(held.reason, walked.reason);
    ASSERT_EQ(held.fd != nullptr, walked.fd.valid());
    if (held.fd == nullptr) continue;
    // Only an unchanged chain answers the very same shared descriptor; walking again makes a new
    // one.
    EXPECT_EQ(held.fd == first.fd, c.same_fd);
    EXPECT_EQ(inode_of(held.fd->get()), inode_of(walked.fd.get()));
  }
}

// Another path is walked and held in place of the first; a relative path
// counts from the working directory of each call.
TEST(TrustedDirTest, HoldFollowsThePathAskedFor) {
  testing::TempDir base;
  TrustedDirHold hold;
  const HeldTrustedDir x = hold.open(base.path() + "/x");
  const HeldTrustedDir y = hold.open(base.path() + "/y");
  ASSERT_NE(x.fd, nullptr) << x.reason;
  ASSERT_NE(y.fd, nullptr) << y.reason;
  EXPECT_NE(inode_of(x.fd->get()), inode_of(y.fd->get()));
  // The first answer stays open and usable after the hold moved on.
  EXPECT_NE(inode_of(x.fd->get()), 0u);
  const fs::path cwd = fs::current_path();
  fs::current_path(base.path());
  // This resolves against this call's working directory to base/x. The hold now holds y, so it
  // walks again to x.
  const HeldTrustedDir relative = hold.open("x");
  fs::current_path(cwd);
  ASSERT_NE(relative.fd, nullptr) << relative.reason;
  EXPECT_EQ(inode_of(relative.fd->get()), inode_of(x.fd->get()));
  // Too deep to hold: the same folder each time, opened afresh.
  std::string deep = base.path();
  // Seventy components below the base, more than a hold keeps open, so each call walks the path
  // and owns its own descriptor.
  for (int i = 0; i < 70; ++i) deep += "/d";
  const HeldTrustedDir first = hold.open(deep);
  const HeldTrustedDir again = hold.open(deep);
  ASSERT_NE(first.fd, nullptr) << first.reason;
  ASSERT_NE(again.fd, nullptr) << again.reason;
  EXPECT_NE(first.fd, again.fd);
  EXPECT_EQ(inode_of(first.fd->get()), inode_of(again.fd->get()));
}

}  // namespace
}  // namespace korvane
