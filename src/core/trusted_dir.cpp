#include "core/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace korvane {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Looking only needs the right to pass a folder, not to list it.
constexpr int kLookFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr char kForeignOwner[] =
    "is owned by another account than root or the service's own";
constexpr char kOpenToOthers[] = "is writable by group or others";
// Components a hold keeps open at most, "/" included.
constexpr size_t kMaxHeld = 64;
constexpr mode_t kSharedMode = 0711;

TrustedDir failure(int error, const std::string& shown, const char* what) {
  TrustedDir out;
  out.error = error;
  out.reason = quoted_text(shown) + " " + what;
  return out;
}

TrustedDir errno_failure(int error, const std::string& shown) {
  TrustedDir out;
  out.error = error;
  out.reason = quoted_text(shown) + ": " + beneath::error_text(error);
  return out;
}

std::vector<std::string> components(const std::string& absolute) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= absolute.size()) {
    size_t end = absolute.find('/', start);
    if (end == std::string::npos) end = absolute.size();
    std::string part = absolute.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = end + 1;
  }
  return parts;
}

// Opens component `name` of the folder `parent`, making it with `mode`
// when missing and `make` allows.
int open_component(int parent, const std::string& name, bool make, mode_t mode,
                   bool* made) {
  *made = false;
  int fd = ::openat(parent, name.c_str(), make ? kDirFlags : kLookFlags);
  if (fd >= 0 || errno != ENOENT || !make) return fd >= 0 ? fd : -errno;
  if (::mkdirat(parent, name.c_str(), mode) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -errno;
  }
  fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) return -errno;
  // The umask must not close it to the accounts runs switch to.
  if (*made) ::fchmod(fd, mode);
  return fd;
}

bool trusted_owner(const struct stat& st) {
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// Whether a folder of status `st` may be trusted; `last` when nothing
// follows. The reason of a refusal goes to `why`.
bool trusted(const struct stat& st, bool last, const char** why) {
  if (!trusted_owner(st)) {
    *why = kForeignOwner;
    return false;
  }
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || !sticky)) {
    *why = kOpenToOthers;
    return false;
  }
  return true;
}

// The same for the folder at `fd`, whose status goes to `st`.
bool trusted(int fd, bool last, struct stat* st, const char** why) {
  if (::fstat(fd, st) != 0) {
    *why = "cannot be examined";
    return false;
  }
  return trusted(*st, last, why);
}

std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) {
    cwd.resize(cwd.size() * 2);
  }
  return std::string(cwd.data()) + "/" + path;
}

// How a walk treats the folders it passes.
struct Walk {
  bool make = false;       // make missing folders
  mode_t made_mode = 0;    // with this mode
  bool last_open = false;  // the last folder may be sticky and writable
};

// One component of a held path: "/" first, with an empty name.
struct Held {
  std::string name;
  beneath::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// Opens the first `count` components of `parts` from "/", each checked.
// With `chain`, every component stays open there instead, "/" first, the
// last one opened last, and the answer holds no descriptor.
TrustedDir walk(const std::vector<std::string>& parts, size_t count,
                const Walk& how, std::vector<Held>* chain = nullptr) {
  beneath::UniqueFd dir(::open("/", how.make ? kDirFlags : kLookFlags));
  if (!dir.valid()) return errno_failure(errno, "/");
  const char* why = nullptr;
  struct stat st;
  if (!trusted(dir.get(), count == 0 && !how.last_open, &st, &why)) {
    return failure(EPERM, "/", why);
  }
  std::string shown;
  for (size_t i = 0; i < count; ++i) {
    if (chain != nullptr) {
      chain->push_back(
          {i == 0 ? "" : parts[i - 1], std::move(dir), st.st_dev, st.st_ino});
    }
    const int parent = chain != nullptr ? chain->back().fd.get() : dir.get();
    shown += "/" + parts[i];
    bool made = false;
    const int fd =
        open_component(parent, parts[i], how.make, how.made_mode, &made);
    if (fd < 0) {
      struct stat link;
      if (::fstatat(parent, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(link.st_mode)) {
        return failure(ELOOP, shown, "is a symbolic link");
      }
      return errno_failure(-fd, shown);
    }
    dir.reset(fd);
    if (!trusted(dir.get(), i + 1 == count && !how.last_open, &st, &why)) {
      return failure(EPERM, shown, why);
    }
  }
  TrustedDir out;
  if (chain == nullptr) {
    out.fd = std::move(dir);
  } else {
    chain->push_back({count == 0 ? "" : parts[count - 1], std::move(dir),
                      st.st_dev, st.st_ino});
  }
  return out;
}

// `path` with every link resolved, or the failure.
TrustedDir resolve(const std::string& path, std::string* resolved) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return errno_failure(errno, path);
  *resolved = real;
  ::free(real);
  return TrustedDir();
}

// Opens file `name` of the trusted folder `dir` (shown as `shown`) with
// `flags` and checks it: a regular file, trusted itself.
TrustedDir open_file_in(const TrustedDir& dir, const std::string& name,
                        const std::string& shown, int flags, mode_t mode) {
  // A FIFO or device is not even opened: opening one can block or act.
  struct stat st;
  if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return failure(ELOOP, shown, "is a symbolic link");
    if (!S_ISREG(st.st_mode)) {
      return S_ISDIR(st.st_mode) ? errno_failure(EISDIR, shown)
                                 : failure(beneath::kNotRegular, shown,
                                           "is not a regular file");
    }
  }
  const int fd =
      ::openat(dir.fd.get(), name.c_str(),
               flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return failure(ELOOP, shown, "is a symbolic link");
    // Only a FIFO without a reader, a socket or a device answers ENXIO.
    if (err == ENXIO) {
      return failure(beneath::kNotRegular, shown, "is not a regular file");
    }
    return errno_failure(err, shown);
  }
  TrustedDir out;
  out.fd.reset(fd);
  if (::fstat(fd, &st) != 0) return errno_failure(errno, shown);
  if (!S_ISREG(st.st_mode)) {
    return failure(beneath::kNotRegular, shown, "is not a regular file");
  }
  if (!trusted_owner(st)) return failure(EPERM, shown, kForeignOwner);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return failure(EPERM, shown, kOpenToOthers);
  }
  return out;
}

}  // namespace

