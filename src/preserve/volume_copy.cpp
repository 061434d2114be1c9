/*
 * Copies regular files of a volume into a preserve folder, either mirroring the tree or flattened
 * into prefixed names, working through descriptors below the volume and below base_fd_.
 * copy_tree_file, or copy_single for a lone file, opens the source; open_target finds or makes the
 * destination folder; copy then writes the content, permissions, user.* attributes and times. The
 * last source and destination folders stay cached and are reached in one step for a child. Files
 * with several names are remembered by device and inode, so a later name becomes a hard link to
 * the first copy or is refused. Each failure is reported through report_.
 */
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

// Read buffer size; the buffer is allocated on the first copy and reused after that.
constexpr size_t kCopyBuffer = 256 * 1024;
// A folder is never opened through a link at its own name.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A path for a failure text, made only when one is needed.
using PathFn = std::function<std::string()>;

// The copier's folder steps keep the kernel's form: a descriptor or
// -errno, so that one number moves through the cached folders.
int fd_or_errno(beneath::FsResult<UniqueFd> result) {
  // release gives up ownership, so the caller must hold the number in a UniqueFd; errors come back
  // negative, for example ENOENT as -2, which cannot be mistaken for a valid descriptor.
  return result.ok() ? std::move(result).value().release()
                     : -result.error().code;
}

// Covers a file system without xattr support, an attribute that vanished between listing and
// reading, and one the destination will not take; each is skipped, not treated as a failure.
bool is_ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EINVAL;
}

// Copies the "user.*" extended attributes where the file systems keep them.
std::optional<std::string> copy_user_xattrs(int src, int dst,
                                            const PathFn& source,
                                            const PathFn& dest) {
  // The first call asks only for the size of the name list, and the second call fills it in.
  ssize_t size = flistxattr(src, nullptr, 0);
  std::string names;
  if (size > 0) {
    names.resize(static_cast<size_t>(size));
    size = flistxattr(src, names.data(), names.size());
  }
  if (size < 0) {
    if (is_ignorable_xattr_error(errno)) return std::nullopt;
    return errno_description(errno, source());
  }
  // A size of 0 (no attributes) leaves names empty, so the loop does nothing.
  names.resize(static_cast<size_t>(size));
  std::string value;
  // Names come separated by NUL bytes; each step skips one name and its NUL.
  for (size_t pos = 0; pos < names.size(); pos += strlen(&names[pos]) + 1) {
    const char* name = &names[pos];
    if (std::string_view(name).substr(0, 5) != "user.") continue;
    // The value buffer gets the largest size an attribute can have; it is allocated once, and only
    // when some user.* name exists.
    if (value.empty()) value.resize(XATTR_SIZE_MAX);
    const ssize_t n = fgetxattr(src, name, value.data(), value.size());
    if (n < 0) {
      if (is_ignorable_xattr_error(errno)) continue;
      return errno_description(errno, source());
    }
    // Exactly the n bytes read are written, so a zero-length value is copied too.
    if (fsetxattr(dst, name, value.data(), static_cast<size_t>(n), 0) != 0 &&
        !is_ignorable_xattr_error(errno)) {
      return errno_description(errno, dest());
    }
  }
  return std::nullopt;
}

// Copies bytes [from, to) of `src` to the same place in `dst`.
std::optional<std::string> copy_range(int src, int dst, off_t from, off_t to,
                                      const PathFn& source, const PathFn& dest,
                                      std::string& buffer) {
  while (from < to) {
    const size_t want = static_cast<size_t>(
        std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    // Positional reads and writes put each byte at its own offset in the copy, so the holes
    // skipped by copy_content stay in place.
    const ssize_t n = pread(src, buffer.data(), want, from);
    if (n == 0) return std::nullopt;  // shrunk meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_description(errno, source());
    }
    // A short write continues from where it stopped; a zero-byte write gives EIO instead of
    // looping forever.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = pwrite(dst, buffer.data() + done,
                               static_cast<size_t>(n - done), from + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return errno_description(w < 0 ? errno : EIO, dest());
      done += w;
    }
    // Advances by the amount actually read, which may be less than want.
    from += n;
  }
  return std::nullopt;
}

