// The PID file: write_pid, remove_pid and the exit hook (see daemon.h).

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string_view>
#include <thread>

#include "core/mutex.h"
#include "core/trusted_dir.h"
#include "core/util.h"
#include "korvane/daemon.h"

namespace korvane {

namespace {


// How long a start waits for another start or stop that holds the PID
// file's lock, and how long an exiting instance waits to remove it.
constexpr std::chrono::seconds kPidLockWait(10);
constexpr std::chrono::seconds kPidRemoveWait(2);

// The PID file the exit hook removes; heap-held so that it outlives
// static destruction.
struct PidHook {
  Mutex mutex;
  std::string path GUARDED_BY(mutex);
  pid_t owner GUARDED_BY(mutex) = 0;
  bool armed GUARDED_BY(mutex) = false;
};

PidHook& pid_hook() {
  static PidHook* hook = new PidHook();
  return *hook;
}

void exit_hook() { run_pid_exit_hook(); }

// The PID file's place: its folder, trusted as log folders are, and its
// name there.
struct PidPlace {
  TrustedDir dir;
  std::string name;
};

// Opens the folder of `path` into `place`; answers the reason on failure:
// the folder's own words for a link or an untrusted folder, else the
// system's error text.
std::optional<std::string> open_pid_place(const std::string& path,
                                          PidPlace* place) {
  place->dir = open_trusted_parent(path, &place->name);
  if (place->dir.fd.valid()) return std::nullopt;
  if (place->dir.error == EPERM || place->dir.error == ELOOP) {
    return place->dir.reason;
  }
  return errno_text(place->dir.error);
}

// Why the thing named `name` in `dir` cannot be the PID file without
// opening it: a symbolic link or an existing non-regular file. nullopt
// when it is a regular file or absent (the open then creates it or says
// why not).
std::optional<std::string> refuse_pid_path(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  return std::nullopt;
}

// Opens (or creates) the regular file of `place` for reading and writing
// into `*fd`; answers the reason on failure.
std::optional<std::string> open_pid_file(const PidPlace& place, int* fd) {
  const int dir = place.dir.fd.get();
  // Looked at first so that no link is followed and no FIFO or device is
  // opened; the checks on the descriptor below close the race.
  if (std::optional<std::string> refused = refuse_pid_path(dir, place.name)) {
    return refused;
  }
  // O_NONBLOCK: a FIFO put in the PID file's place must not hang start-up.
  *fd = ::openat(dir, place.name.c_str(),
                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (*fd < 0) {
    int err = errno;
    // Something took the path's place since the look above. O_NONBLOCK
    // answers ENXIO only for a FIFO without a reader, a socket or a
    // device.
    if (err == ENXIO) return "is not a regular file";
    if (err == ELOOP) return "is a symbolic link";
    return errno_text(err);
  }
  struct stat st {};
  std::optional<std::string> reason;
  if (::fstat(*fd, &st) != 0) {
    reason = errno_text(errno);
  } else if (!S_ISREG(st.st_mode)) {
    reason = "is not a regular file";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    // Its owner could write any number there for `kill $(cat ...)`.
    reason = "is owned by another account than root or the service's own";
  }
  if (reason) ::close(*fd);
  return reason;
}

// Takes the exclusive lock of `fd`, waiting up to `limit` for whoever
// holds it (another start or an exiting instance: both hold it briefly).
bool lock_with_deadline(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the name of `place` still names the file open on `fd`.
bool names_open_file(const PidPlace& place, int fd) {
  struct stat by_name {};
  struct stat by_fd {};
  return ::fstatat(place.dir.fd.get(), place.name.c_str(), &by_name,
                   AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstat(fd, &by_fd) == 0 && by_name.st_dev == by_fd.st_dev &&
         by_name.st_ino == by_fd.st_ino;
}

// The process id the file holds: decimal digits, white space around them
// allowed (other tools end it with a line end); nullopt for anything else.
std::optional<pid_t> read_pid(int fd) {
  char buffer[32];
  ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer)) return std::nullopt;
  std::string_view text(buffer, n);
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return std::nullopt;
  text = text.substr(begin, end + 1 - begin);
  if (text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  pid_t pid = static_cast<pid_t>(std::stol(std::string(text)));
  if (pid <= 0) return std::nullopt;
  return pid;
}

// Whether `pid` is a process that has not ended: one we may not signal
// counts; a zombie does not.
bool is_live(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  size_t paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren, 3, ") Z") != 0;
}

// The live process other than this one that the open PID file names.
std::optional<pid_t> live_pid_in(int fd) {
  std::optional<pid_t> pid = read_pid(fd);
  // A file naming this very process is left from an earlier life with the
  // same id (a restarted container's first process).
  if (!pid || *pid == ::getpid() || !is_live(*pid)) return std::nullopt;
  return pid;
}

// Replaces the content of the open file `fd` with this process's id.
// Answers the reason on failure.
std::optional<std::string> write_digits(int fd) {
  if (::ftruncate(fd, 0) != 0) return errno_text(errno);
  std::string digits = std::to_string(::getpid());
  ssize_t n = ::pwrite(fd, digits.data(), digits.size(), 0);
  if (n < 0) return errno_text(errno);
  if (static_cast<size_t>(n) != digits.size()) return errno_text(EIO);
  return std::nullopt;
}

// Whether the open file `fd` may be written in place: the service's own,
// mode 0644 and with no other name. Any other (made 0666 by someone, or
// under another umask) may be open for writing elsewhere: it is replaced.
bool writable_in_place(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0644 && st.st_nlink == 1;
}

// Puts a new file of mode 0644 holding this process's id in the place of
// the PID file. Answers the reason on failure.
std::optional<std::string> replace_with_digits(const PidPlace& place) {
  const int dir = place.dir.fd.get();
  const std::string temp =
      "." + place.name + ".new-" + std::to_string(::getpid());
  ::unlinkat(dir, temp.c_str(), 0);
  const int fd =
      ::openat(dir, temp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_text(errno);
  std::optional<std::string> reason;
  if (::fchmod(fd, 0644) != 0) reason = errno_text(errno);
  if (!reason) reason = write_digits(fd);
  if (::close(fd) != 0 && !reason) reason = errno_text(errno);
  if (!reason && ::renameat(dir, temp.c_str(), dir, place.name.c_str()) != 0) {
    reason = errno_text(errno);
  }
  if (reason) ::unlinkat(dir, temp.c_str(), 0);
  return reason;
}

// The file this process wrote, by device and inode: the only one it
// removes at exit.
struct WrittenPid {
  Mutex mutex;
  std::string path GUARDED_BY(mutex);
  dev_t dev GUARDED_BY(mutex) = 0;
  ino_t ino GUARDED_BY(mutex) = 0;
};

WrittenPid& written_pid() {
  static WrittenPid* written = new WrittenPid();
  return *written;
}

void note_written(const std::string& path, const PidPlace& place) {
  struct stat st {};
  if (::fstatat(place.dir.fd.get(), place.name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    return;
  }
  WrittenPid& written = written_pid();
  MutexLock lock(written.mutex);
  written.path = path;
  written.dev = st.st_dev;
  written.ino = st.st_ino;
}

bool is_written(const std::string& path, int fd) {
  struct stat st {};
  WrittenPid& written = written_pid();
  MutexLock lock(written.mutex);
  return written.path == path && ::fstat(fd, &st) == 0 &&
         st.st_dev == written.dev && st.st_ino == written.ino;
}

}  // namespace

std::optional<std::string> write_pid(const std::string& path) {
  auto failure = [&](const std::string& reason) {
    return "cannot write PID file " + path + ": " + reason;
  };
  // An instance that removes its file at exit unlinks the name we may have
  // opened: the lock is then on a file nobody sees, so open again.
  PidPlace place;
  if (std::optional<std::string> reason = open_pid_place(path, &place)) {
    return failure(*reason);
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = -1;
    if (std::optional<std::string> reason = open_pid_file(place, &fd)) {
      return failure(*reason);
    }
    if (!lock_with_deadline(fd, kPidLockWait)) {
      ::close(fd);
      return failure("locked by another process");
    }
    if (!names_open_file(place, fd)) {
      ::close(fd);
      continue;
    }
    if (std::optional<pid_t> holder = live_pid_in(fd)) {
      ::close(fd);
      return "already running (pid " + std::to_string(*holder) +
             "): the PID file " + path + " names a live process";
    }
    // Replaced while the lock is held: a start waiting for it then finds
    // the name gone from the file it locked and opens the new one.
    std::optional<std::string> reason =
        writable_in_place(fd) ? write_digits(fd) : replace_with_digits(place);
    // Closing drops the lock.
    if (::close(fd) != 0 && !reason) reason = errno_text(errno);
    if (reason) return failure(*reason);
    note_written(path, place);
    return std::nullopt;
  }
  return failure("it keeps being replaced");
}

void remove_pid(const std::string& path) noexcept {
  int fd = -1;
  try {
    PidPlace place;
    if (open_pid_place(path, &place)) return;
    fd = ::openat(place.dir.fd.get(), place.name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // Under the lock, so that a start that waits for it reads the file
    // only after it is gone.
    if (lock_with_deadline(fd, kPidRemoveWait) && is_written(path, fd) &&
        names_open_file(place, fd) && read_pid(fd) == ::getpid()) {
      ::unlinkat(place.dir.fd.get(), place.name.c_str(), 0);
    }
  } catch (...) {
    // Leaving the file is the safe side.
  }
  if (fd >= 0) ::close(fd);
}

void remove_pid_at_exit(const std::string& path) {
  PidHook& hook = pid_hook();
  MutexLock lock(hook.mutex);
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
  MutexLock lock(hook.mutex);
  if (!hook.armed || hook.owner != ::getpid()) return;
  hook.armed = false;
  remove_pid(hook.path);
}

}  // namespace korvane
