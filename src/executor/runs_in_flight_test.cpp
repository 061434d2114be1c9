/*
 * Tests the shutdown path of RunsInFlight with real child processes: end_all() must kill recorded
 * process groups, remove recorded folders and log one warning per run still registered, and
 * whatever is recorded afterwards must be ended at once.
 */
#include "executor/runs_in_flight.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "executor/child_process.h"
#include "logger/logger.h"
#include "testing/eventually.h"
#include "testing/process_end.h"
#include "testing/temp_dir.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

ChildProcess start(const std::string& command) {
  Result<ChildProcess> child =
      ChildProcess::start(command, nullptr, std::nullopt);
  // Throws so that a child that fails to start fails the test loudly.
  if (!child) throw std::runtime_error(child.error().message);
  return std::move(*child);
}

// A shell with a background child that holds no pipe: both are ended.
TEST(RunsInFlightTest, EndAllEndsGroupsAndFoldersOneLineEach) {
  testing::TempDir dir;
  const std::string run_dir = dir.mkdir("run");
  dir.write("run/in/file.txt", "x");
  ChildProcess shell =
      start("sleep 300 >/dev/null 2>&1 & echo $!; exec sleep 300");
  RunsInFlight runs;
  const std::shared_ptr<RunsInFlight::Run> busy = runs.enter();
  const std::shared_ptr<RunsInFlight::Run> idle = runs.enter();
  // idle records nothing and done leaves before end_all(), so exactly two lines are expected:
  // busy's and idle's "nothing under way yet".
  const std::shared_ptr<RunsInFlight::Run> done = runs.enter();
  ASSERT_TRUE(busy->set_run_dir(run_dir));
  busy->set_process_group(shell.pid());
  runs.leave(done);
  logger::CaptureSink capture;
  runs.end_all();
  ChildOutcome out = shell.collect(std::chrono::seconds(60));
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.returncode, -9);
  EXPECT_TRUE(
      korvane::testing::process_ends(std::atoi(out.stdout_bytes.c_str())));
  EXPECT_FALSE(fs::exists(run_dir));
  const std::vector<logger::CaptureSink::Line> lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = "Ended a run still in flight at shutdown: ";
  EXPECT_EQ(lines[0].level, logger::Level::kWarning);
  std::vector<std::string> texts = {lines[0].text, lines[1].text};
  // Sorted because the set orders runs by pointer, leaving the log order unfixed.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts[0], prefix + "nothing under way yet");
  EXPECT_EQ(texts[1], prefix + "process group " + std::to_string(shell.pid()) +
                          ", run folder '" + run_dir + "'");
}

// After the end, a run that records a group has it killed at once, one
// that records a folder is told to give up, and no run enters.
TEST(RunsInFlightTest, WhatIsRecordedAfterTheEndIsEndedAtOnce) {
  RunsInFlight runs;
  const std::shared_ptr<RunsInFlight::Run> late = runs.enter();
  runs.end_all();
  EXPECT_THROW(runs.enter(), std::runtime_error);
  // After the end, the path is refused without being touched.
  EXPECT_FALSE(late->set_run_dir("/nonexistent/run"));
  ChildProcess shell = start("exec sleep 300");
  late->set_process_group(shell.pid());
  ChildOutcome out = shell.collect(std::chrono::seconds(60));
  EXPECT_EQ(out.returncode, -9);
}

}  // namespace
}  // namespace korvane