TrustedDir open_trusted_dir(const std::string& path, mode_t made_mode) {
  const std::vector<std::string> parts = components(absolute_path(path));
  return walk(parts, parts.size(), {true, made_mode, false});
}

TrustedDir find_trusted_dir(const std::string& path) {
  std::string real;
  TrustedDir resolved = resolve(path, &real);
  if (resolved.error != 0) return resolved;
  const std::vector<std::string> parts = components(real);
  return walk(parts, parts.size(), {});
}

TrustedDir open_trusted_file(const std::string& path) {
  std::string real;
  TrustedDir resolved = resolve(path, &real);
  if (resolved.error != 0) return resolved;
  const std::vector<std::string> parts = components(real);
  if (parts.empty()) return errno_failure(EISDIR, real);
  TrustedDir dir = walk(parts, parts.size() - 1, {false, 0, true});
  if (!dir.fd.valid()) return dir;
  return open_file_in(dir, parts.back(), real, O_RDONLY, 0);
}

struct TrustedDirHold::Chain {
  std::string path;
  std::vector<Held> parts;  // "/" first, the folder last

  // Every component is still the folder held and still passes the rules.
  bool still_trusted() const {
    struct stat st;
    const char* why = nullptr;
    for (size_t i = 0; i < parts.size(); ++i) {
      const int parent = i == 0 ? AT_FDCWD : parts[i - 1].fd.get();
      const char* name = i == 0 ? "/" : parts[i].name.c_str();
      if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || st.st_dev != parts[i].dev ||
          st.st_ino != parts[i].ino ||
          !trusted(st, i + 1 == parts.size(), &why)) {
        return false;
      }
    }
    return true;
  }
};

TrustedDirHold::TrustedDirHold(mode_t made_mode) : made_mode_(made_mode) {}
TrustedDirHold::~TrustedDirHold() = default;

HeldTrustedDir TrustedDirHold::open(const std::string& path) {
  std::string absolute = absolute_path(path);
  std::shared_ptr<const Chain> chain = chain_.load();
  if (chain != nullptr && chain->path == absolute && chain->still_trusted()) {
    // Shares the chain's ownership: the folder stays open while in use.
    return {std::shared_ptr<const beneath::UniqueFd>(chain,
                                                     &chain->parts.back().fd),
            0, ""};
  }
  const std::vector<std::string> parts = components(absolute);
  const Walk how{true, made_mode_, false};
  if (parts.size() >= kMaxHeld) {
    // Too deep to hold: walked again each time.
    chain_.store(nullptr);
    TrustedDir walked = walk(parts, parts.size(), how);
    if (walked.error != 0) {
      return {nullptr, walked.error, std::move(walked.reason)};
    }
    return {std::make_shared<const beneath::UniqueFd>(std::move(walked.fd)), 0,
            ""};
  }
  auto fresh = std::make_shared<Chain>();
  TrustedDir walked = walk(parts, parts.size(), how, &fresh->parts);
  if (walked.error != 0) {
    chain_.store(nullptr);
    return {nullptr, walked.error, std::move(walked.reason)};
  }
  fresh->path = std::move(absolute);
  chain = std::move(fresh);
  chain_.store(chain);
  return {
      std::shared_ptr<const beneath::UniqueFd>(chain, &chain->parts.back().fd),
      0, ""};
}

// Process-wide: one folder each, which every run and log file opens
// beneath. They hold no thread; what was opened through them keeps its
// own share of the folder chain past their end at exit.
TrustedDirHold& shared_dir_hold() {
  static TrustedDirHold hold(kSharedMode);
  return hold;
}

TrustedDirHold& log_dir_hold() {
  static TrustedDirHold hold(0750);
  return hold;
}

TrustedDir open_trusted_parent(const std::string& path, std::string* name) {
  if (path.empty()) return errno_failure(ENOENT, path);
  const std::string absolute = absolute_path(path);
  const std::vector<std::string> parts = components(absolute);
  if (parts.empty() || absolute.ends_with('/')) {
    return errno_failure(EISDIR, absolute);
  }
  *name = parts.back();
  return walk(parts, parts.size() - 1, {false, 0, true});
}

TrustedDir open_trusted_append(const std::string& path, mode_t dir_mode,
                               mode_t file_mode) {
  const std::string absolute = absolute_path(path);
  const std::vector<std::string> parts = components(absolute);
  if (parts.empty() || absolute.ends_with('/')) {
    return errno_failure(EISDIR, absolute);
  }
  TrustedDir dir = walk(parts, parts.size() - 1, {true, dir_mode, true});
  if (!dir.fd.valid()) return dir;
  return open_file_in(dir, parts.back(), absolute,
                      O_WRONLY | O_APPEND | O_CREAT, file_mode);
}

}  // namespace korvane
