#include "preserve/volumes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/value.h"
#include "logger/logger.h"
#include "preserve/fsutil.h"
#include "preserve/values.h"

namespace korvane {
namespace {

using preserve_fs::base_name;
using preserve_fs::errno_description;
using preserve_fs::join_path;
using preserve_fs::UniqueFd;

constexpr size_t kCopyBuffer = 256 * 1024;

// Opens a folder volume without following a link in its place.
UniqueFd open_folder(const std::string& path) {
  std::string_view trimmed = path;
  // A trailing "/" would make open follow a link at the last component.
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  return UniqueFd(open(std::string(trimmed).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool leads_to_folder(int dir_fd, const char* name) {
  struct stat st;
  return fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

unsigned char entry_type(int dir_fd, const char* name, unsigned char type) {
  if (type != DT_UNKNOWN) return type;
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_REG;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  return S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
}

// Adds the relative paths of every non-folder below the folder open at
// `fd` (taken over) to `out`.
void walk(UniqueFd fd, const std::string& rel_dir,
          std::vector<std::string>& out) {
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return;  // `fd` still owns the descriptor
  fd.release();
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
  }
  const int dir_fd = dirfd(dir);
  for (const auto& [name, listed_type] : names) {
    std::string rel = rel_dir.empty() ? name : rel_dir + "/" + name;
    const unsigned char type = entry_type(dir_fd, name.c_str(), listed_type);
    if (type == DT_DIR) {
      walk(UniqueFd(openat(dir_fd, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
           rel, out);
    } else if (type != DT_LNK || !leads_to_folder(dir_fd, name.c_str())) {
      out.push_back(std::move(rel));
    }
  }
  closedir(dir);
}

std::vector<VolumeEntry> folder_entries(int root_fd,
                                        const std::string& local_path) {
  std::vector<std::string> rel_paths;
  walk(UniqueFd(fcntl(root_fd, F_DUPFD_CLOEXEC, 0)), "", rel_paths);
  std::sort(rel_paths.begin(), rel_paths.end());
  std::vector<VolumeEntry> entries;
  entries.reserve(rel_paths.size());
  for (std::string& rel : rel_paths) {
    std::string source = join_path(local_path, rel);
    entries.push_back({std::move(rel), std::move(source)});
  }
  return entries;
}

std::vector<VolumeEntry> single_entry(const std::string& local_path) {
  struct stat st;
  if (stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return {{std::string(base_name(local_path)), local_path}};
}

bool is_ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EINVAL;
}

// Copies the "user.*" extended attributes where the file systems keep them.
std::optional<std::string> copy_user_xattrs(int src, int dst,
                                            const VolumeEntry& entry,
                                            const std::string& dest) {
  ssize_t size = flistxattr(src, nullptr, 0);
  std::string names;
  if (size > 0) {
    names.resize(static_cast<size_t>(size));
    size = flistxattr(src, names.data(), names.size());
  }
  if (size < 0) {
    if (is_ignorable_xattr_error(errno)) return std::nullopt;
    return errno_description(errno, entry.source_path);
  }
  names.resize(static_cast<size_t>(size));
  std::string value;
  for (size_t pos = 0; pos < names.size(); pos += strlen(&names[pos]) + 1) {
    const char* name = &names[pos];
    if (std::string_view(name).substr(0, 5) != "user.") continue;
    if (value.empty()) value.resize(XATTR_SIZE_MAX);
    const ssize_t n = fgetxattr(src, name, value.data(), value.size());
    if (n < 0) {
      if (is_ignorable_xattr_error(errno)) continue;
      return errno_description(errno, entry.source_path);
    }
    if (fsetxattr(dst, name, value.data(), static_cast<size_t>(n), 0) != 0 &&
        !is_ignorable_xattr_error(errno)) {
      return errno_description(errno, dest);
    }
  }
  return std::nullopt;
}

std::optional<std::string> copy_content(int src, int dst,
                                        const VolumeEntry& entry,
                                        const std::string& dest) {
  std::string buffer(kCopyBuffer, '\0');
  for (;;) {
    const ssize_t n = read(src, buffer.data(), buffer.size());
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_description(errno, entry.source_path);
    }
    const int err =
        preserve_fs::write_all(dst, {buffer.data(), static_cast<size_t>(n)});
    if (err != 0) return errno_description(err, dest);
  }
}

// Permission bits (never setuid, setgid or sticky), user.* attributes and
// the access and modification times, the times last.
std::optional<std::string> copy_metadata(int src, int dst,
                                         const struct stat& st,
                                         const VolumeEntry& entry,
                                         const std::string& dest) {
  if (auto failure = copy_user_xattrs(src, dst, entry, dest)) return failure;
  if (fchmod(dst, st.st_mode & 0777) != 0) {
    return errno_description(errno, dest);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(dst, times) != 0) return errno_description(errno, dest);
  return std::nullopt;
}

// Opens the entry's file for reading: below the volume folder `root_fd`,
// or the single-file volume itself when `root_fd` is -1.
UniqueFd open_source(int root_fd, const VolumeEntry& entry,
                     std::string* failure) {
  const int fd =
      root_fd >= 0
          ? preserve_fs::open_beneath(root_fd, entry.rel_path)
          : open(entry.source_path.c_str(),
                 O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  const int err = root_fd >= 0 ? -fd : errno;
  if (fd >= 0) return UniqueFd(fd);
  *failure = err == EXDEV ? "symbolic link leads out of the volume: " +
                                quoted_text(entry.source_path)
                          : errno_description(err, entry.source_path);
  return UniqueFd();
}

UniqueFd open_dest(std::string& dest, const VolumeEntry& entry,
                   std::string* failure) {
  struct stat st;
  if (lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    dest = join_path(dest, base_name(entry.source_path));
  }
  UniqueFd fd(open(dest.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK |
                       O_NOCTTY | O_CLOEXEC,
                   0600));
  if (!fd.valid()) {
    *failure = errno_description(errno, dest);
  } else if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *failure = "not a regular file: " + quoted_text(dest);
    fd.reset();
  }
  return fd;
}

std::optional<std::string> copy_entry(int root_fd, const VolumeEntry& entry,
                                      std::string dest) {
  std::string failure;
  UniqueFd src = open_source(root_fd, entry, &failure);
  if (!src.valid()) return failure;
  struct stat st;
  if (fstat(src.get(), &st) != 0) {
    return errno_description(errno, entry.source_path);
  }
  if (!S_ISREG(st.st_mode)) {
    return "not a regular file: " + quoted_text(entry.source_path);
  }
  if (auto made = preserve_fs::make_dirs(preserve_fs::parent_of(dest))) {
    return made;
  }
  UniqueFd dst = open_dest(dest, entry, &failure);
  if (!dst.valid()) return failure;
  if (auto copied = copy_content(src.get(), dst.get(), entry, dest)) {
    return copied;
  }
  if (auto meta = copy_metadata(src.get(), dst.get(), st, entry, dest)) {
    return meta;
  }
  if (close(dst.release()) != 0) return errno_description(errno, dest);
  return std::nullopt;
}

void require_single_name(std::string_view what, std::string_view name) {
  if (!preserve_fs::is_single_name(name)) {
    throw std::invalid_argument(
        std::string(what) + " is not a single file name: " + quoted_text(name));
  }
}

// Every part of a relative path names an entry below the volume.
void require_relative(std::string_view rel_path) {
  size_t start = 0;
  for (;;) {
    const size_t slash = rel_path.find('/', start);
    const std::string_view part = rel_path.substr(start, slash - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos) {
      throw std::invalid_argument("relative path leaves the volume: " +
                                  quoted_text(rel_path));
    }
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

void log_volume_failure(const std::string& local_path,
                        const char* why) noexcept {
  try {
    logger::error("Volume preserve failed for " + quoted_text(local_path) +
                  ": " + why);
  } catch (...) {
  }
}

}  // namespace

std::vector<VolumeEntry> compute_entries(const std::string& local_path,
                                         bool is_dir) {
  if (!is_dir) return single_entry(local_path);
  const UniqueFd root = open_folder(local_path);
  if (!root.valid()) return {};
  return folder_entries(root.get(), local_path);
}

std::string dest_path(std::string_view rel_path, std::string_view preserve_mode,
                      const std::optional<std::string>& prefix,
                      std::string_view log_dir,
                      std::string_view correlation_id) {
  require_single_name("correlation id", correlation_id);
  const bool has_prefix = prefix.has_value() && !prefix->empty();
  if (has_prefix) require_single_name("prefix", *prefix);
  require_relative(rel_path);
  if (preserve_mode == "flatten") {
    std::string flat(rel_path);
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::string name(correlation_id);
    if (has_prefix) name += "_" + *prefix;
    return join_path(log_dir, name + "_" + flat);
  }
  std::string base = join_path(log_dir, correlation_id);
  if (has_prefix) base = join_path(base, *prefix);
  return join_path(base, rel_path);
}

std::vector<std::string> preserve_volume(
    const std::string& local_path, bool is_dir, std::string_view preserve_mode,
    const std::optional<std::string>& prefix, std::string_view log_dir,
    std::string_view correlation_id) {
  std::vector<std::string> errors;
  UniqueFd root;
  std::vector<VolumeEntry> entries;
  if (is_dir) {
    root = open_folder(local_path);
    if (!root.valid()) return errors;
    entries = folder_entries(root.get(), local_path);
  } else {
    entries = single_entry(local_path);
  }
  for (const VolumeEntry& entry : entries) {
    const std::string dest = dest_path(entry.rel_path, preserve_mode, prefix,
                                       log_dir, correlation_id);
    if (auto failure = copy_entry(root.get(), entry, dest)) {
      errors.push_back("failed to preserve " + quoted_text(entry.source_path) +
                       " to " + quoted_text(dest) + ": " + *failure);
    }
  }
  return errors;
}

void preserve_volumes(const std::vector<PreserveSpec>& specs,
                      std::string_view log_dir,
                      std::string_view correlation_id) noexcept {
  if (specs.empty()) return;
  const std::string_view dir = log_dir.empty() ? kDefaultLogDir : log_dir;
  const std::string_view id =
      correlation_id.empty() ? kUnknownCorrelationId : correlation_id;
  for (const PreserveSpec& volume : specs) {
    try {
      const std::vector<std::string> errors =
          preserve_volume(volume.local_path, volume.is_dir,
                          volume.preserve_mode, volume.prefix, dir, id);
      for (const std::string& text : errors) {
        logger::error("Volume preserve failed: " + text);
      }
    } catch (const std::exception& e) {
      log_volume_failure(volume.local_path, e.what());
    } catch (...) {
      log_volume_failure(volume.local_path, "unknown error");
    }
  }
}

}  // namespace korvane
