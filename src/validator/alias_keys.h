// The keys an alias definition may hold, and the search for the others.
//
// Keys outside this vocabulary stay in the definition and change nothing,
// so a misspelt key (`validater` for `validator`) silently drops what the
// operator meant; the loader names each one in a warning. Pure and
// thread-safe.

#ifndef KORVANE_VALIDATOR_ALIAS_KEYS_H_
#define KORVANE_VALIDATOR_ALIAS_KEYS_H_

#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// The unknown keys of `alias_config`, each as its path in the labels of
// the validation messages: "descripton", "parameters.file.validater",
// "volumes[0].sourse", "files[1].contents", "output.single_value.type",
// "output.multiple_values[0].name", "preserveStreams[0].file". Looks at
// the top level and at the mappings whose keys are fixed: each parameter,
// each volume and input file, the output section and its values, each
// preserved stream. Parameter names and environment names are the
// operator's own; exit-code status mappings with other keys already fail
// validation. A part of the wrong shape is skipped (validation reports
// it). A key that is not text is shown in its plain text form. In the
// order of the definition, top level first within each section.
std::vector<std::string> unknown_alias_keys(const Value& alias_config);

// One warning for each key of a container alias (`type` "container")
// that such an alias ignores though it is accepted: `user` (the container
// runs as its image's user) and `files` (nothing is written for it), in
// that order; empty for any other alias.
std::vector<std::string> container_ignored_keys(const Value& alias_config);

// A warning when a template of `alias_config` uses {run_dir} though the
// alias gets no run directory, where {run_dir} is the empty text (so that
// `rm -rf {run_dir}/tmp` means /tmp); "" otherwise.
std::string run_dir_warning(const Value& alias_config);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_ALIAS_KEYS_H_
