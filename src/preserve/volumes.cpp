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

#include "core/beneath.h"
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

// Where a volume lies: its folder or the folder of its file, found below
// the run directory without passing a link.
struct Place {
  UniqueFd dir;      // the volume folder, or the single file's folder
  std::string name;  // a single file's name
  int err = 0;       // errno of the failed resolution (ELOOP: a link)
};

// Splits `local_path` into the trusted root and the part below it.
bool split_root(const std::string& local_path, const std::string& root,
                std::string* root_out, std::string* rel) {
  std::string_view path = local_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (root.empty()) {
    *root_out = preserve_fs::parent_of(path);
    if (root_out->empty()) *root_out = ".";
    *rel = std::string(base_name(path));
    return true;
  }
  std::string_view base = root;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (!path.starts_with(base) ||
      (path.size() > base.size() && path[base.size()] != '/' && base != "/")) {
    return false;
  }
  *root_out = std::string(base);
  *rel = std::string(path.substr(base.size()));
  return true;
}

Place find_place(const std::string& local_path, bool is_dir,
                 const std::string& root) {
  Place place;
  std::string root_path;
  std::string rel;
  if (!split_root(local_path, root, &root_path, &rel)) {
    place.err = EXDEV;
    return place;
  }
  const UniqueFd root_fd(beneath::open_root(root_path));
  if (!root_fd.valid()) {
    place.err = -root_fd.get();
    return place;
  }
  const int fd = is_dir ? beneath::open_dir(root_fd.get(), rel)
                        : beneath::open_parent(root_fd.get(), rel, &place.name);
  if (fd < 0) place.err = -fd;
  place.dir.reset(fd < 0 ? -1 : fd);
  if (!is_dir && fd >= 0 && !preserve_fs::is_single_name(place.name)) {
    place.err = ENOENT;
  }
  return place;
}

// Lists the non-folders of a folder volume; folders nested deeper than
// beneath::kMaxTreeDepth are reported, not entered.
class EntryLister : public beneath::Visitor {
 public:
  void visit(int dir_fd, const std::string& rel,
             std::vector<beneath::Listed>& entries,
             std::vector<std::string>& enter) override {
    for (beneath::Listed& entry : entries) {
      if (entry.type == DT_DIR) {
        enter.push_back(std::move(entry.name));
      } else if (entry.type != DT_LNK ||
                 !leads_to_folder(dir_fd, entry.name.c_str())) {
        rel_paths.push_back(rel.empty() ? entry.name : rel + "/" + entry.name);
      }
    }
  }
  void too_deep(const std::string& rel) override {
    too_deep_folders.push_back(rel);
  }

  std::vector<std::string> rel_paths;
  std::vector<std::string> too_deep_folders;

 private:
  static bool leads_to_folder(int dir_fd, const char* name) {
    struct stat st;  // only the type of what the link names is looked at
    return fstatat(dir_fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode);
  }
};

std::vector<VolumeEntry> to_entries(std::vector<std::string> rel_paths,
                                    const std::string& local_path) {
  std::sort(rel_paths.begin(), rel_paths.end());
  std::vector<VolumeEntry> entries;
  entries.reserve(rel_paths.size());
  for (std::string& rel : rel_paths) {
    std::string source = join_path(local_path, rel);
    entries.push_back({std::move(rel), std::move(source)});
  }
  return entries;
}

// What one volume holds and what stopped its listing.
struct Listing {
  std::vector<VolumeEntry> entries;
  std::vector<std::string> too_deep;  // folders below the depth bound
  bool moved = false;                 // a folder moved away meanwhile
};

