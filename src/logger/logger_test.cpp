/*
 * Exercises the service logger end to end. Each fixture test points the application log at a
 * temporary folder, logs, then reads the file back to check layout, escaping, levels and
 * correlation ids. CaptureSink runs alongside to expose the escaped texts and audit lines as
 * handed to the outputs. The rotation test runs eight writer threads against twenty
 * rename-and-reopen cycles and checks that each line lands in exactly one file.
 */
#include "logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "logger/log_testutil.h"

namespace korvane::logger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using Lines = std::vector<std::string>;

class LoggerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The id is thread_local, so without this it would leak into the next test running on the main
    // thread.
    set_correlation_id(std::nullopt);
    LoggingSettings settings;
    settings.log_level = "info";
    setup_logging(settings);  // back to standard error, files closed
  }

  // Defaults to debug, so most tests see every line from debug upward.
  LoggingSettings file_settings(const std::string& level = "debug") const {
    LoggingSettings settings;
    settings.log_level = level;
    settings.app_log = dir_.file("logs/app.log");
    return settings;
  }

  Lines app_lines() const { return read_lines(dir_.file("logs/app.log")); }

  TempDir dir_;
};

// In the child no setup has run, so the default applies: info passes, debug is dropped, and
// standard error holds exactly one plain line with "-" as its id.
TEST(LoggerBeforeSetup, WritesToStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  EXPECT_EXIT(
      {
        debug("hidden debug line");
        info("first line");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^[0-9-]+ [0-9:,]+ INFO \\[-\\] first line\n$");
}

// Two workers log 300 lines each under their own ids while the main thread keeps "main-id"; ids
// must never cross threads, in captures or in the file.
TEST_F(LoggerTest, CorrelationIdIsPerThread) {
  EXPECT_EQ(get_correlation_id(), "");
  set_correlation_id("main-id");
  EXPECT_EQ(get_correlation_id(), "main-id");

  setup_logging(file_settings());
  CaptureSink capture;
  constexpr int kLines = 300;
  auto worker = [](const std::string& id, const std::string& tag) {
    EXPECT_EQ(get_correlation_id(), "");  // a new thread has none
    set_correlation_id(id);
    for (int i = 0; i < kLines; ++i) info(tag + " " + std::to_string(i));
    set_correlation_id(std::nullopt);
    EXPECT_EQ(get_correlation_id(), "");
  };
  std::thread a(worker, "id-a", "from-a");
  std::thread b(worker, "id-b", "from-b");
  a.join();
  b.join();
  EXPECT_EQ(get_correlation_id(), "main-id");

  const auto lines = capture.lines();
  // Two workers times 300 lines gives 600.
  ASSERT_EQ(lines.size(), 2u * kLines);
  for (const auto& line : lines) {
    const bool from_a = line.text.starts_with("from-a");
    EXPECT_EQ(line.correlation_id, from_a ? "id-a" : "id-b") << line.text;
  }
  const Lines written = app_lines();
  ASSERT_EQ(written.size(), 2u * kLines);
  for (const auto& line : written) {
    // "] " closes the id bracket in the plain layout, so this finds the text start.
    const bool from_a = line.find("] from-a ") != std::string::npos;
    EXPECT_THAT(line, HasSubstr(from_a ? " [id-a] " : " [id-b] "));
  }
}

// Collects the lines of `base` and of every file rotated away from it.
Lines all_rotated_lines(const fs::path& dir, const std::string& base) {
  Lines lines;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.path().filename().string().starts_with(base)) continue;
    for (auto& line : read_lines(entry.path().string())) {
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

TEST_F(LoggerTest, ReopenWhileEightThreadsLogLosesNoLine) {
  LoggingSettings settings = file_settings("info");
  settings.audit_log = dir_.file("logs/audit.log");
  setup_logging(settings);

  constexpr int kThreads = 8;
  std::atomic<bool> stop = false;
  std::vector<int> written(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread alone writes its own counter; the main thread reads it only after join.
    threads.emplace_back([t, &stop, &count = written[t]] {
      set_correlation_id("thread-" + std::to_string(t));
      // Runs until stop is set and at least 200 pairs are written, so each thread writes at least
      // 200 app lines and 200 audit records.
      while (!stop.load() || count < 200) {
        info("t=" + std::to_string(t) + " n=" + std::to_string(count));
        AuditRecord record;
        record.source = "t" + std::to_string(t);
        record.duration_ms = count;
        EXPECT_NO_THROW(write_audit(record));
        ++count;
      }
    });
  }
  for (int rotation = 1; rotation <= 20; ++rotation) {
    // On purpose: lines are written between two rotations.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::string suffix = "." + std::to_string(rotation);
    // A line written between rename and reopen lands in the renamed file, which all_rotated_lines
    // still collects.
    fs::rename(dir_.file("logs/app.log"), dir_.file("logs/app.log") + suffix);
    fs::rename(dir_.file("logs/audit.log"),
               dir_.file("logs/audit.log") + suffix);
    reopen_logs();
  }
  stop = true;
  for (auto& thread : threads) thread.join();

  std::set<std::string> expected_app;
  std::set<std::string> expected_audit;
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += written[t];
    for (int n = 0; n < written[t]; ++n) {
      expected_app.insert("t=" + std::to_string(t) + " n=" + std::to_string(n));
      expected_audit.insert("source=t" + std::to_string(t) +
                            " user=- alias=- duration_ms=" + std::to_string(n));
    }
  }
  const Lines app =
      all_rotated_lines(std::filesystem::path(dir_.path()) / "logs", "app.log");
  // Equal size plus an equal set of distinct lines means none was lost or duplicated.
  ASSERT_EQ(app.size(), total);
  std::set<std::string> seen;
  for (const auto& line : app) {
    // Drops the time, level and id prefix, keeping the text after "] ".
    seen.insert(line.substr(line.find("] ") + 2));
  }
  EXPECT_EQ(seen, expected_app);

  const Lines audit = all_rotated_lines(
      std::filesystem::path(dir_.path()) / "logs", "audit.log");
  ASSERT_EQ(audit.size(), total);
  seen.clear();
  for (const auto& line : audit) {
    const size_t start = line.find("source=");
    // Keeps "source=... user=- alias=- duration_ms=n", which is unique per thread and count.
    seen.insert(line.substr(start, line.find(" status=") - start));
  }
  EXPECT_EQ(seen, expected_audit);
}

TEST_F(LoggerTest, ClientValueCannotStartALine) {
  setup_logging(file_settings());
  // Shaped like a real plain line, so an unescaped separator would make it look logged.
  const std::string forged = "2026-12-14 17:00:00,123 ERROR [x] forged";
  // Each value is a line break or other control sequence that the escaping must render as text.
  const Lines values = {"\n",       "\r",           "\r\n",
                        "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9",
                        "\x0b",     "\x0c",         "\x1c"};
  for (const auto& separator : values) {
    info("user=bob" + separator + forged);
  }
  // A format call made through spdlog directly goes through the same escaping.
  service_logger()->warn("via spdlog {}", "a\nb");
  const Lines lines = app_lines();
  // Nine forged values plus the spdlog line give ten lines.
  ASSERT_EQ(lines.size(), values.size() + 1);
  for (size_t i = 0; i < values.size(); ++i) {
    // After "user=bob" a literal backslash starts the escape, and "forged" stays on the same line.
    EXPECT_THAT(lines[i], MatchesRegex(".* INFO \\[-\\] user=bob\\\\.*forged"));
  }
  EXPECT_THAT(lines.back(), HasSubstr("WARNING [-] via spdlog a\\nb"));
}

TEST_F(LoggerTest, JsonFormatIsOneObjectPerLine) {
  LoggingSettings settings = file_settings();
  // Upper case is accepted; the audit file then uses json as well.
  settings.app_log_format = "JSON";
  settings.audit_log = dir_.file("logs/audit.log");
  setup_logging(settings);
  info("no request");
  set_correlation_id("req-1");
  warning("quote \" backslash \\ line\nfeed \xE2\x80\xA8 end");
  write_audit({.source = "::1", .status = 200, .correlation_id = "req-1"});

  const Lines lines = app_lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "info");
  // Logged before any id was set, so the id is null rather than "-".
  EXPECT_TRUE(first["correlation_id"].is_null());
  EXPECT_EQ(first["message"], "no request");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["level"], "warning");
  EXPECT_EQ(second["correlation_id"], "req-1");
  // The quote and backslash come back unchanged after JSON parsing, while the newline and U+2028
  // stay as escape text because they were escaped before JSON encoding.
  EXPECT_EQ(second["message"], "quote \" backslash \\ line\\nfeed \\u2028 end");

  const Lines audit = read_lines(dir_.file("logs/audit.log"));
  ASSERT_EQ(audit.size(), 1u);
  const auto record = nlohmann::json::parse(audit[0]);
  EXPECT_EQ(record["source"], "::1");
  EXPECT_EQ(record["status"], 200);
  // pid was left absent, which json shows as null.
  EXPECT_TRUE(record["pid"].is_null());
}

