// Paths that rendered templates name inside a run directory.
//
// Thread-safe: pure functions.

#ifndef KORVANE_CORE_RUN_PATHS_H_
#define KORVANE_CORE_RUN_PATHS_H_

#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// The path of `rendered` relative to the run directory, normalised
// lexically ("" for the run directory itself, no "." or ".." parts), or
// nullopt when it is absolute or climbs out of the run directory.
std::optional<std::string> confine_to_run_dir(std::string_view rendered);

// `dir` + "/" + `rel` (no "/" doubled; `dir` alone when `rel` is empty).
std::string join_run_path(std::string_view dir, std::string_view rel);

}  // namespace korvane

#endif  // KORVANE_CORE_RUN_PATHS_H_
