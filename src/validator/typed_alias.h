// Reading an alias definition into its typed form (jobnest/alias_model.h):
// done once when the definition is validated at load.

#ifndef KORVANE_VALIDATOR_TYPED_ALIAS_H_
#define KORVANE_VALIDATOR_TYPED_ALIAS_H_

#include <memory>
#include <string>
#include <unordered_map>

#include "core/regex.h"
#include "core/value.h"
#include "jobnest/alias_model.h"

namespace korvane {

// Compiled parameter validators by parameter name.
using CompiledValidators =
    std::unordered_map<std::string, std::shared_ptr<const Regex>>;

// Reads one `files` entry (any shape).
FileEntry read_file_entry(const Value& file_def);

// Reads one `volumes` item (any shape).
AliasVolume read_volume(const Value& volume);

// Reads `config` (any shape; what is not of its expected shape reads as
// absent). Parameter validators take their compiled form from `compiled`
// where it holds theirs (see validator/parameters.h: read_parameters), else
// they are compiled here. Never throws but std::bad_alloc. Thread-safe.
TypedAlias read_typed_alias(const Value& config,
                            const CompiledValidators& compiled = {});

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_TYPED_ALIAS_H_
