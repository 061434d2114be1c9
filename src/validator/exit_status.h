// Turning the exit code of a completed run into the HTTP status and reason
// text of the answer, through the alias's parsed exit-code map.
//
// Exit code 0 gives 200 with the server's own reason phrase unless the map
// has a "0" entry; a non-zero code that nothing covers gives 422. Entries
// are tried in file order and the first covering one wins.
//
// Pure and thread-safe.

#ifndef KORVANE_VALIDATOR_EXIT_STATUS_H_
#define KORVANE_VALIDATOR_EXIT_STATUS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "validator/alias.h"

namespace korvane {

inline constexpr int kPlainSuccessStatus = 200;
inline constexpr int kUnmappedExitStatus = 422;

struct ResolvedExitStatus {
  int status = kPlainSuccessStatus;
  // The reason text of the status line; none only in (200, none), where
  // the server's standard reason phrase applies. Never empty otherwise.
  std::optional<std::string> text;
  bool operator==(const ResolvedExitStatus&) const = default;
};

// "Command exited with code <returncode>" ("None" for a run without one).
std::string exit_status_default_text(std::optional<int64_t> returncode);

// Total for any map. A return code that is none is covered by no entry:
// it gets the shorthand status or 422, with the text "... code None".
ResolvedExitStatus resolve_exit_status(
    const std::optional<ParsedExitCodeMap>& exit_code_map,
    std::optional<int64_t> returncode);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_EXIT_STATUS_H_