struct LevelCase {
  std::string log_level;
  std::optional<std::string> app_log_level;
  Lines expected;
};

// app_log_level, when present, overrides log_level; for example "critical" with "INFO" passes info
// and above.
TEST_F(LoggerTest, LevelFiltering) {
  const std::vector<LevelCase> cases = {
      {"warn", std::nullopt, {"WARNING", "ERROR"}},
      {"WARNING", std::nullopt, {"WARNING", "ERROR"}},
      {"Debug", std::nullopt, {"DEBUG", "INFO", "WARNING", "ERROR"}},
      {"trace", std::nullopt, {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"}},
      {"info", "error", {"ERROR"}},
      {"critical", "INFO", {"INFO", "WARNING", "ERROR"}},
      {"critical", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    LoggingSettings settings = file_settings(c.log_level);
    settings.app_log_level = c.app_log_level;
    setup_logging(settings);
    // Removing the file and reopening gives each case an empty file of its own.
    fs::remove(settings.app_log);
    reopen_logs();
    log(Level::kTrace, "x");
    debug("x");
    info("x");
    warning("x");
    error("x");
    Lines levels;
    for (const auto& line : app_lines()) {
      // The level word starts at index 24: the date (10), a blank, the time with milliseconds (12)
      // and a blank add up to 24.
      levels.push_back(line.substr(24, line.find(' ', 24) - 24));
    }
    EXPECT_EQ(levels, c.expected)
        << c.log_level << " / " << c.app_log_level.value_or("none");
  }
}

// "loud" falls back to warning, so info is dropped and the only line is the warning about the
// name; the empty capture shows the logger filtered it.
TEST_F(LoggerTest, UnknownLevelMeansWarningAndIsReported) {
  CaptureSink capture;
  setup_logging(file_settings("loud"));
  info("dropped");
  const Lines lines = app_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              HasSubstr("WARNING [-] Unknown log level 'loud', using warning"));
  EXPECT_FALSE(capture.contains("dropped"));
}

// The audit file sits in a folder of its own that setup must create; level error does not filter
// audit records.
TEST_F(LoggerTest, AuditRecordFieldsInOrder) {
  LoggingSettings settings = file_settings("error");
  settings.audit_log = dir_.file("audit/audit.log");
  setup_logging(settings);
  CaptureSink capture;
  set_correlation_id("thread-id");
  // "say hi" holds a blank and so is quoted; container_id and image_id stay absent and show "-";
  // the line shows req-9, not the thread's id.
  AuditRecord record{.source = "192.0.2.1",
                     .user = "alice",
                     .alias = "say hi",
                     .duration_ms = 1,
                     .status = 422,
                     .app_code = "execution_failed",
                     .correlation_id = "req-9",
                     .exit_code = 3,
                     .pid = 77};
  write_audit(record);

  const Lines audit = read_lines(settings.audit_log);
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_THAT(audit[0],
              MatchesRegex("[0-9-]+ [0-9:,]+ source=192\\.0\\.2\\.1 user=alice "
                           "alias=\"say hi\" duration_ms=1 status=422 "
                           "app_code=execution_failed correlation_id=req-9 "
                           "exit_code=3 pid=77 container_id=- image_id=-"));
  // Captures hold exactly the line written to the audit file.
  EXPECT_EQ(capture.audit_lines(), audit);
  // Level error drops nothing here because no app lines were logged; audit went to its own file.
  EXPECT_TRUE(app_lines().empty());
}

TEST_F(LoggerTest, AuditWithoutAuditLogGoesToTheAppLogWhateverTheLevel) {
  setup_logging(file_settings("error"));
  set_correlation_id("req-2");
  // At level error the record still appears, as an info line carrying the thread's id "req-2".
  write_audit({.source = "-", .status = 503, .correlation_id = "req-2"});
  const Lines lines = app_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" INFO [req-2] audit: source=- user=- "
                                  "alias=- duration_ms=0 status=503 "));
}

