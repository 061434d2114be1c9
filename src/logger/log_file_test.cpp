#include "logger/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logger/log_testutil.h"

namespace korvane::logger {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

TEST(LogFile, CreatesParentFoldersAndAppends) {
  TempDir dir;
  const std::string path = dir.file("a/b/app.log");
  LogFile file(path);
  EXPECT_TRUE(file.write_line("one"));
  EXPECT_TRUE(file.write_line("two"));
  EXPECT_EQ(read_lines(path), (Lines{"one", "two"}));

  LogFile again(path);  // appends, never truncates
  EXPECT_TRUE(again.write_line("three"));
  EXPECT_EQ(read_lines(path), (Lines{"one", "two", "three"}));
}

TEST(LogFile, ReopenAfterRenameStartsANewFile) {
  TempDir dir;
  const std::string path = dir.file("app.log");
  LogFile file(path);
  file.write_line("before");
  fs::rename(path, dir.file("app.log.1"));
  file.write_line("still old");
  file.reopen();
  file.write_line("after");
  EXPECT_EQ(read_lines(dir.file("app.log.1")), (Lines{"before", "still old"}));
  EXPECT_EQ(read_lines(path), (Lines{"after"}));
}

TEST(LogFile, OpenFailureNamesThePath) {
  TempDir dir;
  std::ofstream(dir.file("plain")) << "x";
  const std::string path = dir.file("plain/app.log");
  try {
    LogFile file(path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("'" + path + "'"), std::string::npos)
        << e.what();
  }
}

TEST(LogFile, FailedReopenKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("logs/app.log");
  LogFile file(path);
  file.write_line("one");
  fs::rename(dir.file("logs"), dir.file("moved"));
  std::ofstream(dir.file("logs")) << "not a folder";
  EXPECT_THROW(file.reopen(), std::runtime_error);
  EXPECT_TRUE(file.write_line("two"));
  EXPECT_EQ(read_lines(dir.file("moved/app.log")), (Lines{"one", "two"}));
}

TEST(LogFile, StandardStreamsAreNotReopened) {
  LogFile file("/dev/stderr");
  EXPECT_NO_THROW(file.reopen());
  EXPECT_TRUE(file.write_line("log file test line on standard error"));
}

}  // namespace
}  // namespace korvane::logger
