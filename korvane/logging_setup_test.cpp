/*
 * Tests logging_settings in two cases: a full AppLog split into path, level and format, and an
 * AppLog holding only a path, followed by empty values.
 */
#include "korvane/logging_setup.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

TEST(LoggingSetupTest, TakesLevelPathsAndAppLogParts) {
  Settings s;
  s.set("LogLevel", Value("INFO"));
  // Path, level and format are separated by spaces.
  s.set("AppLog", Value("/srv/logs/app.log debug json"));
  s.set("AuditLog", Value("/srv/logs/audit.log"));
  logger::LoggingSettings out = logging_settings(s);
  EXPECT_EQ(out.log_level, "INFO");
  EXPECT_EQ(out.app_log, "/srv/logs/app.log");
  EXPECT_EQ(out.app_log_level, "debug");
  EXPECT_EQ(out.app_log_format, "json");
  EXPECT_EQ(out.audit_log, "/srv/logs/audit.log");
}

TEST(LoggingSetupTest, PathAloneAndEmptyValues) {
  Settings s;
  s.set("AppLog", Value("/dev/stderr"));
  logger::LoggingSettings out = logging_settings(s);
  EXPECT_EQ(out.app_log, "/dev/stderr");
  // Given only a path, the level stays unset and the format comes out "plain".
  EXPECT_EQ(out.app_log_level, std::nullopt);
  EXPECT_EQ(out.app_log_format, "plain");
  // An empty AppLog skips parsing, so the new result's app_log is empty and no longer
  // "/dev/stderr".
  s.set("AppLog", Value(""));
  s.set("AuditLog", Value(""));
  out = logging_settings(s);
  EXPECT_EQ(out.app_log, "");
  EXPECT_EQ(out.audit_log, "");
}

}  // namespace
}  // namespace korvane
