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
  EXPECT_FALSE(is_single_name(std::string_view("a\0b", 3)));
  for (const char* good : {"a", "...", "a..b", ".hidden", "in"}) {
    EXPECT_TRUE(is_single_name(good)) << good;
  }
  EXPECT_EQ(errno_description(ENOENT, "/x/it's"),
            "[Errno 2] No such file or directory: \"/x/it's\"");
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
  EXPECT_EQ(make_dirs((root_ / "file" / "sub").string()),
            "[Errno 20] Not a directory: '" +
                (root_ / "file" / "sub").string() + "'");
}

TEST_F(FsUtilTest, OpenBeneathKeepsLinksInside) {
  write(root_ / "vol" / "dir" / "f.txt", "inside");
  write(root_ / "secret.txt", "outside");
  fs::create_symlink("dir/f.txt", root_ / "vol" / "in-link");
  fs::create_symlink("../secret.txt", root_ / "vol" / "up-link");
  fs::create_symlink(root_ / "vol" / "dir" / "f.txt", root_ / "vol" / "abs");
  fs::create_directory_symlink("dir", root_ / "vol" / "dir-link");
  const UniqueFd vol(open((root_ / "vol").c_str(), O_RDONLY | O_DIRECTORY));
  ASSERT_TRUE(vol.valid());
  struct Case {
    const char* rel;
    int with_openat2;  // 0: opens; else -errno
    int without;
  };
  const Case cases[] = {
      {"dir/f.txt", 0, 0},
      {"in-link", 0, -ELOOP},
      {"up-link", -EXDEV, -ELOOP},
      {"abs", -EXDEV, -ELOOP},
      {"dir-link/f.txt", 0, -ENOTDIR},
      {"missing", -ENOENT, -ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    for (const bool openat2 : {true, false}) {
      const int fd = open_beneath(vol.get(), c.rel, openat2);
      const int expected = openat2 ? c.with_openat2 : c.without;
      if (expected == 0) {
        ASSERT_GE(fd, 0) << "openat2 " << openat2 << ": " << -fd;
        close(fd);
      } else {
        EXPECT_EQ(fd, expected) << "openat2 " << openat2;
      }
    }
  }
}

TEST_F(FsUtilTest, OpenBeneathNeverBlocksOnAFifo) {
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  const UniqueFd dir(open(root_.c_str(), O_RDONLY | O_DIRECTORY));
  const UniqueFd fd(open_beneath(dir.get(), "fifo"));
  EXPECT_TRUE(fd.valid());
}

}  // namespace
}  // namespace korvane::preserve_fs
