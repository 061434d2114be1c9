// Helpers for the logger tests: a temporary folder and line reading.

#ifndef KORVANE_LOGGER_LOG_TESTUTIL_H_
#define KORVANE_LOGGER_LOG_TESTUTIL_H_

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace korvane::logger {

using testing::TempDir;

// The lines of a file without their line ends; empty when it is missing.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOG_TESTUTIL_H_
