// Run-directory rules: what file-system room a run of an alias needs,
// decided from what the alias says about it.
//
// The alias mapping is read once, when it is loaded, into an AliasRoom
// (read_alias_room); the predicates take that reading, so no shape of a
// definition can make them fail. They keep no state, write nothing and
// never log. Thread-safe.

#ifndef KORVANE_JOBNEST_RULES_H_
#define KORVANE_JOBNEST_RULES_H_

#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// The alias's `type`, told apart as exact, case-sensitive text; kOther for
// any other value (never installed, but a definition built by hand may
// hold one).
enum class AliasKind { kOther, kProcess, kContainer };

// What the rules need of one alias.
struct AliasRoom {
  AliasKind kind = AliasKind::kOther;
  bool files_filled = false;  // `files` is filled
  // Each mapping item of `volumes`, in order: its `source` in plain text
  // form, none when the key is absent or holds none.
  std::vector<std::optional<std::string>> volume_sources;
  // The filled text sources of `output.single_value` and of the mapping
  // items of `output.multiple_values`, in that order.
  std::vector<std::string> output_sources;
  bool operator==(const AliasRoom&) const = default;
};

// Reads `alias_config` (any shape). What is not of its expected shape
// reads as absent: an `output`, `single_value` or volume item that is no
// mapping, a `volumes` or `multiple_values` that is no list, an output
// source that is no text. Never throws but std::bad_alloc.
AliasRoom read_alias_room(const Value& alias_config);

// True when some output source does not begin with "%": a file or folder
// in the run directory.
bool has_file_output_sources(const AliasRoom& room);

// True for a container alias with some volume source missing or not
// absolute (not beginning with "/"; the empty text counts as relative):
// its host side lies in the shared directory.
bool needs_external_dir(const AliasRoom& room);

// True for a container alias with some volume source missing: the run
// directory needs its "auto" folder.
bool needs_auto_dir(const AliasRoom& room);

// Process: `files` filled or file output sources; container:
// needs_external_dir or file output sources; any other kind: false.
bool needs_run_dir(const AliasRoom& room);

}  // namespace korvane

#endif  // KORVANE_JOBNEST_RULES_H_
