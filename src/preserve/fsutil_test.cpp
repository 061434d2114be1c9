/*
 * Tests the path helpers against fixed inputs, and make_dirs inside a temporary folder: nested
 * creation, an existing folder or a link to one, and the failure texts when a file stands in the
 * way.
 */
#include "preserve/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "preserve/testutil.h"

namespace korvane::preserve_fs {
namespace {

using FsUtilTest = korvane::testing::TempDirTest;
namespace fs = std::filesystem;

TEST(PreservePathsTest, JoinParentAndNames) {
  EXPECT_EQ(join_path("L", "C"), "L/C");
  EXPECT_EQ(join_path("L/", "C"), "L/C");
  EXPECT_EQ(join_path("", "C"), "C");
  // Each pair is a path and its expected parent: a trailing "/" is ignored, a doubled "/" counts
  // as one, and a top-level path or "/" itself gives "/".
  const std::pair<const char*, const char*> parents[] = {
      {"a/b/c", "a/b"}, {"a/b/", "a"}, {"/a", "/"},
      {"a", ""},        {"a//b", "a"}, {"/", "/"},
  };
  for (const auto& [path, parent] : parents) {
    EXPECT_EQ(parent_of(path), parent) << path;
  }
  EXPECT_EQ(base_name("dir/file.txt"), "file.txt");
  EXPECT_EQ(base_name("file.txt"), "file.txt");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/a"}) {
    EXPECT_FALSE(is_single_name(bad)) << bad;
  }
  // Built with an explicit length so that the NUL byte stays inside the view instead of ending the
  // literal.
  EXPECT_FALSE(is_single_name(std::string_view("a\0b", 3)));
  for (const char* good : {"a", "...", "a..b", ".hidden", "in"}) {
    EXPECT_TRUE(is_single_name(good)) << good;
  }
  // The quoting depends on the path: a path that holds a single quote is put in double quotes, and
  // the others in single quotes.
  EXPECT_EQ(errno_description(ENOENT, "/x/it's"),
            "[Errno 2] No such file or directory: \"/x/it's\"");
  EXPECT_EQ(errno_description(beneath::kNotRegular, "/x/fifo"),
            "not a regular file: '/x/fifo'");
}

TEST_F(FsUtilTest, MakeDirsMakesParentsAndAcceptsExisting) {
  const fs::path deep = root_ / "a" / "b" / "c";
  EXPECT_EQ(make_dirs(deep.string() + "/"), std::nullopt);
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(make_dirs(deep.string()), std::nullopt);
  fs::create_directory_symlink(deep, root_ / "link");
  EXPECT_EQ(make_dirs((root_ / "link").string()), std::nullopt);
}

TEST_F(FsUtilTest, MakeDirsDescribesAFileInTheWay) {
  write(root_ / "file", "x");
  EXPECT_EQ(make_dirs((root_ / "file").string()),
            "[Errno 17] File exists: '" + (root_ / "file").string() + "'");
  // A file on the way gives ENOTDIR (20) for a path below it, and EEXIST (17) when the file has
  // the folder's own name.
  EXPECT_EQ(make_dirs((root_ / "file" / "sub").string()),
            "[Errno 20] Not a directory: '" +
                (root_ / "file" / "sub").string() + "'");
}

}  // namespace
}  // namespace korvane::preserve_fs