Listing list_volume(const Place& place, const std::string& local_path,
                    bool is_dir) {
  Listing listing;
  if (!place.dir.valid() || place.err != 0) return listing;
  if (!is_dir) {
    struct stat st;
    if (fstatat(place.dir.get(), place.name.c_str(), &st,
                AT_SYMLINK_NOFOLLOW) == 0 &&
        (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {  // a link: logged
      listing.entries.push_back({place.name, local_path});
    }
    return listing;
  }
  EntryLister lister;
  listing.moved =
      beneath::walk(place.dir.get(), lister, beneath::kMaxTreeDepth) ==
      beneath::WalkEnd::kMoved;
  listing.entries = to_entries(std::move(lister.rel_paths), local_path);
  listing.too_deep = std::move(lister.too_deep_folders);
  return listing;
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

// Copies bytes [from, to) of `src` to the same place in `dst`.
std::optional<std::string> copy_range(int src, int dst, off_t from, off_t to,
                                      const VolumeEntry& entry,
                                      const std::string& dest,
                                      std::string& buffer) {
  while (from < to) {
    const size_t want = static_cast<size_t>(
        std::min<off_t>(to - from, static_cast<off_t>(buffer.size())));
    const ssize_t n = pread(src, buffer.data(), want, from);
    if (n == 0) return std::nullopt;  // shrunk meanwhile
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_description(errno, entry.source_path);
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
                                        const VolumeEntry& entry,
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
    if (auto failure = copy_range(src, dst, data, std::min(hole, size), entry,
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

// Opens the entry's file for reading: below the volume folder, or the
// single file in its folder. Only a regular file is ever opened.
UniqueFd open_source(const Place& place, bool is_dir, const VolumeEntry& entry,
                     struct stat* st, std::string* failure) {
  const int fd =
      is_dir
          ? beneath::open_regular_beneath(place.dir.get(), entry.rel_path, st)
          : beneath::open_regular_at(place.dir.get(), place.name.c_str(), st);
  if (fd >= 0) return UniqueFd(fd);
  if (fd == -EXDEV) {
    *failure = "symbolic link leads out of the volume: " +
               quoted_bytes(entry.source_path);
  } else {
    *failure = errno_description(-fd, entry.source_path);
  }
  return UniqueFd();
}

// Opens (creates or empties) the copy; an existing folder of that name
// gets the copy inside it, under the source's base name.
UniqueFd open_dest(std::string& dest, const VolumeEntry& entry,
                   std::string* failure) {
  std::string parent = preserve_fs::parent_of(dest);
  std::string name(base_name(dest));
  UniqueFd dir(open(parent.empty() ? "." : parent.c_str(),
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st;
  if (dir.valid() &&
      fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    dir.reset(openat(dir.get(), name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    dest = join_path(dest, base_name(entry.source_path));
    name = std::string(base_name(entry.source_path));
  }
  if (!dir.valid()) {
    *failure = errno_description(errno, preserve_fs::parent_of(dest));
    return UniqueFd();
  }
  const int fd = beneath::create_file_at(dir.get(), name.c_str(), 0600);
  if (fd < 0) *failure = errno_description(-fd, dest);
  return UniqueFd(fd < 0 ? -1 : fd);
}

std::optional<std::string> copy_entry(const Place& place, bool is_dir,
                                      const VolumeEntry& entry,
                                      std::string dest) {
  std::string failure;
  struct stat st;
  UniqueFd src = open_source(place, is_dir, entry, &st, &failure);
  if (!src.valid()) return failure;
  if (auto made = preserve_fs::make_dirs(preserve_fs::parent_of(dest))) {
    return made;
  }
  UniqueFd dst = open_dest(dest, entry, &failure);
  if (!dst.valid()) return failure;
  if (auto copied =
          copy_content(src.get(), dst.get(), st.st_size, entry, dest)) {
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
        std::string(what) +
        " is not a single file name: " + quoted_bytes(name));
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
                                  quoted_bytes(rel_path));
    }
    if (slash == std::string_view::npos) return;
    start = slash + 1;
  }
}

// Where the volume as a whole goes: L/C[/P] or L/C[_P].
std::string volume_dest(std::string_view preserve_mode,
                        const std::optional<std::string>& prefix,
                        std::string_view log_dir,
                        std::string_view correlation_id) {
  const bool has_prefix = prefix.has_value() && !prefix->empty();
  if (preserve_mode == "flatten") {
    return join_path(log_dir, std::string(correlation_id) +
                                  (has_prefix ? "_" + *prefix : ""));
  }
  const std::string base = join_path(log_dir, correlation_id);
  return has_prefix ? join_path(base, *prefix) : base;
}

void log_volume_failure(const std::string& local_path,
                        const char* why) noexcept {
  try {
    logger::error("Volume preserve failed for " + quoted_bytes(local_path) +
                  ": " + why);
  } catch (...) {
  }
}

}  // namespace

std::vector<VolumeEntry> compute_entries(const std::string& local_path,
                                         bool is_dir, const std::string& root) {
  const Place place = find_place(local_path, is_dir, root);
  return list_volume(place, local_path, is_dir).entries;
}

std::string dest_path(std::string_view rel_path, std::string_view preserve_mode,
                      const std::optional<std::string>& prefix,
                      std::string_view log_dir,
                      std::string_view correlation_id) {
  const bool has_prefix = prefix.has_value() && !prefix->empty();
  require_relative(rel_path);
  if (preserve_mode == "flatten") {
    // Only the name made counts: "C_.._a" is one safe name.
    std::string flat(rel_path);
    std::replace(flat.begin(), flat.end(), '/', '_');
    std::string name(correlation_id);
    if (has_prefix) name += "_" + *prefix;
    name += "_" + flat;
    require_single_name("file name", name);
    return join_path(log_dir, name);
  }
  require_single_name("correlation id", correlation_id);
  if (has_prefix) require_single_name("prefix", *prefix);
  std::string base = join_path(log_dir, correlation_id);
  if (has_prefix) base = join_path(base, *prefix);
  return join_path(base, rel_path);
}

std::vector<std::string> preserve_volume(
    const std::string& local_path, bool is_dir, std::string_view preserve_mode,
    const std::optional<std::string>& prefix, std::string_view log_dir,
    std::string_view correlation_id, const std::string& root) {
  std::vector<std::string> errors;
  const Place place = find_place(local_path, is_dir, root);
  auto fail = [&](const std::string& source, const std::string& dest,
                  const std::string& why) {
    errors.push_back("failed to preserve " + quoted_bytes(source) + " to " +
                     quoted_bytes(dest) + ": " + why);
  };
  if (place.err == ELOOP || place.err == EXDEV) {
    fail(local_path,
         volume_dest(preserve_mode, prefix, log_dir, correlation_id),
         place.err == ELOOP ? "symbolic link on the volume's path"
                            : "volume lies outside the run directory");
    return errors;
  }
  const Listing listing = list_volume(place, local_path, is_dir);
  for (const VolumeEntry& entry : listing.entries) {
    const std::string dest = dest_path(entry.rel_path, preserve_mode, prefix,
                                       log_dir, correlation_id);
    if (auto failure = copy_entry(place, is_dir, entry, dest)) {
      fail(entry.source_path, dest, *failure);
    }
  }
  for (const std::string& rel : listing.too_deep) {
    fail(join_path(local_path, rel),
         dest_path(rel, preserve_mode, prefix, log_dir, correlation_id),
         "folder nested deeper than " + std::to_string(beneath::kMaxTreeDepth) +
             " levels; not copied");
  }
  if (listing.moved) {
    fail(local_path,
         volume_dest(preserve_mode, prefix, log_dir, correlation_id),
         "a folder was moved during the walk; the walk stopped");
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
      const std::vector<std::string> errors = preserve_volume(
          volume.local_path, volume.is_dir, volume.preserve_mode, volume.prefix,
          dir, id, volume.root);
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
