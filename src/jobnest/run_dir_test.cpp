/*
 * Exercises making and removing run directories on a real file system, under a fresh temporary
 * root per test. The create tests cover naming by id or UUID, reuse of existing folders, when
 * "auto" is made, and refusal of files, links, unsafe ids and an untrusted shared directory. They
 * also cover removal of a half-made run and the 0700 modes. The cleanup tests check that links are
 * not followed, that nothing happens on non-directories, that entries which cannot be removed are
 * kept, and that only other failures are logged, through the captured log lines.
 */
#include "jobnest/run_dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "jobnest/rules.h"
#include "logger/logger.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, removed afterwards, and logging at debug level so cleanup's
// debug lines reach `sink_`.
class RunDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rundir-XXXXXX").string();
    // mkdtemp replaces the "XXXXXX" in place, so `tmpl` then holds the made directory's path.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    logger::LoggingSettings settings;
    settings.log_level = "debug";
    logger::setup_logging(settings);
  }
  // remove_all also takes whatever a test left, such as the run directories it made.
  void TearDown() override { fs::remove_all(root_); }

  // Makes missing parent folders first, so a single call can lay down a deep file such as
  // run/a/b/deep.txt.
  static void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  fs::path root_;
  // Gathers the log lines written during the test; the cleanup tests read them through lines().
  logger::CaptureSink sink_;
};

