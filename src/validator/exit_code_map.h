// Reading an alias's `exitCodeMap` into its ParsedExitCodeMap, and the
// warnings about entries that earlier entries shadow.
//
// The value is none, a bare HTTP status (applies to every non-zero exit
// code) or a mapping from exit-code keys ("0", "*", "N", "N-M", "N-",
// "-N"; codes 1..255) to a status or {status, text}. Every problem is
// appended to the caller's error list; parsing goes on with the next key.
//
// Pure apart from the warnings, which go to the service logger. Thread-safe.

#ifndef KORVANE_VALIDATOR_EXIT_CODE_MAP_H_
#define KORVANE_VALIDATOR_EXIT_CODE_MAP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "validator/alias.h"

namespace korvane {

// Parses `raw` (none when the alias has none). `alias_name` is used only in
// the overlap warnings. Answers nullopt for none and for a value that is
// neither a mapping nor a valid status (its message is then in `errors`);
// a mapping always yields the kMap form, holding the keys that passed, in
// file order. Never throws.
std::optional<ParsedExitCodeMap> parse_exit_code_map(
    const Value& raw, const Value& alias_name,
    std::vector<std::string>* errors);

// A valid status entry: the status and its text (none when not
// written or written as none).
struct ExitStatusValue {
  int status = 0;
  std::optional<std::string> text;
  bool operator==(const ExitStatusValue&) const = default;
};

// Reads one status entry (a bare status or a {status, text}
// mapping); on failure appends its messages, each starting with `label`,
// and answers nullopt.
std::optional<ExitStatusValue> _parse_exit_code_map_value(
    const Value& value, std::string_view label,
    std::vector<std::string>* errors);

// True for an integer (not a boolean) in 200..299 or 400..599.
bool _is_valid_exit_status(const Value& value);

// Logs one warning for each earlier entry that covers codes of a later
// entry which does not reach beyond it on either side.
void _warn_exit_code_map_overlaps(const Value& alias_name,
                                  const std::vector<ExitCodeEntry>& entries);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_EXIT_CODE_MAP_H_
