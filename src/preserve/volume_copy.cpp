#include "preserve/volume_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/value.h"
#include "preserve/fsutil.h"

namespace korvane {
namespace {

using beneath::UniqueFd;
using preserve_fs::base_name;
using preserve_fs::errno_description;
using preserve_fs::join_path;

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EINVAL;
}

// Copies the "user.*" extended attributes where the file systems keep them.
std::optional<std::string> copy_user_xattrs(int src, int dst,
                                            const std::string& source,
                                            const std::string& dest) {
  ssize_t size = flistxattr(src, nullptr, 0);
  std::string names;
  if (size > 0) {
    names.resize(static_cast<size_t>(size));
    size = flistxattr(src, names.data(), names.size());
  }
  if (size < 0) {
    if (is_ignorable_xattr_error(errno)) return std::nullopt;
    return errno_description(errno, source);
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
      return errno_description(errno, source);
    }
    if (fsetxattr(dst, name, value.data(), static_cast<size_t>(n), 0) != 0 &&
        !is_ignorable_xattr_error(errno)) {
      return errno_description(errno, dest);
    }
  }
  return std::nullopt;
}

// Copies bytes [from, to) of `src` to the same place in `dst`.
std::optional<std::string> copy_range(int src, int dst, off_t from, off_t to,
                                      const std::string& source,
                                      const std::string& dest,
                                      std::string& buffer) {
  while (from < to) {
    const size_t want = static_cast<size_t>(
        std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = pread(src, buffer.data(), want, from);
    if (n == 0) return std::nullopt;  // shrunk meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_description(errno, source);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(dst, buffer.data() + done,
                               static_cast<size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return errno_description(w < 0 ? errno : EIO, dest);
      done += w;
    }
    from += n;
  }
  return std::nullopt;
}

