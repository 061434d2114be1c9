/*
 * Tells whether a log path is standard error and copies captured warnings to the terminal once
 * each; echo resumes at seen_, so each captured line is looked at in one call only.
 */
#include "korvane/startup_warnings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace korvane {

// The same device and inode mean the same file, whatever the name, such as "/dev/stderr".
bool is_standard_error(const std::string& path) {
  if (path.empty()) return true;
  struct stat file {};
  struct stat err {};
  if (::stat(path.c_str(), &file) != 0 || ::fstat(STDERR_FILENO, &err) != 0) {
    return false;
  }
  return file.st_dev == err.st_dev && file.st_ino == err.st_ino;
}

void StartupWarnings::echo(const std::string& app_log) noexcept {
  try {
    const std::vector<logger::CaptureSink::Line> lines = capture_.lines();
    const bool on_terminal_already = is_standard_error(app_log);
    for (; seen_ < lines.size(); ++seen_) {
      const logger::CaptureSink::Line& line = lines[seen_];
      if (line.level != logger::Level::kWarning) continue;
      // The insert runs before the terminal test, so a warning already on the terminal is recorded
      // too and its later repeats stay silent.
      if (!printed_.insert(line.text).second || on_terminal_already) continue;
      err_ << "WARNING: " << line.text << std::endl;
    }
  } catch (...) {
    // The warnings are in the application log still.
  }
}

}  // namespace korvane
