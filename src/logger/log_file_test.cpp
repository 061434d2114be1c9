/*
 * Tests LogFile against real files under a TempDir. They cover creating missing folders, appending
 * across instances and switching files on reopen after a rename. They check that links, FIFOs and
 * blocked paths are refused with the path in the message, that a failed reopen keeps writing to
 * the old file, and that standard error ignores reopen.
 */
#include "logger/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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

  // A second LogFile on the same path must keep the earlier lines, so the file is opened for
  // append and never truncated.
  LogFile again(path);  // appends, never truncates
  EXPECT_TRUE(again.write_line("three"));
  EXPECT_EQ(read_lines(path), (Lines{"one", "two", "three"}));
}

TEST(LogFile, ReopenAfterRenameStartsANewFile) {
  TempDir dir;
  const std::string path = dir.file("app.log");
  LogFile file(path);
  file.write_line("before");
  // After the rename, the open descriptor still points at the renamed file, so "still old" lands
  // in app.log.1 until reopen opens app.log anew.
  fs::rename(path, dir.file("app.log.1"));
  file.write_line("still old");
  file.reopen();
  file.write_line("after");
  EXPECT_EQ(read_lines(dir.file("app.log.1")), (Lines{"before", "still old"}));
  EXPECT_EQ(read_lines(path), (Lines{"after"}));
}

TEST(LogFile, OpenFailureNamesThePath) {
  TempDir dir;
  // A regular file named "plain" stands where a parent folder is needed, so opening plain/app.log
  // must fail.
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

// A link would have the lines written where whoever planted it chose; a
// FIFO would hang start-up.
TEST(LogFile, LinksAndFifosAreRefusedWithoutWaiting) {
  TempDir dir;
  std::ofstream(dir.file("target")) << "kept\n";
  fs::create_symlink(dir.file("target"), dir.file("link.log"));
  fs::create_symlink(dir.file("none/x"), dir.file("dangling.log"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "dangling.log", "fifo.log"}) {
    const std::string path = dir.file(name);
    try {
      LogFile file(path);
      ADD_FAILURE() << "opened " << name;
    } catch (const std::runtime_error& e) {
      // rfind with position 0 is a starts-with check. The message must be the fixed prefix, the
      // quoted path, and then a reason that itself begins by quoting the path.
      EXPECT_EQ(
          std::string(e.what()).rfind(
              "Cannot open log file '" + path + "': '" + path + "' is ", 0),
          0u)
          << e.what();
    }
  }
  EXPECT_EQ(read_lines(dir.file("target")), (Lines{"kept"}));
  // Refusing the dangling link must not create the folder that its target names.
  EXPECT_FALSE(fs::exists(dir.file("none")));
}

TEST(LogFile, FailedReopenKeepsThePreviousFile) {
  TempDir dir;
  const std::string path = dir.file("logs/app.log");
  LogFile file(path);
  file.write_line("one");
  // The folder holding the open file is moved away and a plain file takes its name, so the reopen
  // cannot succeed. The old descriptor, now under moved/, must keep receiving lines.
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
