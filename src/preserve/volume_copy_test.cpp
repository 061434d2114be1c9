#include "preserve/volume_copy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include "preserve/testutil.h"
#include "preserve/volumes.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class VolumeCopyTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    vol_ = root_ / "run" / "vol";
    log_ = root_ / "log";
  }
  void preserve(const std::string& mode) {
    preserve_volumes({{vol_.string() + "/", true, mode, std::nullopt}},
                     log_.string(), "C");
  }

  fs::path vol_;
  fs::path log_;
};

// Many names of one file (hard links, links inside the volume) give one
// copy: the other names are hard links to it, in both layouts.
TEST_F(VolumeCopyTest, FileWithManyNamesIsCopiedOnce) {
  write(vol_ / "big", std::string(1 << 20, 'b'));
  for (int i = 0; i < 5; ++i) {
    fs::create_hard_link(vol_ / "big", vol_ / ("h" + std::to_string(i)));
  }
  fs::create_directories(vol_ / "sub");
  fs::create_hard_link(vol_ / "big", vol_ / "sub" / "deep");
  fs::create_symlink("../big", vol_ / "sub" / "link");
  for (const char* mode : {"yes", "flatten"}) {
    SCOPED_TRACE(mode);
    fs::remove_all(log_);
    preserve(mode);
    std::set<ino_t> copies;
    size_t names = 0;
    for (const auto& e : fs::recursive_directory_iterator(log_)) {
      if (!e.is_regular_file()) continue;
      ++names;
      EXPECT_EQ(fs::file_size(e.path()), size_t{1} << 20) << e.path();
      struct stat st;
      ASSERT_EQ(stat(e.path().c_str(), &st), 0);
      copies.insert(st.st_ino);
    }
    EXPECT_EQ(names, 8u);
    EXPECT_EQ(copies.size(), 1u);
    EXPECT_TRUE(error_lines().empty());
  }
}

// A file of one name that links inside the volume reach is stored once,
// whichever sorts first: the file or its links (4 MiB, eleven links).
TEST_F(VolumeCopyTest, OneNamedFileReachedByLinksIsStoredOnce) {
  for (const char* file : {"m-data", "a-data"}) {
    SCOPED_TRACE(file);
    fs::remove_all(vol_);
    write(vol_ / file, std::string(4 << 20, 'd'));
    fs::create_directories(vol_ / "sub");
    for (int i = 0; i < 10; ++i) {
      fs::create_symlink(file, vol_ / ("l" + std::to_string(i)));
    }
    fs::create_symlink(std::string("../") + file, vol_ / "sub" / "deep");
    for (const char* mode : {"yes", "flatten"}) {
      SCOPED_TRACE(mode);
      fs::remove_all(log_);
      preserve(mode);
      std::set<std::pair<dev_t, ino_t>> copies;
      size_t names = 0;
      blkcnt_t blocks = 0;
      for (const auto& e : fs::recursive_directory_iterator(log_)) {
        if (!e.is_regular_file()) continue;
        ++names;
        struct stat st;
        ASSERT_EQ(stat(e.path().c_str(), &st), 0);
        if (copies.insert({st.st_dev, st.st_ino}).second)
          blocks += st.st_blocks;
        EXPECT_EQ(st.st_size, 4 << 20) << e.path();
      }
      EXPECT_EQ(names, 12u);
      EXPECT_EQ(copies.size(), 1u);
      // Stored once: at most the 4 MiB of the one copy (512-byte blocks).
      EXPECT_LE(blocks * 512, (4 << 20) + (64 << 10));
      EXPECT_TRUE(error_lines().empty());
    }
  }
}

// Past the copies it keeps open to link to, a further name of a file
// already copied is one failure line, never a second copy.
TEST_F(VolumeCopyTest, NamesPastTheLinkTableAreLoggedNotCopied) {
  const size_t files = VolumeCopier::kMaxLinkedCopies + 3;
  fs::create_directories(vol_ / "b");
  for (size_t i = 0; i < files; ++i) {
    const std::string name = "f" + std::to_string(100 + i);
    write(vol_ / "a" / name, name);
    fs::create_hard_link(vol_ / "a" / name, vol_ / "b" / name);
  }
  preserve("yes");
  EXPECT_EQ(tree(log_ / "C" / "a").size(), files);
  EXPECT_EQ(tree(log_ / "C" / "b").size(), VolumeCopier::kMaxLinkedCopies);
  ASSERT_EQ(error_lines().size(), 3u);
  EXPECT_THAT(error_lines()[0], HasSubstr("not copied again"));
}

}  // namespace
}  // namespace korvane
