#include "korvane/daemon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane {

namespace {

std::string error_text(int err) { return std::strerror(err); }

void report(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Forks once; answers the status for the process that must end, or
// nullopt in the child.
std::optional<int> fork_once(const char* which) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    report(std::string("ERROR: daemon fork ") + which +
           " failed: " + error_text(errno));
    return 1;
  }
  if (pid > 0) return 0;
  return std::nullopt;
}

bool attach_null_device(std::string* reason) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) {
    *reason = error_text(errno);
    return false;
  }
  for (int target : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::dup2(fd, target) < 0) {
      *reason = error_text(errno);
      if (fd > STDERR_FILENO) ::close(fd);
      return false;
    }
  }
  if (fd > STDERR_FILENO) ::close(fd);
  return true;
}

// The PID file the exit hook removes; heap-held so that it outlives
// static destruction.
struct PidHook {
  std::mutex mutex;
  std::string path;
  pid_t owner = 0;
  bool armed = false;
};

PidHook& pid_hook() {
  static PidHook* hook = new PidHook();
  return *hook;
}

void exit_hook() { run_pid_exit_hook(); }

// Why the thing at `path` cannot be the PID file without opening it: a
// symbolic link or an existing non-regular file. nullopt when it is a
// regular file or absent (the open then creates it or says why not).
std::optional<std::string> refuse_pid_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISDIR(st.st_mode)) return error_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return std::nullopt;
}

// Replaces the content of the open file `fd` with this process's id.
// Answers the reason on failure.
std::optional<std::string> write_digits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error_text(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (::ftruncate(fd, 0) != 0) return error_text(errno);
  std::string digits = std::to_string(::getpid());
  ssize_t n = ::write(fd, digits.data(), digits.size());
  if (n < 0) return error_text(errno);
  if (static_cast<size_t>(n) != digits.size()) return error_text(EIO);
  return std::nullopt;
}

}  // namespace

std::optional<int> daemonize() {
  if (std::optional<int> status = fork_once("#1")) return status;
  ::setsid();
  if (std::optional<int> status = fork_once("#2")) return status;
  std::string reason;
  if (!attach_null_device(&reason)) {
    report("ERROR: daemon detach failed: " + reason);
    return 1;
  }
  return std::nullopt;
}

std::optional<std::string> write_pid(const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return "cannot write PID file " + path + ": " + reason;
  };
  // Looked at first so that no link is followed and no FIFO or device is
  // opened; the checks on the descriptor below close the race.
  if (std::optional<std::string> refused = refuse_pid_path(path)) {
    return failure(*refused);
  }
  // O_NONBLOCK: a FIFO put in the PID file's place must not hang start-up.
  int fd =
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) {
    int err = errno;
    // Something took the path's place since the look above. O_NONBLOCK
    // answers ENXIO only for a FIFO without a reader, a socket or a
    // device. ELOOP is a link at the path, or a loop of links on the way
    // to it: only another look tells which.
    if (err == ENXIO) return failure("is not a regular file");
    if (err == ELOOP) {
      if (std::optional<std::string> refused = refuse_pid_path(path)) {
        return failure(*refused);
      }
    }
    return failure(error_text(err));
  }
  std::optional<std::string> reason = write_digits(fd);
  if (::close(fd) != 0 && !reason) reason = error_text(errno);
  if (reason) return failure(*reason);
  return std::nullopt;
}

void remove_pid(const std::string& path) noexcept {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[32];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return;
  if (std::string_view(buffer, n) != std::to_string(::getpid())) return;
  ::unlink(path.c_str());
}

void remove_pid_at_exit(const std::string& path) {
  PidHook& hook = pid_hook();
  std::lock_guard<std::mutex> lock(hook.mutex);
  static bool registered = false;
  if (!registered) {
    std::atexit(exit_hook);
    registered = true;
  }
  hook.path = path;
  hook.owner = ::getpid();
  hook.armed = true;
}

void run_pid_exit_hook() noexcept {
  PidHook& hook = pid_hook();
  std::lock_guard<std::mutex> lock(hook.mutex);
  if (!hook.armed || hook.owner != ::getpid()) return;
  hook.armed = false;
  remove_pid(hook.path);
}

}  // namespace korvane