// Copies the first `size` bytes (the size the file had when opened), data
// regions only, so that holes stay holes in the copy.
std::optional<std::string> copy_content(int src, int dst, off_t size,
                                        const PathFn& source,
                                        const PathFn& dest,
                                        std::string& buffer) {
  if (buffer.empty()) buffer.resize(kCopyBuffer);
  off_t pos = 0;
  while (pos < size) {
    // Example: a 100-byte file with data at [0,10) and [50,60) copies those two ranges; SEEK_DATA
    // at 60 then gives ENXIO, and ftruncate to 100 leaves the tail as a hole.
    off_t data = lseek(src, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    // If SEEK_DATA failed for another reason, data is negative and the fallback below copies
    // everything from pos.
    off_t hole = data < 0 ? size : lseek(src, data, SEEK_HOLE);
    if (data < 0 || hole < 0) {  // no hole support here: copy all
      data = pos;
      hole = size;
    }
    // Data beyond the size seen at open came after opening and is left out.
    if (data >= size) break;
    if (auto failure = copy_range(src, dst, data, std::min(hole, size), source,
                                  dest, buffer)) {
      return failure;
    }
    pos = hole;
  }
  // Sets the final length even when the tail is a hole or the source shrank during the copy.
  if (ftruncate(dst, size) != 0) return errno_description(errno, dest());
  return std::nullopt;
}

// Permission bits (never setuid, setgid or sticky, and never more than a
// log file's: a container may leave files open to all), user.* attributes
// and the access and modification times, the times last.
std::optional<std::string> copy_metadata(int src, int dst,
                                         const struct stat& st,
                                         const PathFn& source,
                                         const PathFn& dest) {
  if (auto failure = copy_user_xattrs(src, dst, source, dest)) return failure;
  // Masking with 0640 drops setuid, setgid, sticky and any bit beyond a log file's: a 0755 source
  // gives 0640, and a 0600 source stays 0600.
  if (fchmod(dst, st.st_mode & preserve_fs::kCopyFileMode) != 0) {
    return errno_description(errno, dest());
  }
  // Writing content changes the modification time, so the times are set after all the writes.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(dst, times) != 0) return errno_description(errno, dest());
  return std::nullopt;
}

}  // namespace

struct VolumeCopier::Target {
  int dir = -1;         // the folder that takes the copy (borrowed)
  UniqueFd owned;       // that folder, when it is not a cached one
  std::string name;     // the copy's name in it
  bool inside = false;  // an existing folder took the copy inside it
};

VolumeCopier::VolumeCopier(std::string local_path, bool flat, std::string base,
                           std::string flat_prefix, const Report& report,
                           const FileIds* kept)
    : local_path_(std::move(local_path)),
      flat_(flat),
      base_(std::move(base)),
      flat_prefix_(std::move(flat_prefix)),
      report_(report),
      kept_(kept) {}

