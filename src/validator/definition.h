// The load-time check of one alias definition.
//
// Walks the whole definition in a fixed order and reports every problem as
// one message: name, type, mode, parameters, the type's own keys (image,
// image policies and volumes of a container alias; command, files of a
// process alias), preserved streams, the exit-code map, environment,
// output, timeout, and last the placeholders that name undefined
// parameters. Never throws, whatever the shape of the definition.
//
// Thread-safe: touches only its arguments (and logs exit-code overlap
// warnings).

#ifndef KORVANE_VALIDATOR_DEFINITION_H_
#define KORVANE_VALIDATOR_DEFINITION_H_

#include <string>
#include <vector>

#include "core/value.h"
#include "validator/alias.h"

namespace korvane {

// The allowed values of an alias's `mode`, in ascending code-point order.
extern const std::vector<std::string> MODE_VALUES;

// Validates `alias_config` (the alias mapping, "name" already set by the
// caller) and answers its error list, empty when the alias is valid.
//
// `max_timeout` is the MaxTimeout setting, none when unset; a `timeout`
// above it is an error.
//
// Effects, whether or not errors were found (a definition with errors must
// not be installed):
//   - writes "_exit_code_map" into `alias_config`: the parsed map's Value
//     form (ParsedExitCodeMap::to_value), none when there is no map or it
//     was not a mapping nor a valid status;
//   - when `out` is given, fills it: `config` (the completed mapping),
//     `exit_code_map` and `validators` (each parameter validator that
//     compiled, compiled here once for all later requests; a pattern that
//     another live definition already holds is shared, not compiled again)
//     and `typed` (its typed reading, see typed_alias.h).
// A value that is not a mapping yields the single error "alias definition
// must be a mapping" and is left unchanged.
std::vector<std::string> validate_alias_definition(
    Value& alias_config, const Value& max_timeout = Value(),
    AliasDefinition* out = nullptr);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_DEFINITION_H_
