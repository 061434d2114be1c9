// Run-directory rules: what file-system room a run of an alias needs,
// decided from the alias mapping alone.
//
// The predicates read `alias_config`, the alias mapping (AliasDefinition's
// `config`), and nothing else; they keep no state, write nothing and never
// log. Thread-safe.
//
// A definition that passed validation never makes them fail. A wrongly
// shaped one (a filled `output` or `single_value` that is not a mapping, a
// filled `volumes` that is not a list or holds an item that is not a
// mapping, a filled `multiple_values` that cannot be walked, a volume
// `source` or a collected output source that is not text) throws
// std::invalid_argument.

#ifndef KORVANE_JOBNEST_RULES_H_
#define KORVANE_JOBNEST_RULES_H_

#include "core/value.h"

namespace korvane {

// True when some output source (`output.single_value.source` or a
// `source` of a mapping item of `output.multiple_values`) is filled and
// does not begin with "%": a file or folder in the run directory.
bool has_file_output_sources(const Value& alias_config);

// True when `type` is exactly "container" and some volume's `source` is
// absent, none or not absolute (does not begin with "/"; the empty text
// counts as relative): its host side lies in the shared directory.
bool needs_external_dir(const Value& alias_config);

// True when `type` is exactly "container" and some volume's `source` is
// absent or none: the run directory needs its "auto" folder.
bool needs_auto_dir(const Value& alias_config);

// "process": `files` filled or file output sources; "container":
// needs_external_dir or file output sources; any other type: false.
bool needs_run_dir(const Value& alias_config);

}  // namespace korvane

#endif  // KORVANE_JOBNEST_RULES_H_
