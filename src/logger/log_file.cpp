/*
 * Owns an append descriptor for a log path, or borrows descriptor 1 or 2 for the two
 * standard-stream names. write_line appends whole lines under the mutex, and reopen swaps in a
 * fresh descriptor for the same path. The destructor closes only a descriptor that was opened
 * here.
 */
#include "logger/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "core/trusted_dir.h"

namespace korvane::logger {
namespace {

int standard_stream(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  return -1;
}

// Folders made for a log file: the service's and its group's only.
constexpr mode_t kLogDirMode = 0750;
constexpr mode_t kLogFileMode = 0640;

int open_for_append(const std::string& path) {
  // A C path ends at its first NUL, so the rest of such a path could never be opened as named; it
  // is refused before any folder is touched.
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error("Cannot open log file: the path holds a NUL byte");
  }
  // Lines written into another account's file, or through a link it
  // planted, would land where that account chose.
  TrustedDir file = open_trusted_append(path, kLogDirMode, kLogFileMode);
  if (!file.fd.valid()) {
    throw std::runtime_error("Cannot open log file '" + path +
                             "': " + file.reason);
  }
  return file.fd.release();
}

}  // namespace

// fd_ is set from owned_, which works only because the header declares owned_ before fd_. If the
// open throws, no LogFile exists.
LogFile::LogFile(std::string path)
    : path_(std::move(path)),
      owned_(standard_stream(path_) < 0),
      fd_(owned_ ? open_for_append(path_) : standard_stream(path_)) {}

LogFile::~LogFile() {
  if (owned_) ::close(fd_);
}

bool LogFile::write_line(std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer += '\n';
  std::string_view rest = buffer;
  MutexLock lock(mutex_);
  while (!rest.empty()) {
    const ssize_t written = ::write(fd_, rest.data(), rest.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

void LogFile::reopen() {
  if (!owned_) return;
  // The open happens before the lock is taken, so writers do not wait on it, and a throw leaves
  // fd_ as it was. The old descriptor is closed only after the lock is released.
  int fd = open_for_append(path_);
  {
    MutexLock lock(mutex_);
    std::swap(fd, fd_);
  }
  ::close(fd);
}

}  // namespace korvane::logger
