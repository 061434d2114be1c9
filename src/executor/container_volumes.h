// The volumes of a container run: the files written for the container,
// the run-directory folders it may fill, the host paths it sees, and the
// volumes to preserve after the run.
//
// Three kinds of volume, by `source`:
//   absent          a new file "auto/<32 hex digits>" in the run directory
//                   holding the rendered `content`; mounted "rw"
//   absolute        the host path as written (never rendered, translated,
//                   touched or preserved); mounted "ro"
//   anything else   rendered, confined to the run directory (an absolute
//                   result, one that climbs out and one that names the
//                   run directory itself are refused), then made:
//                   a folder when the source ends with "/", else a file
//                   holding the rendered `content`; mounted with `mode`
//                   ("rw" when absent or empty)
// Paths under the shared directory reach the engine through ExternalDir
// when the service runs in a container of its own (_to_host_path).
//
// A failure comes back as an Error whose message the run reports.
// Thread-safe: touches only the run's own directory.

#ifndef KORVANE_EXECUTOR_CONTAINER_VOLUMES_H_
#define KORVANE_EXECUTOR_CONTAINER_VOLUMES_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/value.h"
#include "preserve/volumes.h"
#include "validator/typed_alias.h"

namespace korvane {

// One mount as the engine takes it.
struct VolumeBinding {
  std::string bind;  // mount point inside the container
  std::string mode;  // "rw", "ro" or the alias's own mode text
  bool operator==(const VolumeBinding&) const = default;
};

// Host path -> binding, one entry per host path in first-seen order; a
// later volume of the same host path replaces the binding.
class VolumeMap {
 public:
  void set(const std::string& host_path, VolumeBinding binding);
  const VolumeBinding* find(const std::string& host_path) const;
  size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, VolumeBinding>> entries_;
};

struct BuiltVolumes {
  VolumeMap volumes;
  std::vector<PreserveSpec> preserve_specs;  // in volume order
};

// Builds the alias's volumes for one run.
// `run_dir` is the run directory (needed by every volume that is not a
// host path), `shared_dir` the shared directory as the run has it and
// `external_dir` the ExternalDir setting ("" when unset). Stops at the
// first failure; what earlier volumes wrote stays until the run directory
// goes.
Result<BuiltVolumes> _build_volumes(const std::vector<AliasVolume>& volumes,
                                    const ValueMap& params,
                                    const std::optional<std::string>& run_dir,
                                    const std::string& shared_dir,
                                    const std::string& external_dir);

// The path under which the engine's host sees `local_path`: unchanged
// when `external_dir` is empty, else `external_dir` joined with the path
// of `local_path` relative to `shared_dir` (both made absolute against the
// working directory and normalised lexically). Never throws but
// std::bad_alloc.
std::string _to_host_path(const std::string& local_path,
                          const std::string& shared_dir,
                          const std::string& external_dir);

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_CONTAINER_VOLUMES_H_
