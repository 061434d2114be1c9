// An append-only log destination that can be reopened at its path, as log
// rotation needs.
//
// Thread-safe: write_line and reopen share one mutex, so a line goes
// whole either to the file open before a reopen or to the one after it.

#ifndef KORVANE_LOGGER_LOG_FILE_H_
#define KORVANE_LOGGER_LOG_FILE_H_

#include <string>
#include <string_view>

#include "core/mutex.h"

namespace korvane::logger {

class LogFile {
 public:
  // Opens `path` for appending (mode 0640 before umask), creating missing
  // parent folders (0750). No link is followed anywhere on the path; the
  // file must be a regular file and it and its folders trusted (see
  // open_trusted_append in core/trusted_dir.h). "/dev/stdout" and
  // "/dev/stderr" use the process's own descriptors 1 and 2 and are never
  // reopened. Throws std::runtime_error naming the path and the reason
  // when the file cannot be opened.
  explicit LogFile(std::string path);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes `line` and a line feed with one write(2). Returns false when the
  // line could not be written whole.
  bool write_line(std::string_view line);

  // Opens the path again and switches to the new file. Throws
  // std::runtime_error when it cannot be opened; the previous file then
  // stays in use.
  void reopen();

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const bool owned_;  // false for the process's standard streams
  Mutex mutex_;
  int fd_ GUARDED_BY(mutex_);
};

}  // namespace korvane::logger

#endif  // KORVANE_LOGGER_LOG_FILE_H_
