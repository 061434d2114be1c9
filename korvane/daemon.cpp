#include "korvane/daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "core/util.h"

namespace korvane {

namespace {


// The byte the detached process sends once it serves.
constexpr char kReadyWord[] = "R";
// How long the waiting parent still copies the detached process's text
// once the outcome is known.
constexpr std::chrono::seconds kTextDrainWait(5);

void report(const std::string& line) {
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// A close-on-exec pipe whose ends are above the standard descriptors,
// even when the service was started with some of those closed.
bool make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > STDERR_FILENO) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (moved < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    ::close(fds[i]);
    fds[i] = moved;
  }
  return true;
}

void close_both(const int fds[2]) {
  ::close(fds[0]);
  ::close(fds[1]);
}

// The write end of the pipe on which the detached process reports that it
// serves; -1 outside a detached process and once reported.
std::atomic<int>& ready_fd() {
  static std::atomic<int> fd{-1};
  return fd;
}

// Forks once; answers the status for the process that must end, or
// nullopt in the child.
std::optional<int> fork_once(const char* which) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    report(std::string("ERROR: daemon fork ") + which +
           " failed: " + errno_text(errno));
    return 1;
  }
  if (pid > 0) return 0;
  return std::nullopt;
}

// Standard input and output lead to the null device; standard error to
// `error_fd` (the pipe to the waiting parent) until report_ready().
bool attach_null_device(int error_fd, std::string* reason) {
  std::fflush(stdout);
  std::fflush(stderr);
  int fd = ::open("/dev/null", O_RDWR);
  if (fd < 0) {
    *reason = errno_text(errno);
    return false;
  }
  for (int target : {STDIN_FILENO, STDOUT_FILENO}) {
    if (::dup2(fd, target) < 0) {
      *reason = errno_text(errno);
      if (fd > STDERR_FILENO) ::close(fd);
      return false;
    }
  }
  if (fd > STDERR_FILENO) ::close(fd);
  if (::dup2(error_fd, STDERR_FILENO) < 0) {
    *reason = errno_text(errno);
    return false;
  }
  return true;
}

// Copies what is readable on `fd` to standard error; false at its end.
bool copy_text(int fd) {
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  for (ssize_t done = 0; done < n;) {
    ssize_t w = ::write(STDERR_FILENO, buffer + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += w;
  }
  return true;
}

// Reads the status pipe once; sets `*ready` on the ready word. False at
// its end.
bool read_status(int fd, bool* ready) {
  char word = 0;
  ssize_t got = ::read(fd, &word, 1);
  if (got == 1 && word == kReadyWord[0]) *ready = true;
  return got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN));
}

// The parent's side of the detach: copies the detached process's standard
// error until it reports that it serves (0) or ends without saying so (1).
// Once the status pipe has ended, the text still coming is copied for a
// while, not for as long as some other process might hold the pipe.
int wait_for_start(int status_fd, int text_fd) {
  bool ready = false;
  bool status_open = true;
  bool text_open = true;
  std::chrono::steady_clock::time_point drain_until;
  while (text_open) {
    int timeout = -1;
    if (!status_open) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          drain_until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      timeout = static_cast<int>(left.count());
    }
    pollfd fds[2] = {{text_fd, POLLIN, 0},
                     {status_open ? status_fd : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (fds[0].revents != 0) text_open = copy_text(text_fd);
    if (fds[1].revents != 0 && !read_status(status_fd, &ready)) {
      status_open = false;
      drain_until = std::chrono::steady_clock::now() + kTextDrainWait;
    }
  }
  // The text may end first; the word, if sent, is there by then.
  pollfd last = {status_fd, POLLIN, 0};
  if (!ready && status_open && ::poll(&last, 1, 0) == 1) {
    read_status(status_fd, &ready);
  }
  return ready ? 0 : 1;
}

// The invoking process after the first fork (`first` is the child's id,
// or negative when the fork failed): the start's outcome.
int outcome_as_parent(pid_t first, const int status_pipe[2],
                      const int text_pipe[2]) {
  if (first < 0) {
    report("ERROR: daemon fork #1 failed: " + errno_text(errno));
    close_both(status_pipe);
    close_both(text_pipe);
    return 1;
  }
  ::close(status_pipe[1]);
  ::close(text_pipe[1]);
  int status = wait_for_start(status_pipe[0], text_pipe[0]);
  ::close(status_pipe[0]);
  ::close(text_pipe[0]);
  int raw = 0;
  while (::waitpid(first, &raw, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

void ensure_standard_descriptors() noexcept {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this very one.
    int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

std::optional<int> daemonize() {
  int status_pipe[2];
  int text_pipe[2];
  if (!make_pipe(status_pipe)) {
    report("ERROR: daemon detach failed: " + errno_text(errno));
    return 1;
  }
  if (!make_pipe(text_pipe)) {
    report("ERROR: daemon detach failed: " + errno_text(errno));
    close_both(status_pipe);
    return 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t first = ::fork();
  if (first != 0) return outcome_as_parent(first, status_pipe, text_pipe);
  ::close(status_pipe[0]);
  ::close(text_pipe[0]);
  ::setsid();
  if (std::optional<int> status = fork_once("#2")) return status;
  std::string reason;
  if (!attach_null_device(text_pipe[1], &reason)) {
    report("ERROR: daemon detach failed: " + reason);
    return 1;
  }
  ::close(text_pipe[1]);
  ready_fd().store(status_pipe[1]);
  return std::nullopt;
}

void report_ready() noexcept {
  int fd = ready_fd().exchange(-1);
  if (fd < 0) return;
  std::fflush(stderr);
  [[maybe_unused]] ssize_t n = ::write(fd, kReadyWord, 1);
  ::close(fd);
  // From here on nobody reads the pipe.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

}  // namespace korvane
