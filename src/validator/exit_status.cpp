/*
 * Maps a run's exit code to the answer's status and text. Code 0 looks only at "zero" entries. A
 * non-zero code skips those and takes the first entry whose lo..hi covers it. A shorthand status
 * covers every non-zero code. from_entry falls back to the default text when an entry's text is
 * none or empty.
 */
#include "validator/exit_status.h"

namespace korvane {

namespace {

ResolvedExitStatus from_entry(const ExitCodeEntry& entry,
                              std::optional<int64_t> returncode) {
  // An empty text counts as not written, so text is never empty outside (200, none).
  if (entry.text && !entry.text->empty()) return {entry.status, entry.text};
  return {entry.status, exit_status_default_text(returncode)};
}

}  // namespace

std::string exit_status_default_text(std::optional<int64_t> returncode) {
  return "Command exited with code " +
         (returncode ? std::to_string(*returncode) : std::string("None"));
}

ResolvedExitStatus resolve_exit_status(
    const std::optional<ParsedExitCodeMap>& exit_code_map,
    std::optional<int64_t> returncode) {
  const bool is_map =
      exit_code_map && exit_code_map->tag == ParsedExitCodeMap::Tag::kMap;
  // Tested before the map's form, so a shorthand status never applies to exit code 0.
  if (returncode == 0) {
    if (is_map) {
      for (const ExitCodeEntry& entry : exit_code_map->entries) {
        if (entry.kind == "zero") return from_entry(entry, returncode);
      }
    }
    return {kPlainSuccessStatus, std::nullopt};
  }
  if (!exit_code_map) {
    return {kUnmappedExitStatus, exit_status_default_text(returncode)};
  }
  if (!is_map) {
    return {exit_code_map->status, exit_status_default_text(returncode)};
  }
  // A none return code skips the scan and ends at 422.
  if (returncode) {
    for (const ExitCodeEntry& entry : exit_code_map->entries) {
      if (entry.kind == "zero") continue;
      if (entry.lo <= *returncode && *returncode <= entry.hi) {
        return from_entry(entry, returncode);
      }
    }
  }
  return {kUnmappedExitStatus, exit_status_default_text(returncode)};
}

}  // namespace korvane
