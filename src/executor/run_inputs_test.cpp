#include "executor/run_inputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class RunInputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "inputs-XXXXXX";
    root_ = mkdtemp(pattern.data());
    run_ = root_ + "/run";
    fs::create_directories(run_);
  }
  void TearDown() override { fs::remove_all(root_); }

  Result<void> create(const std::string& location) {
    return _create_process_file(
        FileEntry{.location = location, .content = "planted"}, {}, run_);
  }
  std::string read(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  std::string root_;
  std::string run_;
};

TEST_F(RunInputsTest, FileIsWrittenWithItsFolders) {
  ASSERT_TRUE(create("in/data.txt").ok());
  EXPECT_EQ(read(run_ + "/in/data.txt"), "planted");
}

// A location that names a folder as written fails; it is never turned
// into a file of the folder's name.
TEST_F(RunInputsTest, LocationNamingAFolderFailsTheRun) {
  for (const char* location : {"in/", "in/.", "in/x/..", ".", "in/./"}) {
    EXPECT_FALSE(create(location).ok()) << location;
    EXPECT_FALSE(fs::is_regular_file(run_ + "/in")) << location;
  }
  fs::create_directories(run_ + "/sub");
  EXPECT_FALSE(create("sub/.").ok());
  EXPECT_TRUE(fs::is_empty(run_ + "/sub"));
  EXPECT_FALSE(fs::exists(run_ + "/in"));  // nothing made for a failed name
}

// Folders on the way are walked as written: "a/../f" passes a on its way
// to the file f; climbing out is refused before anything is made.
TEST_F(RunInputsTest, LocationIsWalkedAsWritten) {
  ASSERT_TRUE(create("a/../f").ok());
  EXPECT_EQ(read(run_ + "/f"), "planted");
  EXPECT_TRUE(fs::is_directory(run_ + "/a"));
  EXPECT_FALSE(create("a/../../f").ok());
  EXPECT_FALSE(fs::exists(root_ + "/f"));
}

// A link left in the run directory (a reused run directory) is never
// passed through, in the middle of the path or at its end.
TEST_F(RunInputsTest, LinksOnThePathAreRefused) {
  fs::create_directories(root_ + "/host");
  fs::create_directory_symlink(root_ + "/host", run_ + "/in");
  fs::create_symlink(root_ + "/host/target", run_ + "/file");
  EXPECT_FALSE(create("in/data.txt").ok());
  EXPECT_FALSE(create("file").ok());
  EXPECT_TRUE(fs::is_empty(root_ + "/host"));
  ASSERT_EQ(mkfifo((run_ + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(create("fifo").ok());  // never opened
}

}  // namespace
}  // namespace korvane
