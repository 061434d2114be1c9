/*
 * Tests is_standard_error on standard error, an ordinary file and a missing file, and
 * StartupWarnings' rules: warnings only, each text once, and nothing when the application log is
 * standard error.
 */
#include "korvane/startup_warnings.h"

#include <gtest/gtest.h>

#include <sstream>

#include "korvane/testutil.h"
#include "logger/logger.h"

namespace korvane {
namespace {

using testutil::TempDir;

TEST(StartupWarningsTest, WhatIsStandardError) {
  TempDir dir;
  EXPECT_TRUE(is_standard_error(""));
  EXPECT_TRUE(is_standard_error("/dev/stderr"));
  EXPECT_FALSE(is_standard_error(dir.write("app.log", "")));
  // A missing file cannot be examined, so it is never standard error.
  EXPECT_FALSE(is_standard_error(dir.file("absent.log")));
}

TEST(StartupWarningsTest, EachWarningOnceAndOnlyWarnings) {
  TempDir dir;
  const std::string app_log = dir.write("app.log", "");
  std::ostringstream err;
  StartupWarnings warnings(err);
  warnings.mark_printed("printed before");
  logger::warning("unknown key 'timout'");
  logger::info("not a warning");
  logger::error("not a warning either");
  // Marked as printed before it was logged, so it is skipped; the info and error lines above are
  // skipped for their level.
  logger::warning("printed before");
  warnings.echo(app_log);
  EXPECT_EQ(err.str(), "WARNING: unknown key 'timout'\n");
  // Nothing new was captured since the last call, so nothing more is printed.
  warnings.echo(app_log);
  EXPECT_EQ(err.str(), "WARNING: unknown key 'timout'\n");
  // With the application log on standard error, the line is there already.
  logger::warning("on the terminal already");
  // This call moves past the new warning without printing it, so the next call, although its log
  // is a file, finds nothing left.
  warnings.echo("");
  warnings.echo(app_log);
  EXPECT_EQ(err.str(), "WARNING: unknown key 'timout'\n");
}

}  // namespace
}  // namespace korvane
