// Volume preservation: copies what a container left in its preserved
// volumes into the log directory, named by the request's correlation id,
// before the run directory is removed.
//
// Layouts for log directory L, correlation id C, prefix P and an entry's
// relative path R (R' is R with every "/" turned into "_"):
//   mode "flatten":    L/C_R'  or  L/C_P_R'
//   any other mode:    L/C/R   or  L/C/P/R
// Only folders that receive a file are made. An existing file of the same
// name is replaced.
//
// What a volume holds was written by a client's container, so the copy is
// careful: the volume's own path is resolved below the run directory
// without passing any link; only regular files are copied (a FIFO, socket
// or device node is a failed entry, never opened); files are opened
// without blocking after their type is checked, and a symbolic link inside
// a folder volume is followed only while it stays inside the volume folder
// (a single-file volume follows no link); the copy gets the permission
// bits without setuid, setgid and sticky, the access and modification
// times and the "user.*" extended attributes only. A correlation id,
// prefix or path part that would leave L/C/ (or the C_ names) is refused.
// A file that several names reach is copied once (see VolumeCopier).
//
// Thread-safe: no shared state. Concurrent runs write distinct names
// unless they share a correlation id.

#ifndef KORVANE_PRESERVE_VOLUMES_H_
#define KORVANE_PRESERVE_VOLUMES_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "preserve/volume_copy.h"

namespace korvane {

// One preserved volume, built by the execution engine.
struct PreserveSpec {
  std::string local_path;     // the volume's file or folder in the run dir
  bool is_dir = false;        // true for a folder volume
  std::string preserve_mode;  // normalized: "flatten", "yes" or "true"
  std::optional<std::string> prefix;  // preservePrefix; empty acts as none
  std::string root;  // the run directory local_path lies in; "" = its parent
};

// One file of a volume.
struct VolumeEntry {
  std::string rel_path;     // below the volume, "/"-separated; base name
                            // for a single-file volume
  std::string source_path;  // local_path joined with rel_path, or
                            // local_path itself for a single file
  bool operator==(const VolumeEntry&) const = default;
};

// The files of one volume sorted by relative path (byte order).
// `local_path` is resolved below `root` (a trusted folder, normally the run
// directory; "" stands for the parent of `local_path`) component by
// component without following any link: a volume whose path passes a link
// gives nothing. Single file (`is_dir` false): one entry when `local_path`
// is a regular file or a link (never followed: its copy fails), else none.
// Folder: every non-folder below it, hidden ones included, links that do not
// lead to a folder inside the volume included (resolved beneath the volume
// only, never outside it); links to folders are not entered, nor are
// folders deeper than beneath::kMaxTreeDepth. A folder that cannot be
// listed (missing, not a folder, a link) gives nothing. Never throws but
// std::bad_alloc.
std::vector<VolumeEntry> compute_entries(const std::string& local_path,
                                         bool is_dir,
                                         const std::string& root = "");

// Internal. The destination of one entry as the layout above gives it;
// parts are joined with a single "/". Throws std::invalid_argument when a
// part of `rel_path` is empty, "." or "..", or when a name the layout
// makes is not a single path component (see preserve_fs::is_single_name):
// in the directory layout `correlation_id` and a non-empty `prefix`, in
// the flat layout the one file name made of them.
std::string dest_path(std::string_view rel_path, std::string_view preserve_mode,
                      const std::optional<std::string>& prefix,
                      std::string_view log_dir,
                      std::string_view correlation_id);

// Receives one failure text of preserve_volume.
using FailureSink = std::function<void(const std::string&)>;

// Copies every entry of one volume (see compute_entries for `root`), in
// order, making destination folders as needed; hands `report` one text per
// failed entry as it fails, then one per folder too deep to enter, then
// one when the volume's path passes a link or a folder moved during the
// walk:
//   "failed to preserve <quoted source> to <quoted destination>: <why>",
// paths shortened past preserve_fs::kShortPathLimit. An entry whose flat
// name cannot be made (see dest_path) is one such failure. A file's data
// regions are copied (holes stay holes), up to the size it had when
// opened; a file that several names reach (hard links, or links inside
// the volume) is copied once and its other names made hard links to that
// copy (see VolumeCopier). Memory grows with the number of entries, not
// with their paths. `log_dir` and `correlation_id` are used as given:
// copies are made below the log folder `log` (opened at the first copy),
// which `log_dir` names in failure texts. Files `kept` (may be null) are never
// replaced: a copy of that name is a failure. Throws std::invalid_argument,
// before copying anything, when the correlation id or prefix of the directory
// layout is no single name.
void preserve_volume(const std::string& local_path, bool is_dir,
                     std::string_view preserve_mode,
                     const std::optional<std::string>& prefix,
                     std::string_view log_dir, preserve_fs::LogFolder& log,
                     std::string_view correlation_id, const std::string& root,
                     const FailureSink& report,
                     const VolumeCopier::FileIds* kept = nullptr);

// Failure lines one preserve_volumes call logs before it only counts them.
inline constexpr size_t kMaxLoggedVolumeFailures = 20;

// Preserves each entry in order: logs each text of preserve_volume at
// error level as "Volume preserve failed: <text>" as it comes, and any
// other failure of an entry as "Volume preserve failed for <quoted
// local_path>: <why>", then goes on with the next entry. What a container
// left decides how many failures there are, so only the first
// kMaxLoggedVolumeFailures are logged, then one line "Volume preserve
// failed: <n> more failures not logged" at the end. The files at
// `stream_copies` (what preserve_streams wrote for the run) are never
// replaced. The log directory is checked and held as preserve_streams
// does: where it cannot be used, nothing is copied and each file's
// failure is "log directory <quoted log_dir> cannot be used: <reason>". An
// empty `log_dir` means "/var/log/korvane", an empty
// `correlation_id` "unknown". Empty `specs`: nothing happens.
void preserve_volumes(
    const std::vector<PreserveSpec>& specs, std::string_view log_dir,
    std::string_view correlation_id,
    const std::vector<std::string>& stream_copies = {}) noexcept;

}  // namespace korvane

#endif  // KORVANE_PRESERVE_VOLUMES_H_
