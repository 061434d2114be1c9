/*
 * Reads a whole file through an ifstream and returns its lines; a missing or unreadable file
 * yields an empty vector.
 */
#include "logger/log_testutil.h"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

namespace korvane::logger {

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace korvane::logger