TEST_F(LoggerTest, SetupReplacesThePreviousSetup) {
  setup_logging(file_settings());
  info("first");
  LoggingSettings second = file_settings();
  second.app_log = dir_.file("other/app.log");
  // The first file keeps only "first"; later lines go to the new path.
  setup_logging(second);
  info("second");
  EXPECT_EQ(app_lines().size(), 1u);
  const Lines other = read_lines(second.app_log);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_THAT(other[0], HasSubstr("] second"));
}

TEST_F(LoggerTest, FailedSetupKeepsThePreviousSetup) {
  setup_logging(file_settings());
  // "blocker" is a regular file, so no folder can be made beneath it and setup must throw.
  std::ofstream(dir_.file("blocker")) << "x";
  LoggingSettings broken = file_settings();
  broken.audit_log = dir_.file("blocker/audit.log");
  EXPECT_THROW(setup_logging(broken), std::runtime_error);
  // The line must reach the file from the first setup.
  info("still here");
  ASSERT_EQ(app_lines().size(), 1u);
  EXPECT_THAT(app_lines()[0], HasSubstr("] still here"));
}

TEST_F(LoggerTest, ServiceLoggerIsRegisteredInSpdlog) {
  setup_logging(file_settings());
  CaptureSink capture;
  set_correlation_id("req-3");
  // The registry holds the very same object, not a copy.
  ASSERT_EQ(spdlog::get("korvane"), service_logger());
  // Formatting by spdlog happens before the sink sees the text "code 7".
  spdlog::get("korvane")->error("code {}", 7);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Level::kError);
  EXPECT_EQ(lines[0].text, "code 7");
  EXPECT_EQ(lines[0].correlation_id, "req-3");
  EXPECT_THAT(app_lines().at(0), HasSubstr(" ERROR [req-3] code 7"));
  capture.clear();
  EXPECT_TRUE(capture.lines().empty());
}

}  // namespace
}  // namespace korvane::logger
