// Run directories: the scratch directory of one run under the shared
// directory, named by the request's correlation id, made just before the
// run and removed right after it.
//
// Layout: <shared_dir>/<name>/ is the run directory; <name>/auto/ holds
// the generated file of each container volume without a source.
//
// They run on the thread of the request and take no lock; the shared
// directory stays open from one run to the next (core/trusted_dir.h).
// Thread-safe.

#ifndef KORVANE_JOBNEST_RUN_DIR_H_
#define KORVANE_JOBNEST_RUN_DIR_H_

#include <optional>
#include <string>

#include "jobnest/rules.h"

namespace korvane {

// What create made; owned by the caller.
struct RunInfo {
  std::string run_dir;                  // always set
  std::optional<std::string> auto_dir;  // set when "auto" was made
  bool operator==(const RunInfo&) const = default;
};

// Makes the run directory `shared_dir` + "/" + name (no "/" added when
// `shared_dir` is empty or ends with "/") and its "auto" folder when
// needs_auto_dir(alias). The name is `correlation_id` when it is
// set and non-empty, else a fresh random UUID. The shared directory is
// opened, and made when missing, as core/trusted_dir.h says (through
// shared_dir_hold(), which checks the held one again); the run and
// auto folders are made below its descriptor with mode 0700, so that no
// other account reaches a run. An existing run or auto directory is
// reused with its contents.
//
// Throws std::filesystem::filesystem_error (a std::system_error):
// - the shared directory cannot be trusted (its text then starts with
//   "untrusted shared directory: " and names the component and why) or
//   opened or made ("shared directory: ", the component and the error);
// - a folder cannot be made (a file stands in its place, no space, its
//   path would not fit PATH_MAX, ...);
// - the run or auto directory exists as a symbolic link (not followed);
// - `correlation_id` is not a single safe name ("." or "..", or holds
//   "/", "\" or a NUL byte), code std::errc::invalid_argument; nothing is
//   made then.
// When making "auto" fails, a run directory made by this very call is
// removed again before the error propagates.
RunInfo create(const std::string& shared_dir, const TypedAlias& alias,
               const std::optional<std::string>& correlation_id = std::nullopt);

// Removes the directory tree at `run_dir`, depth first, without following
// symbolic links (a link is removed as a link; its target is untouched),
// at any depth, with a fixed number of descriptors and no recursion. A
// folder moved out of place during the removal stops it (what is left
// stays).
// Empty `run_dir`: nothing happens. A `run_dir` that is missing, a
// symbolic link or not a directory is left alone. Entries that cannot be
// removed stay, silently, and the others go. Any other failure (such as a
// path holding a NUL byte) is logged at debug level as
// "Run-dir cleanup error (ignored): <text>". Never throws.
void cleanup(const std::string& run_dir) noexcept;

}  // namespace korvane

#endif  // KORVANE_JOBNEST_RUN_DIR_H_
