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

// Whether the folder at `fd` may be trusted; `last` when nothing follows.
// The reason of a refusal goes to `why`.
bool trusted(int fd, bool last, const char** why) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *why = "cannot be examined";
    return false;
  }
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

std::string absolute_path(const std::string& path) {
  if (path.starts_with('/')) return path;
  std::vector<char> cwd(4096);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) {
    cwd.resize(cwd.size() * 2);
  }
  return std::string(cwd.data()) + "/" + path;
}

}  // namespace

TrustedDir open_trusted_dir(const std::string& path) {
  const std::string absolute = absolute_path(path);
  const std::vector<std::string> parts = components(absolute);
  beneath::UniqueFd dir(::open("/", kDirFlags));
  if (!dir.valid()) return errno_failure(errno, "/");
  const char* why = nullptr;
  if (!trusted(dir.get(), parts.empty(), &why)) {
    return failure(EPERM, "/", why);
  }
  std::string shown;
  for (size_t i = 0; i < parts.size(); ++i) {
    shown += "/" + parts[i];
    bool made = false;
    const int fd = open_component(dir.get(), parts[i], &made);
    if (fd < 0) {
      struct stat st;
      if (::fstatat(dir.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
              0 &&
          S_ISLNK(st.st_mode)) {
        return failure(ELOOP, shown, "is a symbolic link");
      }
      return errno_failure(-fd, shown);
    }
    dir.reset(fd);
    if (!trusted(dir.get(), i + 1 == parts.size(), &why)) {
      return failure(EPERM, shown, why);
    }
  }
  TrustedDir out;
  out.fd = std::move(dir);
  return out;
}

}  // namespace korvane
