// Helpers for the logger tests: a temporary folder and line reading.

#ifndef KORVANE_LOGGER_LOG_TESTUTIL_H_
#define KORVANE_LOGGER_LOG_TESTUTIL_H_

#include <filesystem>
#include <string>
#include <vector>

namespace korvane::logger {

// A fresh folder under the system's temporary folder, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const {
    return (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

// The lines of a file without their line ends; empty when it is missing.
std::vector<std::string> read_lines(const std::string& path);

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOG_TESTUTIL_H_
