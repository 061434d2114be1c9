#include "logger/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace korvane::logger {
namespace {

int standard_stream(const std::string& path) {
  if (path == "/dev/stdout") return STDOUT_FILENO;
  if (path == "/dev/stderr") return STDERR_FILENO;
  return -1;
}

[[noreturn]] void fail(const std::string& path, const std::error_code& ec) {
  throw std::runtime_error("Cannot open log file '" + path +
                           "': " + ec.message());
}

int open_for_append(const std::string& path) {
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) fail(path, ec);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(path, std::error_code(errno, std::generic_category()));
  return fd;
}

}  // namespace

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
  std::lock_guard lock(mutex_);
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
  int fd = open_for_append(path_);
  {
    std::lock_guard lock(mutex_);
    std::swap(fd, fd_);
  }
  ::close(fd);
}

}  // namespace korvane::logger
