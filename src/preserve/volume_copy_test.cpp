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