// 8-4-4-4-12 lower-case hexadecimal digits, version 4.
bool is_canonical_uuid(const std::string& text) {
  // Index 14 is the first digit of the third group, the version digit; the dashes sit at 8, 13, 18
  // and 23.
  if (text.size() != 36 || text[14] != '4') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (dash != (c == '-')) return false;
    if (!dash && !(std::isdigit(c) || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A process alias with one input file; container aliases with a volume
// without a source and with a relative one.
const TypedAlias kProcess{.kind = AliasKind::kProcess,
                          .files = {FileEntry{true, "in.txt", ""}}};
// The volume has a location but no source, so needs_auto_dir is true.
const TypedAlias kAutoContainer{
    .kind = AliasKind::kContainer,
    .volumes = {AliasVolume{.location = "/in.txt"}}};
// "data/" is relative, so the alias needs the external directory but, having a source, no "auto"
// folder.
const TypedAlias kRelativeContainer{
    .kind = AliasKind::kContainer, .volumes = {AliasVolume{.source = "data/"}}};

// The shared directory lies two levels below the root, neither existing yet, so create must make
// them.
TEST_F(RunDirTest, MissingOrEmptyIdGivesFreshUuid) {
  const std::string shared = (root_ / "a" / "shared").string();
  for (const std::optional<std::string>& id :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    const RunInfo info = create(shared, kProcess, id);
    const fs::path run_dir(info.run_dir);
    EXPECT_EQ(run_dir.parent_path(), shared);
    EXPECT_TRUE(is_canonical_uuid(run_dir.filename().string())) << info.run_dir;
    EXPECT_TRUE(fs::is_directory(run_dir));
    EXPECT_EQ(info.auto_dir, std::nullopt);
  }
  // Two calls without an id must draw different names.
  EXPECT_NE(create(shared, kProcess).run_dir, create(shared, kProcess).run_dir);
}

TEST_F(RunDirTest, IdNamesTheFolderWithOrWithoutTrailingSlash) {
  const std::string shared = (root_ / "shared").string();
  EXPECT_EQ(create(shared, kProcess, "req-1").run_dir, shared + "/req-1");
  // No second "/" is added when the shared path already ends with one.
  EXPECT_EQ(create(shared + "/", kProcess, "req-1").run_dir, shared + "/req-1");
}

// The run folder exists already with a file in it, so creating it hits EEXIST, which must reuse
// the folder rather than fail.
TEST_F(RunDirTest, ExistingRunDirIsReusedWithItsFiles) {
  write(root_ / "req" / "keep.txt", "kept");
  const RunInfo info = create(root_.string(), kAutoContainer, "req");
  EXPECT_TRUE(fs::exists(root_ / "req" / "keep.txt"));
  ASSERT_TRUE(info.auto_dir.has_value());
  EXPECT_EQ(*info.auto_dir, (root_ / "req" / "auto").string());
  EXPECT_TRUE(fs::is_directory(*info.auto_dir));
  // Again: "auto" is reused too.
  EXPECT_EQ(create(root_.string(), kAutoContainer, "req"), info);
}

// Only kAutoContainer has a volume without a source; the relative volume of "r" must not bring an
// "auto" folder.
TEST_F(RunDirTest, AutoOnlyForVolumeWithoutSource) {
  EXPECT_EQ(create(root_.string(), kProcess, "p").auto_dir, std::nullopt);
  EXPECT_EQ(create(root_.string(), kRelativeContainer, "r").auto_dir,
            std::nullopt);
  EXPECT_FALSE(fs::exists(root_ / "r" / "auto"));
  EXPECT_TRUE(create(root_.string(), kAutoContainer, "a").auto_dir);
}

// A regular file stands in turn where the shared, the run and the "auto" folder must go.
TEST_F(RunDirTest, FileWhereAFolderMustBeFails) {
  write(root_ / "shared", "file");
  EXPECT_THROW(create((root_ / "shared").string(), kProcess, "x"),
               fs::filesystem_error);
  write(root_ / "run", "file");
  EXPECT_THROW(create(root_.string(), kProcess, "run"), fs::filesystem_error);
  // A pre-existing run directory stays when "auto" cannot be made.
  write(root_ / "old" / "auto", "file");
  // "old" existed before this call, so its failure on "auto" must not remove it.
  EXPECT_THROW(create(root_.string(), kAutoContainer, "old"),
               fs::filesystem_error);
  EXPECT_TRUE(fs::is_regular_file(root_ / "old" / "auto"));
}

// The run directory fits the length check and its "auto" path does not. The loop stops with
// `shared` between 3849 and 4049 characters, so the id fills the run path to 4094 characters,
// below PATH_MAX (4096). Appending "/auto" gives 4099, which fails before anything is made, while
// each component stays under 255 characters (the id at most 244).
TEST_F(RunDirTest, RunDirMadeByTheCallIsRemovedWhenAutoFails) {
  // Deep enough that the run directory fits in PATH_MAX and "auto" does not.
  fs::path shared = root_;
  const std::string part(200, 'd');
  while (shared.string().size() + part.size() + 1 < 4050) shared /= part;
  const std::string id(4093 - shared.string().size(), 'i');
  const std::string run_dir = shared.string() + "/" + id;
  ASSERT_LT(run_dir.size(), 4096u);
  try {
    create(shared.string(), kAutoContainer, id);
    FAIL() << "expected a failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::filename_too_long);
  }
  // The run folder made by this call is removed again, and the shared directory above it stays.
  EXPECT_FALSE(fs::exists(run_dir));
  EXPECT_TRUE(fs::is_directory(shared));
}

// A symbolic link to a real directory stands at the run folder's name; create must refuse it
// rather than follow it.
TEST_F(RunDirTest, LinkInPlaceOfRunDirIsRefused) {
  fs::create_directory(root_ / "target");
  fs::create_directory_symlink(root_ / "target", root_ / "req");
  EXPECT_THROW(create(root_.string(), kAutoContainer, "req"),
               fs::filesystem_error);
  // Nothing is made through the link in its target.
  EXPECT_FALSE(fs::exists(root_ / "target" / "auto"));
}

// Each id climbs out, names the shared directory itself or holds a separator.
TEST_F(RunDirTest, IdThatIsNotOneNameIsRefused) {
  for (const char* id : {"..", ".", "a/b", "../x", "a\\b"}) {
    SCOPED_TRACE(id);
    try {
      create((root_ / "shared").string(), kProcess, id);
      FAIL() << "expected a failure";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
  }
  // The id is checked before the shared directory is opened, so not even it is made.
  EXPECT_FALSE(fs::exists(root_ / "shared"));
}

// No other account reaches a run: the run and auto folders are 0700
// whatever the umask, and a missing shared directory is made 0711.
TEST_F(RunDirTest, RunFoldersArePrivate) {
  const std::string shared = (root_ / "made").string();
  // With umask 0, any bit beyond the expected mode could only come from create itself.
  const mode_t old = ::umask(0);
  const RunInfo info = create(shared, kAutoContainer, "req");
  ::umask(old);
  const auto mode = [](const std::string& path) {
    struct stat st {};
    // lstat so that a link in any of these places would show as a link rather than as its target.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(shared), 0711u);
  EXPECT_EQ(mode(info.run_dir), 0700u);
  EXPECT_EQ(mode(*info.auto_dir), 0700u);
}

// A shared directory another account could change is refused, and nothing
// is made in it.
TEST_F(RunDirTest, UntrustedSharedDirectoryIsRefused) {
  const fs::path open_dir = root_ / "open";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  try {
    create(open_dir.string(), kProcess, "req");
    FAIL() << "expected a failure";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    EXPECT_THAT(e.what(),
                ::testing::HasSubstr("untrusted shared directory: '" +
                                     open_dir.string() +
                                     "' is writable by group or others"));
  }
  // The refusal comes before any run folder is made in it.
  EXPECT_TRUE(fs::is_empty(open_dir));
}

// The tree holds a hidden file, nested folders, links to a folder and to a file outside, and a
// FIFO, so that each kind of entry is removed.
TEST_F(RunDirTest, CleanupRemovesTreeWithoutFollowingLinks) {
  const fs::path outside = root_ / "outside";
  write(outside / "precious.txt", "keep");
  const fs::path run = root_ / "run";
  write(run / "a" / "b" / "deep.txt", "x");
  write(run / ".hidden", "x");
  fs::create_directory_symlink(outside, run / "link-to-dir");
  fs::create_symlink(outside / "precious.txt", run / "a" / "link-to-file");
  ASSERT_EQ(mkfifo((run / "fifo").c_str(), 0600), 0);
  // The trailing "/" must not keep the final rmdir from removing the run folder itself.
  cleanup(run.string() + "/");
  EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
  // The links go as links, so their outside target keeps its file.
  EXPECT_TRUE(fs::exists(outside / "precious.txt"));
  EXPECT_TRUE(sink_.lines().empty());
}

// An empty path, a missing path, a link to a folder and a plain file each are left alone, and none
// is logged.
TEST_F(RunDirTest, CleanupLeavesNothingToDoSilently) {
  fs::create_directory(root_ / "target");
  write(root_ / "target" / "f", "x");
  fs::create_directory_symlink(root_ / "target", root_ / "link");
  write(root_ / "plain", "x");
  for (const std::string& path :
       {std::string(), (root_ / "missing").string(), (root_ / "link").string(),
        (root_ / "plain").string()}) {
    cleanup(path);
  }
  EXPECT_TRUE(fs::is_symlink(root_ / "link"));
  EXPECT_TRUE(fs::exists(root_ / "target" / "f"));
  EXPECT_TRUE(fs::exists(root_ / "plain"));
  EXPECT_TRUE(sink_.lines().empty());
}

// One file is made immutable so that its removal fails while the others go.
TEST_F(RunDirTest, CleanupKeepsWhatCannotBeRemoved) {
  const fs::path run = root_ / "run";
  write(run / "sub" / "stuck.txt", "x");
  write(run / "sub" / "other.txt", "x");
  write(run / "top.txt", "x");
  const int fd = open((run / "sub" / "stuck.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = FS_IMMUTABLE_FL;
  // Setting the flag needs a privilege and file-system support, so without them the test is
  // skipped.
  const bool immutable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (!immutable) {
    close(fd);
    GTEST_SKIP() << "file system without the immutable flag";
  }
  // The descriptor stays open across cleanup so the flag can be cleared afterwards, letting
  // TearDown remove the tree.
  cleanup(run.string());
  flags = 0;
  ioctl(fd, FS_IOC_SETFLAGS, &flags);
  close(fd);
  EXPECT_TRUE(fs::exists(run / "sub" / "stuck.txt"));
  EXPECT_FALSE(fs::exists(run / "sub" / "other.txt"));
  EXPECT_FALSE(fs::exists(run / "top.txt"));
  // Entries that cannot be removed are not logged.
  EXPECT_TRUE(sink_.lines().empty());
}

TEST_F(RunDirTest, CleanupLogsOtherFailuresAtDebug) {
  // The explicit length keeps the NUL byte in the string; cleanup rejects it with an exception it
  // catches and logs once at debug level.
  cleanup(std::string("bad\0path", 8));
  const auto lines = sink_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logger::Level::kDebug);
  EXPECT_EQ(lines[0].text,
            "Run-dir cleanup error (ignored): embedded null byte");
}

}  // namespace
}  // namespace korvane
