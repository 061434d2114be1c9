/*
 * Writes a single timestamped ERROR line to a log file, creating the file's parent folders first.
 * Any file-system failure returns silently.
 */
#include "korvane/pre_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <system_error>

namespace korvane {

namespace {

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &parts);
  // strftime gives whole seconds only, so ",000" is appended as the millisecond field.
  return std::string(buffer, n) + ",000";
}

}  // namespace

void log_pre_init_error(std::string_view msg, const std::string& path) {
  std::error_code ec;
  std::filesystem::path parent =
      std::filesystem::absolute(path, ec).parent_path();
  // Paths are made absolute first so that a bare file name still has a parent folder to create.
  if (ec) return;
  std::filesystem::create_directories(parent, ec);
  if (ec) return;
  int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string line = local_time_text() + " ERROR korvane ";
  line.append(msg);
  line += "\n";
  // One write, so the line lands whole beside other writers.
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace korvane
