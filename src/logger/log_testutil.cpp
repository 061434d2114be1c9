#include "logger/log_testutil.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace korvane::logger {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "korvane-log-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace korvane::logger
