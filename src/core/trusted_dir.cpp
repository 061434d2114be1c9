#include "core/trusted_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace korvane {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kMadeMode = 0711;
// Components a hold keeps open at most, "/" included.
constexpr size_t kMaxHeld = 64;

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

// Opens component `name` of the folder `parent`, making it when missing.
int open_component(int parent, const std::string& name, bool* made) {
  *made = false;
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd >= 0 || errno != ENOENT) return fd >= 0 ? fd : -errno;
  if (::mkdirat(parent, name.c_str(), kMadeMode) == 0) {
    *made = true;
  } else if (errno != EEXIST) {
    return -errno;
  }
  fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) return -errno;
  // The umask must not close it to the accounts runs switch to.
  if (*made) ::fchmod(fd, kMadeMode);
  return fd;
}

// Whether a folder of status `st` may be trusted; `last` when nothing
// follows. The reason of a refusal goes to `why`.
bool trusted(const struct stat& st, bool last, const char** why) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *why = "is owned by another account than root or the service's own";
    return false;
  }
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || !sticky)) {
    *why = "is writable by group or others";
    return false;
  }
  return true;
}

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

// One component of a held path: "/" first, with an empty name.
struct Held {
  std::string name;
  beneath::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The walk of open_trusted_dir over an absolute path: the last `keep`
// components it opened stay open in `chain`, the folder itself last ("/"
// is first when no more were opened).
TrustedDir walk(const std::string& absolute, std::vector<Held>& chain,
                size_t keep) {
  const std::vector<std::string> parts = components(absolute);
  std::string shown = "/";
  beneath::UniqueFd fd(::open("/", kDirFlags));
  if (!fd.valid()) return errno_failure(errno, shown);
  for (size_t i = 0;; ++i) {
    struct stat st;
    const char* why = nullptr;
    if (!trusted(fd.get(), i == parts.size(), &st, &why)) {
      return failure(EPERM, shown, why);
    }
    chain.push_back(
        {i == 0 ? "" : parts[i - 1], std::move(fd), st.st_dev, st.st_ino});
    if (chain.size() > keep) chain.erase(chain.begin());
    if (i == parts.size()) return TrustedDir();
    shown = (i == 0 ? "" : shown) + "/" + parts[i];
    const int parent = chain.back().fd.get();
    bool made = false;
    const int next = open_component(parent, parts[i], &made);
    if (next < 0) {
      struct stat link;
      if (::fstatat(parent, parts[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(link.st_mode)) {
        return failure(ELOOP, shown, "is a symbolic link");
      }
      return errno_failure(-next, shown);
    }
    fd.reset(next);
  }
}

}  // namespace

TrustedDir open_trusted_dir(const std::string& path) {
  std::vector<Held> chain;
  TrustedDir out = walk(absolute_path(path), chain, 1);
  if (out.error == 0) out.fd = std::move(chain.back().fd);
  return out;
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

TrustedDirHold::TrustedDirHold() = default;
TrustedDirHold::~TrustedDirHold() = default;

HeldTrustedDir TrustedDirHold::open(const std::string& path) {
  std::string absolute = absolute_path(path);
  std::shared_ptr<const Chain> chain = chain_.load();
  if (chain == nullptr || chain->path != absolute || !chain->still_trusted()) {
    auto fresh = std::make_shared<Chain>();
    TrustedDir walked = walk(absolute, fresh->parts, kMaxHeld);
    if (walked.error != 0) {
      chain_.store(nullptr);
      return {nullptr, walked.error, std::move(walked.reason)};
    }
    fresh->path = std::move(absolute);
    chain = std::move(fresh);
    // A path too deep to hold whole is walked again each time.
    const bool whole = chain->parts.front().name.empty();
    chain_.store(whole ? chain : nullptr);
  }
  // Shares the chain's ownership: the folder stays open while in use.
  const beneath::UniqueFd* folder = &chain->parts.back().fd;
  return {std::shared_ptr<const beneath::UniqueFd>(chain, folder), 0, ""};
}

TrustedDirHold& shared_dir_hold() {
  static TrustedDirHold* hold = new TrustedDirHold();  // lives until exit
  return *hold;
}

}  // namespace korvane
