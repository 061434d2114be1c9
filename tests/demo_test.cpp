// The `make run` demo as a new user meets it: scripts/demo-run starts the
// binary under test, and the curl lines it prints are run as printed by
// /bin/sh against it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "config/settings.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::SizeIs;

std::string source_dir() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

// The lines of `text` that start with "  curl ".
std::vector<std::string> curl_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("  curl ", 0) == 0) lines.push_back(line);
  }
  return lines;
}

TEST(DemoE2eTest, PrintedCurlLinesShowStatusAndReason) {
  TempDir run;
  const int port = free_port();
  Process::Options options;
  for (const ParamDef& def : PARAM_DEFS) {
    options.env.emplace_back(key_to_env(def.key), std::nullopt);
  }
  options.env.emplace_back("KORVANE_DEMO_PORT", std::to_string(port));
  options.env.emplace_back("KORVANE_DEMO_RUN_DIR", run.file("state"));
  // <build>/korvane/korvane: demo-run takes the build folder.
  const std::string build = fs::path(binary()).parent_path().parent_path();
  Process demo({"/bin/bash", source_dir() + "/scripts/demo-run", build},
               options);

  const std::string health =
      "http://127.0.0.1:" + std::to_string(port) + "/internal/health/check";
  testutil::eventually(
      [&] { return !demo.running() || http("GET", health).status != 0; });
  ASSERT_TRUE(demo.running()) << demo.err();
  const std::vector<std::string> lines = curl_lines(demo.out());
  ASSERT_THAT(lines, SizeIs(2)) << demo.out();

  Finished echo = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", lines[0]}));
  EXPECT_EQ(echo.status, 0) << echo.err;
  EXPECT_THAT(echo.out, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(echo.out, HasSubstr("\r\n\r\nhi\n"));
  EXPECT_EQ(echo.err, "");

  Finished fruit = run_to_end(std::make_unique<Process>(
      std::vector<std::string>{"/bin/sh", "-c", lines[1]}));
  EXPECT_EQ(fruit.status, 0) << fruit.err;
  EXPECT_THAT(fruit.out, HasSubstr("HTTP/1.1 404 No such fruit\r\n"));
  EXPECT_EQ(fruit.err, "");

  demo.signal(SIGTERM);
  EXPECT_EQ(demo.wait(), 0) << demo.err();
}

}  // namespace
}  // namespace korvane::e2e
