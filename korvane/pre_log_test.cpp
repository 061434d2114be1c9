/*
 * Tests log_pre_init_error in three ways: two calls append two lines under newly created nested
 * folders, the time written is local rather than UTC, and file-system failures neither throw nor
 * change other files.
 */
#include "korvane/pre_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "korvane/testutil.h"

namespace korvane {
namespace {

using testutil::TempDir;

TEST(PreLogTest, AppendsOneLocalTimeLine) {
  TempDir dir;
  std::string path = dir.file("deep/er/app.log");
  log_pre_init_error("Configuration file not found: /x", path);
  log_pre_init_error("again", path);
  std::optional<std::string> text = testutil::read_file(path);
  ASSERT_TRUE(text.has_value());
  // regex_match must cover the whole text, so nothing may come before, between or after the two
  // lines.
  std::regex line(
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR korvane "
      "Configuration file not found: /x\n"
      "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,000 ERROR korvane again\n");
  EXPECT_TRUE(std::regex_match(*text, line)) << *text;
}

TEST(PreLogTest, UsesLocalTime) {
  TempDir dir;
  std::string path = dir.file("app.log");
  setenv("TZ", "Etc/GMT-14", 1);  // UTC+14: never the UTC date and hour
  tzset();
  std::time_t now = std::time(nullptr);
  log_pre_init_error("tz", path);
  unsetenv("TZ");
  tzset();
  std::tm parts{};
  // Example: at 03:00 UTC the local hour is 17, so " 17:" must appear in the line.
  std::time_t shifted = now + 14 * 3600;
  gmtime_r(&shifted, &parts);
  char hour[8];
  std::strftime(hour, sizeof hour, " %H:", &parts);
  EXPECT_NE(testutil::read_file(path)->find(hour), std::string::npos);
}

TEST(PreLogTest, FailuresAreSilent) {
  TempDir dir;
  dir.write("file", "x");
  // A file where the folder should be, and a folder where the file should be.
  log_pre_init_error("m", dir.file("file/app.log"));
  dir.mkdir("app.log");
  log_pre_init_error("m", dir.file("app.log"));
  // Neither failed call may have written into or replaced the plain file named "file".
  EXPECT_EQ(testutil::read_file(dir.file("file")), "x");
}

}  // namespace
}  // namespace korvane
