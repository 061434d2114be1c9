/*
 * Path and file helpers for the preserve code: string-level path joining and splitting, error text
 * that quotes paths byte-safely, folder creation with parents, a full write loop, and a log folder
 * handle opened on first use. The path helpers never touch the file system; make_dirs returns
 * failures as text and write_all as an errno value.
 */
#include "preserve/fsutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/trusted_dir.h"
#include "core/util.h"
#include "core/value.h"

namespace korvane::preserve_fs {
namespace {

// A lone "/" is kept, so the root stays the root.
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

// Adds one "/" only when base lacks it; ("a", "b") and ("a/", "b") both give "a/b", and an empty
// base gives part as it is.
std::string join_path(std::string_view base, std::string_view part) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) out += '/';
  out += part;
  return out;
}

// For example, "/a/b//" gives "/a", "/a" gives "/", "a//b" gives "a", and "name" gives "".
std::string parent_of(std::string_view path) {
  path = trim_trailing_slashes(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(trim_trailing_slashes(path.substr(0, slash)));
}

// Nothing is trimmed, so "a/b/" gives "".
std::string_view base_name(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The three-byte view includes NUL, so names holding a slash, a backslash or a NUL byte are
// refused.
bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) ==
             std::string_view::npos;
}

std::string short_path(std::string_view path) {
  if (path.size() <= kShortPathLimit) return std::string(path);
  return std::string(path.substr(0, 256)) + "..." +
         std::string(path.substr(path.size() - 512));
}

std::string errno_description(int err, std::string_view path) {
  const std::string shown = short_path(path);
  // This code gets its own wording instead of errno text.
  if (err == beneath::kNotRegular) {
    return "not a regular file: " + quoted_bytes(shown);
  }
  return "[Errno " + std::to_string(err) + "] " + errno_text(err) + ": " +
         quoted_bytes(shown);
}

namespace {

// Makes one folder; an existing folder (or a link to one) is no failure.
std::optional<std::string> make_one(const std::string& dir) {
  if (mkdir(dir.c_str(), kCopyDirMode) == 0) return std::nullopt;
  const int err = errno;
  struct stat st;
  // stat follows links, so a link to a folder also counts as present.
  if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::nullopt;
  }
  return errno_description(err, dir);
}

}  // namespace

// For "/x/y/z" where only "/x" exists: z and y fail with ENOENT, "/x" fails otherwise, then "/x",
// "/x/y" and "/x/y/z" are made in that order.
std::optional<std::string> make_dirs(const std::string& dir) {
  if (dir.empty()) return std::nullopt;
  // Climbs to the deepest folder that exists, then makes the rest on the
  // way down: a loop, since a copy's folder may be a thousand levels deep.
  std::vector<std::string> pending{dir};
  for (;;) {
    const std::string& top = pending.back();
    if (mkdir(top.c_str(), kCopyDirMode) == 0) {
      pending.pop_back();
      break;
    }
    if (errno != ENOENT) break;
    std::string parent = parent_of(top);
    // Stops at "" for a relative path, or when the parent no longer shrinks.
    if (parent.empty() || parent == top) break;
    pending.push_back(std::move(parent));
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (auto failure = make_one(*it)) return failure;
  }
  return std::nullopt;
}

// Repeats after short writes and EINTR; returns 0 on success or the failing errno.
int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Opens the folder only on the first call; later calls return the cached descriptor or the same
// error.
Result<int> LogFolder::fd() {
  if (!asked_) {
    asked_ = true;
    HeldTrustedDir held = log_dir_hold().open(path_);
    held_ = std::move(held.fd);
    if (held_ == nullptr) {
      why_ = "log directory " + quoted_text(path_) +
             " cannot be used: " + held.reason;
    }
  }
  if (held_ != nullptr) return held_->get();
  return Error{why_};
}

}  // namespace korvane::preserve_fs
