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
#include "preserve/volume_copy.h"
#include "preserve/volume_tree.h"

namespace korvane {
namespace {

using preserve_fs::base_name;
using preserve_fs::errno_description;
using preserve_fs::join_path;
using preserve_fs::UniqueFd;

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
  const auto root_fd = beneath::open_root(root_path);
  if (!root_fd.ok()) {
    place.err = root_fd.error().code;
    return place;
  }
  auto dir =
      is_dir ? beneath::open_dir(root_fd.value().get(), rel)
             : beneath::open_parent(root_fd.value().get(), rel, &place.name);
  if (!dir.ok()) {
    place.err = dir.error().code;
    return place;
  }
  place.dir = std::move(dir).value();
  if (!is_dir && !preserve_fs::is_single_name(place.name)) place.err = ENOENT;
  return place;
}

// A single-file volume is a regular file, or a link (never followed: its
// copy fails).
bool is_single_file(const Place& place) {
  struct stat st;
  return fstatat(place.dir.get(), place.name.c_str(), &st,
                 AT_SYMLINK_NOFOLLOW) == 0 &&
         (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

void require_single_name(std::string_view what, std::string_view name) {
  if (!preserve_fs::is_single_name(name)) {
    throw std::invalid_argument(std::string(what) +
                                " is not a single file name: " +
                                quoted_bytes(preserve_fs::short_path(name)));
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

// Logs the first kMaxLoggedVolumeFailures lines it is given, counts the
// rest and logs their number when it goes.
class BoundedFailureLog {
 public:
  BoundedFailureLog() = default;
  BoundedFailureLog(const BoundedFailureLog&) = delete;
  BoundedFailureLog& operator=(const BoundedFailureLog&) = delete;
  ~BoundedFailureLog() {
    if (seen_ <= kMaxLoggedVolumeFailures) return;
    try {
      logger::error("Volume preserve failed: " +
                    std::to_string(seen_ - kMaxLoggedVolumeFailures) +
                    " more failures not logged");
    } catch (...) {
    }
  }

  void add(const std::string& line) noexcept {
    if (++seen_ > kMaxLoggedVolumeFailures) return;
    try {
      logger::error(line);
    } catch (...) {
    }
  }

 private:
  size_t seen_ = 0;
};

void log_volume_failure(BoundedFailureLog& log, const std::string& local_path,
                        const char* why) noexcept {
  try {
    log.add("Volume preserve failed for " + quoted_bytes(local_path) + ": " +
            why);
  } catch (...) {
  }
}

// The identities of the files at `paths` (those that are there).
VolumeCopier::FileIds file_ids(const std::vector<std::string>& paths) {
  VolumeCopier::FileIds ids;
  for (const std::string& path : paths) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) ids.insert({st.st_dev, st.st_ino});
  }
  return ids;
}

}  // namespace

std::vector<VolumeEntry> compute_entries(const std::string& local_path,
                                         bool is_dir, const std::string& root) {
  const Place place = find_place(local_path, is_dir, root);
  std::vector<VolumeEntry> entries;
  if (!place.dir.valid() || place.err != 0) return entries;
  if (!is_dir) {
    if (is_single_file(place)) entries.push_back({place.name, local_path});
    return entries;
  }
  const VolumeTree tree(place.dir.get());
  tree.for_each_file([&](uint32_t node) {
    std::string rel;
    tree.rel_path(node, &rel);
    std::string source = join_path(local_path, rel);
    entries.push_back({std::move(rel), std::move(source)});
  });
  return entries;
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

void preserve_volume(const std::string& local_path, bool is_dir,
                     std::string_view preserve_mode,
                     const std::optional<std::string>& prefix,
                     std::string_view log_dir, preserve_fs::LogFolder& log,
                     std::string_view correlation_id, const std::string& root,
                     const FailureSink& report,
                     const VolumeCopier::FileIds* kept) {
  const bool flat = preserve_mode == "flatten";
  const bool has_prefix = prefix.has_value() && !prefix->empty();
  if (!flat) {  // names of the whole volume: fail it once, not per file
    require_single_name("correlation id", correlation_id);
    if (has_prefix) require_single_name("prefix", *prefix);
  }
  const std::string whole =
      volume_dest(preserve_mode, prefix, log_dir, correlation_id);
  auto fail_whole = [&](const std::string& why) {
    report("failed to preserve " +
           quoted_bytes(preserve_fs::short_path(local_path)) + " to " +
           quoted_bytes(preserve_fs::short_path(whole)) + ": " + why);
  };
  const Place place = find_place(local_path, is_dir, root);
  if (place.err == ELOOP || place.err == EXDEV) {
    fail_whole(place.err == ELOOP ? "symbolic link on the volume's path"
                                  : "volume lies outside the run directory");
    return;
  }
  if (!place.dir.valid() || place.err != 0) return;
  const std::string flat_prefix =
      std::string(correlation_id) + (has_prefix ? "_" + *prefix : "") + "_";
  VolumeCopier copier(local_path, flat, flat ? std::string(log_dir) : whole,
                      flat ? flat_prefix : std::string(), report, kept);
  copier.place_beneath(log,
                       flat ? std::string()
                            : std::string(correlation_id) +
                                  (has_prefix ? "/" + *prefix : std::string()));
  if (!is_dir) {
    if (is_single_file(place)) copier.copy_single(place.dir.get(), place.name);
    return;
  }
  const VolumeTree tree(place.dir.get());
  tree.for_each_file([&](uint32_t node) {
    copier.copy_tree_file(place.dir.get(), tree, node);
  });
  for (const uint32_t node : tree.too_deep()) {
    copier.report_entry(tree, node,
                        "folder nested deeper than " +
                            std::to_string(beneath::kMaxTreeDepth) +
                            " levels; not copied");
  }
  if (tree.moved()) {
    fail_whole("a folder was moved during the walk; the walk stopped");
  }
}

void preserve_volumes(const std::vector<PreserveSpec>& specs,
                      std::string_view log_dir, std::string_view correlation_id,
                      const std::vector<std::string>& stream_copies) noexcept {
  if (specs.empty()) return;
  const std::string_view dir = log_dir.empty() ? kDefaultLogDir : log_dir;
  const std::string_view id =
      correlation_id.empty() ? kUnknownCorrelationId : correlation_id;
  BoundedFailureLog log;
  // Checked afresh when the first copy comes and held open: copies go
  // below the folder that was checked, never by a path that may lead
  // elsewhere by now.
  std::optional<preserve_fs::LogFolder> folder;
  try {
    folder.emplace(std::string(dir));
  } catch (...) {
    return;
  }
  VolumeCopier::FileIds kept;
  try {
    kept = file_ids(stream_copies);
  } catch (...) {
    return;  // out of memory: better no copy than one over the streams
  }
  for (const PreserveSpec& volume : specs) {
    try {
      const FailureSink report = [&log](const std::string& text) {
        log.add("Volume preserve failed: " + text);
      };
      preserve_volume(volume.local_path, volume.is_dir, volume.preserve_mode,
                      volume.prefix, dir, *folder, id, volume.root, report,
                      &kept);
    } catch (const std::exception& e) {
      log_volume_failure(log, volume.local_path, e.what());
    } catch (...) {
      log_volume_failure(log, volume.local_path, "unknown error");
    }
  }
}

}  // namespace korvane
