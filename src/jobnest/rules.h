// Run-directory rules: what file-system room a run of an alias needs,
// decided from what the alias says about it.
//
// The predicates read the typed definition (jobnest/alias_model.h), read
// once when the alias is loaded, so no shape of a definition can make them
// fail: what was not of its shape reads as absent. They keep no state,
// write nothing and never log. Thread-safe.

#ifndef KORVANE_JOBNEST_RULES_H_
#define KORVANE_JOBNEST_RULES_H_

#include <string>
#include <vector>

#include "jobnest/alias_model.h"

namespace korvane {

// The filled output sources the rules look at: the single value's (when
// `single_value` is written) and each `multiple_values` item's, in that
// order. A source that was no text reads as unfilled.
std::vector<std::string> collected_output_sources(const OutputSection& output);

// True when some collected output source does not begin with "%": a file
// or folder in the run directory.
bool has_file_output_sources(const TypedAlias& alias);

// True for a container alias with some volume source missing or not
// absolute (not beginning with "/"; the empty text counts as relative):
// its host side lies in the shared directory. Volume items that are no
// mapping are passed over.
bool needs_external_dir(const TypedAlias& alias);

// True for a container alias with some volume source missing: the run
// directory needs its "auto" folder.
bool needs_auto_dir(const TypedAlias& alias);

// Process: `files` filled (a list with items) or file output sources;
// container: needs_external_dir or file output sources; any other kind:
// false.
bool needs_run_dir(const TypedAlias& alias);

}  // namespace korvane

#endif  // KORVANE_JOBNEST_RULES_H_