// Compares the current identity of the name, without following a link, against kept_; a missing
// name gives false.
bool VolumeCopier::is_kept(const Target& target) const {
  if (kept_ == nullptr || kept_->empty()) return false;
  struct stat st;
  return fstatat(target.dir, target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
             0 &&
         kept_->contains({st.st_dev, st.st_ino});
}

// Paths are made only for failure texts and for jumps across the tree.
std::string VolumeCopier::rel_of(uint32_t node) const {
  // For a single-file copy the relative path is just the file's name.
  if (tree_ == nullptr) return single_name_;
  std::string rel;
  tree_->rel_path(node, &rel);
  return rel;
}

std::string VolumeCopier::source_of(uint32_t node) const {
  return tree_ != nullptr ? join_path(local_path_, rel_of(node)) : local_path_;
}

std::string VolumeCopier::flat_name(const std::string& rel) const {
  std::string name = flat_prefix_ + rel;
  // Only the part after the prefix has "/" replaced: prefix "C_" and rel "a/b" give "C_a_b"; a "/"
  // inside the prefix stays.
  std::replace(name.begin() + static_cast<long>(flat_prefix_.size()),
               name.end(), '/', '_');
  return name;
}

std::string VolumeCopier::dest_of(uint32_t node) const {
  const std::string rel = rel_of(node);
  return join_path(base_, flat_ ? flat_name(rel) : rel);
}

void VolumeCopier::fail(uint32_t node, const std::string& why, bool inside) {
  std::string dest = dest_of(node);
  if (inside) {
    // When an existing folder took the copy, the text names the file inside that folder.
    dest = join_path(dest, base_name(source_of(node)));
  }
  report_("failed to preserve " +
          quoted_bytes(preserve_fs::short_path(source_of(node))) + " to " +
          quoted_bytes(preserve_fs::short_path(dest)) + ": " + why);
}

// One look at each link of the tree before the first copy: a file with a
// single name that a link reaches is then known to be shared.
void VolumeCopier::note_link_targets(int volume_fd, const VolumeTree& tree) {
  // Recorded per tree, so copy_tree_file scans the links again only when a different tree comes.
  targets_of_ = &tree;
  link_targets_.clear();
  tree.for_each_file([&](uint32_t node) {
    if (tree.node(node).type != DT_LNK) return;
    // A link that cannot be resolved, or that reaches something other than a regular file, adds
    // nothing.
    const auto st = beneath::stat_beneath(volume_fd, rel_of(node));
    if (st.ok() && S_ISREG(st.value().st_mode)) {
      link_targets_.insert({st.value().st_dev, st.value().st_ino});
    }
  });
}

void VolumeCopier::copy_tree_file(int volume_fd, const VolumeTree& tree,
                                  uint32_t node) {
  tree_ = &tree;
  if (targets_of_ != &tree) note_link_targets(volume_fd, tree);
  const VolumeTree::Node& entry = tree.node(node);
  struct stat st;
  // Placeholder error; both branches below replace it.
  beneath::FsResult<UniqueFd> src = beneath::FsError{0};
  if (entry.type == DT_LNK) {  // followed while it stays inside
    src = beneath::open_regular_beneath(volume_fd, rel_of(node), &st);
  } else {
    // A plain file is opened by its name in its parent folder, using the cached parent descriptor
    // when it is the same folder.
    const int dir_fd = open_source_folder(volume_fd, entry.parent);
    src = dir_fd >= 0
              ? beneath::open_regular_at(dir_fd, entry.name.c_str(), &st)
              : beneath::FsError{-dir_fd};
  }
  if (!src.ok()) {
    const std::string source = source_of(node);
    const int err = src.error().code;
    // EXDEV marks a link whose target lies outside the volume; it gets its own text.
    fail(node, err == EXDEV ? "symbolic link leads out of the volume: " +
                                  quoted_bytes(preserve_fs::short_path(source))
                            : errno_description(err, source));
    return;
  }
  copy(src.value(), st, node, entry.type == DT_LNK);
}

void VolumeCopier::copy_single(int dir_fd, const std::string& name) {
  tree_ = nullptr;
  single_name_ = name;
  struct stat st;
  const auto src = beneath::open_regular_at(dir_fd, name.c_str(), &st);
  if (!src.ok()) {
    // With tree_ null, node 0 makes rel_of and dest_of use single_name_.
    fail(0, errno_description(src.error().code, local_path_));
    return;
  }
  copy(src.value(), st, 0, false);
}

void VolumeCopier::copy(const UniqueFd& src, const struct stat& st,
                        uint32_t node, bool linked) {
  // Another name of a file may come again: a hard link, or a link inside
  // the volume (before or after this name).
  const bool shared = linked || st.st_nlink > 1 ||
                      link_targets_.contains({st.st_dev, st.st_ino});
  const auto seen =
      shared ? copied_.find({st.st_dev, st.st_ino}) : copied_.end();
  Target target;
  // Checks run in order: the target is opened, then a kept file is refused, then a first copy is
  // written; a later name is either refused (copy not held) or hard-linked to the held copy.
  std::optional<std::string> failure = open_target(node, &target);
  if (failure) {
  } else if (is_kept(target)) {
    failure = "a preserved stream of this run has that name; not replaced";
  } else if (seen == copied_.end()) {
    failure = write_copy(src, st, node, target);
    // The file is remembered only after a successful write, so if the first copy failed a later
    // name tries again.
    if (!failure && shared) remember(st, target);
  } else if (seen->second < 0) {
    failure =
        "another name of a file already preserved from this volume; "
        "not copied again";
  } else {
    failure =
        link_copy(held_[static_cast<size_t>(seen->second)].get(), target, node);
  }
  if (failure) fail(node, *failure, target.inside);
}

std::optional<std::string> VolumeCopier::open_base() {
  // The base folder is opened once and reused for every file of this copier.
  if (base_fd_.valid()) return std::nullopt;
  // With a held log folder, the base is reached below it by base_rel_ and made only when missing;
  // otherwise base_ is made and opened by path.
  if (log_ != nullptr) {
    const Result<int> folder = log_->fd();
    if (!folder) return folder.error().message;
    const int log_fd = folder.value();
    auto fd = beneath::open_dir(log_fd, base_rel_);
    if (!fd.ok() && fd.error().code == ENOENT) {
      fd = beneath::make_dirs(log_fd, base_rel_, preserve_fs::kCopyDirMode);
    }
    if (!fd.ok()) return errno_description(fd.error().code, base_);
    base_fd_ = std::move(fd).value();
    return std::nullopt;
  }
  if (auto failure = preserve_fs::make_dirs(base_)) return failure;
  auto fd = beneath::open_root(base_);
  if (!fd.ok()) return errno_description(fd.error().code, base_);
  base_fd_ = std::move(fd).value();
  return std::nullopt;
}

std::optional<std::string> VolumeCopier::open_target(uint32_t node,
                                                     Target* target) {
  if (flat_) {
    target->name = flat_name(rel_of(node));
    // Only the name made counts: "C_.._a" is one safe name.
    if (!preserve_fs::is_single_name(target->name)) {
      return "file name is not a single file name: " +
             quoted_bytes(preserve_fs::short_path(target->name));
    }
  } else {
    target->name = tree_ != nullptr ? tree_->node(node).name : single_name_;
  }
  if (auto failure = open_base()) return failure;
  if (flat_) {
    target->dir = base_fd_.get();
  } else if (auto failure = open_dest_folder(
                 tree_ != nullptr ? tree_->node(node).parent : 0,
                 &target->dir)) {
    return failure;
  }
  // An existing folder of that name takes the copy inside it.
  struct stat st;
  // The name is checked without following links, so a link at the name is not taken for a folder.
  if (fstatat(target->dir, target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) ==
          0 &&
      S_ISDIR(st.st_mode)) {
    target->owned.reset(openat(target->dir, target->name.c_str(), kDirFlags));
    if (!target->owned.valid()) {
      return errno_description(errno, dest_of(node));
    }
    target->dir = target->owned.get();
    // Inside the folder the copy takes the source's last name: if a folder named C_a_b.txt exists,
    // the volume file a/b.txt goes to C_a_b.txt/b.txt.
    target->name = std::string(base_name(source_of(node)));
    target->inside = true;
  }
  return std::nullopt;
}

// Opens folder `node` below `at` (the folder of its parent): one step.
int VolumeCopier::step_into(int at, uint32_t node, bool make) const {
  const char* name = tree_->node(node).name.c_str();
  // The destination step makes the folder first; EEXIST is accepted because the following openat
  // with O_NOFOLLOW and O_DIRECTORY refuses anything that is not a real folder.
  if (make && mkdirat(at, name, preserve_fs::kCopyDirMode) != 0 &&
      errno != EEXIST) {
    return -errno;
  }
  const int fd = openat(at, name, kDirFlags);
  return fd >= 0 ? fd : -errno;
}

int VolumeCopier::open_source_folder(int volume_fd, uint32_t node) {
  if (node == source_node_ && source_fd_.valid()) return source_fd_.get();
  int fd;
  if (node == 0) {
    fd = openat(volume_fd, ".", kDirFlags);
    if (fd < 0) fd = -errno;
  } else if (source_fd_.valid() && tree_->node(node).parent == source_node_) {
    fd = step_into(source_fd_.get(), node, false);
  } else {
    fd = fd_or_errno(beneath::open_dir(volume_fd, rel_of(node)));
  }
  // Resetting closes the old cached descriptor. A failure is stored as no descriptor together with
  // its node, so the next call for that node tries again.
  source_fd_.reset(fd < 0 ? -1 : fd);
  source_node_ = node;
  return fd;
}

std::optional<std::string> VolumeCopier::open_dest_folder(uint32_t node,
                                                          int* fd) {
  if (node == dest_node_ && dest_fd_.valid()) {
    *fd = dest_fd_.get();
    return std::nullopt;
  }
  int made;
  if (node == 0) {
    made = openat(base_fd_.get(), ".", kDirFlags);
    if (made < 0) made = -errno;
  } else if (dest_fd_.valid() && tree_->node(node).parent == dest_node_) {
    made = step_into(dest_fd_.get(), node, true);
  } else {
    const std::string rel = rel_of(node);
    made = fd_or_errno(beneath::open_dir(base_fd_.get(), rel));
    // A missing folder is made, along with its missing parents, below the base with kCopyDirMode.
    if (made == -ENOENT) {
      made = fd_or_errno(
          beneath::make_dirs(base_fd_.get(), rel, preserve_fs::kCopyDirMode));
    }
  }
  dest_fd_.reset(made < 0 ? -1 : made);
  dest_node_ = node;
  if (made < 0) {
    return errno_description(-made, join_path(base_, rel_of(node)));
  }
  *fd = made;
  return std::nullopt;
}

std::optional<std::string> VolumeCopier::write_copy(const UniqueFd& src,
                                                    const struct stat& st,
                                                    uint32_t node,
                                                    const Target& target) {
  // The paths are made only if a failure needs them.
  auto source = [&] { return source_of(node); };
  auto dest = [&] {
    const std::string d = dest_of(node);
    return target.inside ? join_path(d, target.name) : d;
  };
  // The file is created 0600, and its final mode, at most 0640, is set in copy_metadata once the
  // content is in.
  auto made = beneath::create_file_at(target.dir, target.name.c_str(), 0600);
  if (!made.ok()) return errno_description(made.error().code, dest());
  UniqueFd dst = std::move(made).value();
  if (auto failure = copy_content(src.get(), dst.get(), st.st_size, source,
                                  dest, buffer_)) {
    return failure;
  }
  if (auto failure = copy_metadata(src.get(), dst.get(), st, source, dest)) {
    return failure;
  }
  if (close(dst.release()) != 0) return errno_description(errno, dest());
  return std::nullopt;
}

void VolumeCopier::remember(const struct stat& st, const Target& target) {
  int index = -1;
  // At most kMaxLinkedCopies copies stay held. Past that, or when the O_PATH open fails, the entry
  // stores -1, and later names of the file are refused instead of linked.
  if (held_.size() < kMaxLinkedCopies) {
    // The O_PATH descriptor refers to the copy's file itself, so linking later does not depend on
    // its name.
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
                                                   const Target& target,
                                                   uint32_t node) {
  char proc[64];
  // linkat with AT_SYMLINK_FOLLOW on the /proc/self/fd entry links the file that the descriptor
  // refers to, which also works for an O_PATH descriptor.
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", copy_fd);
  const char* name = target.name.c_str();
  auto link = [&] {
    return linkat(AT_FDCWD, proc, target.dir, name, AT_SYMLINK_FOLLOW) == 0;
  };
  if (link()) return std::nullopt;
  if (errno == EEXIST) {  // replaced, unless it is that very copy
    struct stat have, want;
    // The same device and inode means this name already is the copy, so nothing more is done.
    if (fstatat(target.dir, name, &have, AT_SYMLINK_NOFOLLOW) == 0 &&
        fstat(copy_fd, &want) == 0 && have.st_dev == want.st_dev &&
        have.st_ino == want.st_ino) {
      return std::nullopt;
    }
    // The other file at that name is removed and the link is tried once more; errno then describes
    // whichever step failed.
    if (unlinkat(target.dir, name, 0) == 0 && link()) return std::nullopt;
  }
  const int err = errno;
  const std::string dest = dest_of(node);
  return errno_description(err,
                           target.inside ? join_path(dest, target.name) : dest);
}

}  // namespace korvane