// Copies the first `size` bytes (the size the file had when opened), data
// regions only, so that holes stay holes in the copy.
std::optional<std::string> copy_content(int src, int dst, off_t size,
                                        const std::string& source,
                                        const std::string& dest) {
  std::string buffer(kCopyBuffer, '\0');
  off_t pos = 0;
  while (pos < size) {
    off_t data = lseek(src, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    off_t hole = data < 0 ? size : lseek(src, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {  // no hole support here: copy all
      data = pos;
      hole = size;
    }
    if (data >= size) break;
    if (auto failure = copy_range(src, dst, data, std::min(hole, size), source,
                                  dest, buffer)) {
      return failure;
    }
    pos = hole;
  }
  if (ftruncate(dst, size) != 0) return errno_description(errno, dest);
  return std::nullopt;
}

// Permission bits (never setuid, setgid or sticky), user.* attributes and
// the access and modification times, the times last.
std::optional<std::string> copy_metadata(int src, int dst,
                                         const struct stat& st,
                                         const std::string& source,
                                         const std::string& dest) {
  if (auto failure = copy_user_xattrs(src, dst, source, dest)) return failure;
  if (fchmod(dst, st.st_mode & 0777) != 0) {
    return errno_description(errno, dest);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(dst, times) != 0) return errno_description(errno, dest);
  return std::nullopt;
}

// The folder part of a relative path: before its last "/", or "".
std::string folder_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

}  // namespace

struct VolumeCopier::Target {
  int dir = -1;        // the folder that takes the copy (borrowed)
  UniqueFd owned;      // that folder, when it is not the cached one
  std::string name;    // the copy's name in it
  std::string source;  // for failure texts
  std::string dest;
};

VolumeCopier::VolumeCopier(std::string local_path, bool flat, std::string base,
                           std::string flat_prefix, const Report& report)
    : local_path_(std::move(local_path)),
      flat_(flat),
      base_(std::move(base)),
      flat_prefix_(std::move(flat_prefix)),
      report_(report) {}

std::string VolumeCopier::source_of(const std::string& rel) const {
  return tree_ != nullptr ? join_path(local_path_, rel) : local_path_;
}

std::string VolumeCopier::flat_name(const std::string& rel) const {
  std::string name = flat_prefix_ + rel;
  std::replace(name.begin() + static_cast<long>(flat_prefix_.size()),
               name.end(), '/', '_');
  return name;
}

std::string VolumeCopier::dest_of(const std::string& rel) const {
  return join_path(base_, flat_ ? flat_name(rel) : rel);
}

void VolumeCopier::fail(const std::string& rel, const std::string& why) {
  report_("failed to preserve " +
          quoted_bytes(preserve_fs::short_path(source_of(rel))) + " to " +
          quoted_bytes(preserve_fs::short_path(dest_of(rel))) + ": " + why);
}

void VolumeCopier::copy_tree_file(int volume_fd, const VolumeTree& tree,
                                  uint32_t node) {
  tree_ = &tree;
  std::string rel;
  tree.rel_path(node, &rel);
  struct stat st;
  UniqueFd src(beneath::open_regular_beneath(volume_fd, rel, &st));
  if (!src.valid()) {
    const std::string source = preserve_fs::short_path(source_of(rel));
    fail(rel, src.get() == -EXDEV ? "symbolic link leads out of the volume: " +
                                        quoted_bytes(source)
                                  : errno_description(-src.get(), source));
    return;
  }
  copy(src, st, rel, tree.node(node).parent, tree.node(node).type == DT_LNK);
}

void VolumeCopier::copy_single(int dir_fd, const std::string& name) {
  tree_ = nullptr;
  struct stat st;
  UniqueFd src(beneath::open_regular_at(dir_fd, name.c_str(), &st));
  if (!src.valid()) {
    fail(name, errno_description(-src.get(), local_path_));
    return;
  }
  copy(src, st, name, 0, false);
}

void VolumeCopier::copy(const UniqueFd& src, const struct stat& st,
                        const std::string& rel, uint32_t parent, bool linked) {
  // Another name of a file may come again: a hard link, or a link inside
  // the volume.
  const bool shared = linked || st.st_nlink > 1;
  const auto seen =
      shared ? copied_.find({st.st_dev, st.st_ino}) : copied_.end();
  Target target;
  if (auto failure = open_target(rel, parent, &target)) {
    fail(rel, *failure);
    return;
  }
  std::optional<std::string> failure;
  if (seen == copied_.end()) {
    failure = write_copy(src, st, target);
    if (!failure && shared) remember(st, target);
  } else if (seen->second < 0) {
    failure =
        "another name of a file already preserved from this volume; "
        "not copied again";
  } else {
    failure = link_copy(held_[static_cast<size_t>(seen->second)].get(), target);
  }
  if (failure) {
    report_("failed to preserve " +
            quoted_bytes(preserve_fs::short_path(target.source)) + " to " +
            quoted_bytes(preserve_fs::short_path(target.dest)) + ": " +
            *failure);
  }
}

std::optional<std::string> VolumeCopier::open_target(const std::string& rel,
                                                     uint32_t parent,
                                                     Target* target) {
  target->source = source_of(rel);
  target->dest = dest_of(rel);
  target->name = flat_ ? flat_name(rel) : std::string(base_name(rel));
  // Only the name made counts: "C_.._a" is one safe name.
  if (flat_ && !preserve_fs::is_single_name(target->name)) {
    return "file name is not a single file name: " +
           quoted_bytes(preserve_fs::short_path(target->name));
  }
  if (!base_fd_.valid()) {
    if (auto failure = preserve_fs::make_dirs(base_)) return failure;
    base_fd_.reset(beneath::open_root(base_));
    if (!base_fd_.valid()) return errno_description(-base_fd_.get(), base_);
  }
  if (flat_) {
    target->dir = base_fd_.get();
  } else if (auto failure = open_folder(rel, parent, &target->dir)) {
    return failure;
  }
  // An existing folder of that name takes the copy inside it.
  struct stat st;
  if (fstatat(target->dir, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      S_ISDIR(st.st_mode)) {
    target->owned.reset(openat(target->dir, target->name.c_str(), kDirFlags));
    if (!target->owned.valid()) {
      return errno_description(errno, preserve_fs::short_path(target->dest));
    }
    target->dir = target->owned.get();
    target->name = std::string(base_name(target->source));
    target->dest = join_path(target->dest, target->name);
  }
  return std::nullopt;
}

std::optional<std::string> VolumeCopier::open_folder(const std::string& rel,
                                                     uint32_t parent, int* fd) {
  if (parent == folder_node_ && folder_fd_.valid()) {
    *fd = folder_fd_.get();
    return std::nullopt;
  }
  const std::string dir = folder_of(rel);
  int made;
  if (dir.empty()) {
    made = openat(base_fd_.get(), ".", kDirFlags);
    if (made < 0) made = -errno;
  } else if (tree_ != nullptr && folder_fd_.valid() &&
             tree_->node(parent).parent == folder_node_) {
    // One level below the last copy's folder: the usual step of the walk.
    const char* name = tree_->node(parent).name.c_str();
    made = mkdirat(folder_fd_.get(), name, 0777) == 0 || errno == EEXIST
               ? openat(folder_fd_.get(), name, kDirFlags)
               : -1;
    if (made < 0) made = -errno;
  } else {
    made = beneath::open_dir(base_fd_.get(), dir);
    if (made == -ENOENT) made = beneath::make_dirs(base_fd_.get(), dir);
  }
  if (made < 0) {
    folder_fd_.reset();
    return errno_description(-made,
                             preserve_fs::short_path(join_path(base_, dir)));
  }
  folder_fd_.reset(made);
  folder_node_ = parent;
  *fd = made;
  return std::nullopt;
}

std::optional<std::string> VolumeCopier::write_copy(const UniqueFd& src,
                                                    const struct stat& st,
                                                    const Target& target) {
  const std::string dest = preserve_fs::short_path(target.dest);
  const std::string source = preserve_fs::short_path(target.source);
  UniqueFd dst(beneath::create_file_at(target.dir, target.name.c_str(), 0600));
  if (!dst.valid()) return errno_description(-dst.get(), dest);
  if (auto failure =
          copy_content(src.get(), dst.get(), st.st_size, source, dest)) {
    return failure;
  }
  if (auto failure = copy_metadata(src.get(), dst.get(), st, source, dest)) {
    return failure;
  }
  if (close(dst.release()) != 0) return errno_description(errno, dest);
  return std::nullopt;
}

void VolumeCopier::remember(const struct stat& st, const Target& target) {
  int index = -1;
  if (held_.size() < kMaxLinkedCopies) {
    UniqueFd copy(openat(target.dir, target.name.c_str(),
                         O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (copy.valid()) {
      index = static_cast<int>(held_.size());
      held_.push_back(std::move(copy));
    }
  }
  copied_[{st.st_dev, st.st_ino}] = index;
}

std::optional<std::string> VolumeCopier::link_copy(int copy_fd,
                                                   const Target& target) {
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", copy_fd);
  const char* name = target.name.c_str();
  auto link = [&] {
    return linkat(AT_FDCWD, proc, target.dir, name, AT_SYMLINK_FOLLOW) == 0;
  };
  if (link()) return std::nullopt;
  if (errno == EEXIST) {  // replaced, unless it is that very copy
    struct stat have, want;
    if (fstatat(target.dir, name, &have, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(copy_fd, &want) == 0 && have.st_dev == want.st_dev &&
        have.st_ino == want.st_ino) {
      return std::nullopt;
    }
    if (unlinkat(target.dir, name, 0) == 0 && link()) return std::nullopt;
  }
  return errno_description(errno, preserve_fs::short_path(target.dest));
}

}  // namespace korvane
