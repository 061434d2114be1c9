#include "config/log_reopen.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "config/config.h"
#include "logger/logger.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

class LogReopenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    logger::setup_logging(logger::LoggingSettings{});  // files closed
  }
  testing::TempDir dir_;
};

// The latest reopening decides the health record, whoever asked for it; a
// failure also reaches the caller.
TEST_F(LogReopenTest, EachOutcomeIsRecordedAndAFailureRethrown) {
  logger::LoggingSettings settings;
  settings.app_log = dir_.file("app.log");
  settings.audit_log = dir_.file("audit.log");
  logger::setup_logging(settings);
  Config config;
  config.record_startup_success();
  reopen_logs_recorded(config);
  EXPECT_TRUE(config.get_health_status().is_current);

  // Rotated, and a folder put where the audit log is to be made.
  fs::rename(dir_.file("audit.log"), dir_.file("audit.log.1"));
  fs::create_directory(dir_.file("audit.log"));
  EXPECT_THROW(reopen_logs_recorded(config), std::runtime_error);
  const HealthStatus failed = config.get_health_status();
  EXPECT_FALSE(failed.is_current);
  EXPECT_THROW(reopen_logs_recorded(config), std::runtime_error);

  fs::remove(dir_.file("audit.log"));
  reopen_logs_recorded(config);
  const HealthStatus mended = config.get_health_status();
  EXPECT_TRUE(mended.is_current);
  // Reopening is no reload: the time of the last one stays.
  EXPECT_EQ(mended.last_successful_reload, failed.last_successful_reload);
  EXPECT_TRUE(fs::is_regular_file(dir_.file("audit.log")));
}

}  // namespace
}  // namespace korvane
