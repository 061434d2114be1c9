// Test helpers of the preserve module: a temporary folder per test and
// small file helpers. Tests only.

#ifndef KORVANE_PRESERVE_TESTUTIL_H_
#define KORVANE_PRESERVE_TESTUTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace korvane::testing {

namespace fs = std::filesystem;

// Gives each test a fresh folder made by mkdtemp under the system temp directory, and removes it
// with all its content in TearDown; sink_ holds the log lines that error_lines filters.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "preserve-XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  static void write(const fs::path& path, const std::string& content) {
    // Missing parents are made first, so a test can lay out a nested file in one call; binary mode
    // keeps the bytes unchanged.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every path below `dir`, relative, sorted; empty when `dir` is missing.
  static std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      out.push_back(fs::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only error-level texts are kept, in the order they were logged.
  std::vector<std::string> error_lines() const {
    std::vector<std::string> out;
    for (const auto& line : sink_.lines()) {
      if (line.level == logger::Level::kError) out.push_back(line.text);
    }
    return out;
  }

  fs::path root_;
  logger::CaptureSink sink_;
};

}  // namespace korvane::testing

#endif  // KORVANE_PRESERVE_TESTUTIL_H_
