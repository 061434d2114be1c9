/*
 * Turns an alias's volume entries into bindings for the engine. An absolute source is bound
 * read-only as given. Any other entry needs a run directory: an auto file with a random name under
 * "auto/" or a rendered source path confined to the run directory is created there, and its path
 * is translated by `_to_host_path` when an external directory is configured. VolumeMap keeps one
 * binding per host path in first-insertion order, and entries asking for preservation also produce
 * a PreserveSpec on the service-side path.
 */
#include "executor/container_volumes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "core/run_paths.h"
#include "core/util.h"
#include "executor/run_inputs.h"
#include "preserve/fsutil.h"

namespace korvane {
namespace {

bool ends_with_slash(std::string_view s) {
  return !s.empty() && s.back() == '/';
}

Result<std::string> rendered_content(const AliasVolume& volume,
                                     const ValueMap& params) {
  return render_text(volume.content, params, std::nullopt, false);
}

// The components of `path` made absolute against the working directory,
// with "", "." and ".." resolved lexically.
std::vector<std::string> absolute_parts(const std::string& path) {
  std::string full = path;
  if (full.empty() || full.front() != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    full = preserve_fs::join_path(ec ? "/" : cwd, path);
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // `<=` lets the text after the last '/' form a part. The empty part left by a trailing slash is
  // skipped, so "/x/" and "/x" give the same parts.
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string part = full.substr(start, end - start);
    if (part == "..") {
      // ".." at the root is dropped, so "/../x" gives ["x"].
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(std::move(part));
    }
    start = end + 1;
  }
  return parts;
}

// What a container is given keeps the modes a new file or folder gets
// (less the umask), so that a container's own non-root user can use it;
// the private run folder around it keeps other accounts of the host out.
constexpr mode_t kVolumeFileMode = 0666;
constexpr mode_t kVolumeDirMode = 0777;

// Makes the volume folder `rel` below the run directory; the folders above
// it stay private.
Result<void> make_volume_dir(const std::string& run_dir,
                             const std::string& rel) {
  // `make_run_dirs` creates the private parent folders and returns the parent's descriptor with
  // the leaf name. An already existing leaf is accepted if it opens as a directory beneath that
  // parent. Any failure is reported with the errno text and the joined path.
  std::string name;
  const Result<beneath::UniqueFd> parent = make_run_dirs(run_dir, rel, &name);
  if (!parent) return parent.error();
  // An empty or "." leaf names nothing new below the parent, so there is nothing to make.
  if (name.empty() || name == ".") return {};
  int err = 0;
  if (::mkdirat(parent->get(), name.c_str(), kVolumeDirMode) != 0 &&
      errno != EEXIST) {
    err = errno;
  } else {
    const auto made = beneath::open_dir(parent->get(), name);
    err = made.ok() ? 0 : made.error().code;
  }
  if (err != 0) {
    return Error{
        preserve_fs::errno_description(err, join_run_path(run_dir, rel))};
  }
  return {};
}

struct LocalVolume {
  std::string local_path;
  bool is_dir = false;
};

Result<LocalVolume> make_auto_file(const AliasVolume& entry,
                                   const ValueMap& params,
                                   const std::string& run_dir) {
  // A UUID without hyphens names the file under "auto/"; the content is rendered from the entry
  // with the request values.
  std::string name = new_uuid();
  std::erase(name, '-');
  LocalVolume v;
  v.local_path =
      preserve_fs::join_path(preserve_fs::join_path(run_dir, "auto"), name);
  const Result<std::string> content = rendered_content(entry, params);
  if (!content) return content.error();
  Result<void> written = write_text_file_beneath(run_dir, "auto/" + name,
                                                 *content, kVolumeFileMode);
  if (!written) return written.error();
  return v;
}

Result<LocalVolume> make_run_dir_path(const std::string& source,
                                      const AliasVolume& entry,
                                      const ValueMap& params,
                                      const std::string& run_dir) {
  const Result<std::string> rendered_text =
      render_text(source, params, std::nullopt, true);
  if (!rendered_text) return rendered_text.error();
  const std::string& rendered = *rendered_text;
  std::optional<std::string> rel = confine_to_run_dir(rendered);
  if (!rel) {
    return Error{"Volume source " + quoted_text(rendered) +
                 " lies outside the run directory"};
  }
  // A container is root on its mounts: given the run directory itself, it
  // could open it to every account or leave a setuid file in it.
  if (rel->empty()) {
    return Error{"Volume source " + quoted_text(rendered) +
                 " names the run directory itself"};
  }
  LocalVolume v;
  // Whether the volume is a directory follows the source as written in the alias, not its rendered
  // text. A trailing slash in the rendered text is kept on `local_path`.
  v.is_dir = ends_with_slash(source);
  v.local_path = join_run_path(run_dir, *rel);
  if (ends_with_slash(rendered) && !ends_with_slash(v.local_path)) {
    v.local_path.push_back('/');
  }
  Result<void> made;
  if (v.is_dir) {
    made = make_volume_dir(run_dir, *rel);
  } else {
    const Result<std::string> content = rendered_content(entry, params);
    if (!content) return content.error();
    made = write_text_file_beneath(run_dir, *rel, *content, kVolumeFileMode);
  }
  if (!made) return made.error();
  return v;
}

}  // namespace

// Setting an existing host path replaces its binding in place, keeping its position. New paths are
// appended.
void VolumeMap::set(const std::string& host_path, VolumeBinding binding) {
  for (auto& [host, existing] : entries_) {
    if (host == host_path) {
      existing = std::move(binding);
      return;
    }
  }
  entries_.emplace_back(host_path, std::move(binding));
}

const VolumeBinding* VolumeMap::find(const std::string& host_path) const {
  for (const auto& [host, binding] : entries_) {
    if (host == host_path) return &binding;
  }
  return nullptr;
}

// Entries are handled in order, and the first failing entry ends the build with its error.
Result<BuiltVolumes> _build_volumes(const std::vector<AliasVolume>& volumes,
                                    const ValueMap& params,
                                    const std::optional<std::string>& run_dir,
                                    const std::string& shared_dir,
                                    const std::string& external_dir) {
  BuiltVolumes out;
  for (const AliasVolume& entry : volumes) {
    if (!entry.is_map) return Error{"volume entry is no mapping"};
    if (entry.source && entry.source->starts_with("/")) {
      // An absolute source always binds as "ro", whatever mode the entry names.
      out.volumes.set(*entry.source, {entry.location, "ro"});
      continue;
    }
    if (!run_dir) return Error{"volume needs a run directory"};
    const Result<LocalVolume> made =
        entry.source ? make_run_dir_path(*entry.source, entry, params, *run_dir)
                     : make_auto_file(entry, params, *run_dir);
    if (!made) return made.error();
    const LocalVolume& local = *made;
    std::string mode = "rw";
    // Only entries with a source may choose the mode, so auto files always bind "rw".
    if (entry.source && !entry.mode.empty()) mode = entry.mode;
    // The binding is keyed by the host path the engine sees, while the preserve spec below keeps
    // the service-side path.
    out.volumes.set(_to_host_path(local.local_path, shared_dir, external_dir),
                    {entry.location, mode});
    if (entry.preserve) {
      out.preserve_specs.push_back(
          PreserveSpec{local.local_path, local.is_dir, *entry.preserve,
                       entry.preserve_prefix, *run_dir});
    }
  }
  return out;
}

// When `external_dir` is empty, the local path is returned unchanged. Otherwise its place relative
// to `shared_dir` is rebuilt under `external_dir`. For example, local "/s/r/auto/f", shared "/s",
// external "/e" give a common prefix of 1 and "/e/r/auto/f". Local "/t/x" with shared "/s" gives
// "/e/../t/x". A trailing slash is lost in the process.
std::string _to_host_path(const std::string& local_path,
                          const std::string& shared_dir,
                          const std::string& external_dir) {
  if (external_dir.empty()) return local_path;
  const std::vector<std::string> local = absolute_parts(local_path);
  const std::vector<std::string> shared = absolute_parts(shared_dir);
  size_t common = 0;
  while (common < local.size() && common < shared.size() &&
         local[common] == shared[common]) {
    ++common;
  }
  std::string rel;
  auto add = [&rel](const std::string& part) {
    if (!rel.empty()) rel.push_back('/');
    rel.append(part);
  };
  for (size_t i = common; i < shared.size(); ++i) add("..");
  for (size_t i = common; i < local.size(); ++i) add(local[i]);
  // A local path equal to the shared directory maps to "external/.".
  if (rel.empty()) rel = ".";
  std::string out = external_dir;
  if (!ends_with_slash(out)) out.push_back('/');
  return out + rel;
}

}  // namespace korvane
