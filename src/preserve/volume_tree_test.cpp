#include "preserve/volume_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "preserve/testutil.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class VolumeTreeTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> files() {
    beneath::UniqueFd root = beneath::open_root(root_.string()).value();
    const VolumeTree tree(root.get());
    std::vector<std::string> out;
    tree.for_each_file([&](uint32_t node) {
      out.emplace_back();
      tree.rel_path(node, &out.back());
    });
    return out;
  }
};

// Files come in the byte order of their relative paths although the tree
// is walked folder by folder: "a.txt" < "a/x" < "a0" since "." < "/" < "0".
TEST_F(VolumeTreeTest, FilesComeInTheOrderOfTheirPaths) {
  const char* names[] = {"a/x",   "a.txt", "a0",   "a-b/y", "a/b/c",
                         "a/b.c", "b",     "a/b!", "\xff",  "A"};
  for (const char* name : names) write(root_ / name, name);
  std::vector<std::string> want(std::begin(names), std::end(names));
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
}

// Property: over random trees the order is the sorted order of the paths,
// and links are files unless they lead to a folder inside.
TEST_F(VolumeTreeTest, RandomTreesComeSorted) {
  const char alphabet[] = {'a', '.', '-', '0', '_', '~', 'b'};
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::vector<fs::path> folders{root_};
    std::vector<std::string> want;
    for (int i = 0; i < 60; ++i) {
      const fs::path dir = folders[rng() % folders.size()];
      std::string name;
      for (size_t n = 1 + rng() % 3; n > 0; --n) name += alphabet[rng() % 7];
      if (fs::exists(fs::symlink_status(dir / name))) continue;
      const std::string rel = fs::relative(dir / name, root_).string();
      switch (rng() % 4) {
        case 0:
          fs::create_directory(dir / name);
          folders.push_back(dir / name);
          break;
        case 1:
          fs::create_directory_symlink(".", dir / name);  // inside: nothing
          break;
        case 2:
          fs::create_symlink("/", dir / name);  // leads out: a file
          want.push_back(rel);
          break;
        default:
          write(dir / name, "");
          want.push_back(rel);
      }
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(files(), want);
  }
}

}  // namespace
}  // namespace korvane
