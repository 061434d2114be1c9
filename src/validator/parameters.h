// Request parameters against an alias: validation and defaults.
//
// A defined parameter is required when its validator is a filled text that
// rejects the empty text or does not compile. A validator must match the
// plain text form of a value as a whole (a JSON true is matched as "True").
// Defaults are stored in their text form (true as "true", 10 as "10").
//
// Thread-safe; no function here changes its arguments or throws. The only
// side effect: a validator match that runs out of one of its budgets
// (core/regex.h) refuses the value and logs a warning naming the budget.

#ifndef KORVANE_VALIDATOR_PARAMETERS_H_
#define KORVANE_VALIDATOR_PARAMETERS_H_

#include <string>
#include <vector>

#include "core/regex.h"
#include "core/value.h"
#include "validator/alias.h"
#include "validator/typed_alias.h"

namespace korvane {

// The errors of a request's parameters, in this order: every required
// parameter the request lacks ("Missing required parameter: <name>"), every
// parameter the alias does not define ("Unexpected parameter: <name>"),
// every value its validator rejects ("Parameter '<name>' failed validation
// against <quoted pattern>"). Empty when valid. Reads only the list read at
// load: nothing is looked up in a mapping or compiled here.
std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const ParameterList& defined);
// The same against the definition's typed parameters.
std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const AliasDefinition& alias);
// The same for a bare alias mapping; reads and compiles its parameters on
// each call.
std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const Value& alias_config);

// `parameters` (a copy, or the map itself when moved in) in which every
// defined parameter whose definition has a `default` key (even none) and
// that is missing or the empty text holds the default's text form. New
// entries come after the request's own.
RequestParameters apply_defaults(RequestParameters parameters,
                                 const ParameterList& defined);
RequestParameters apply_defaults(RequestParameters parameters,
                                 const AliasDefinition& alias);
RequestParameters apply_defaults(RequestParameters parameters,
                                 const Value& alias_config);

// The alias mapping's `parameters` read as a request is checked against
// them (any shape; what is no mapping reads as none). A text validator
// takes its compiled form from `compiled` when that holds one of the same
// pattern under the parameter's name, else it is compiled here.
ParameterList read_parameters(const Value& alias_config,
                              const CompiledValidators& compiled);

// The compiled validators of an alias mapping's text-named parameters whose
// validator is a filled text that compiles.
CompiledValidators compile_validators(const Value& alias_config);

// Whether a parameter with this validator is required (see above). A filled
// validator that is not text counts as one that does not compile.
bool _is_required(const Value& validator_pattern);

// The text form of a value: "true"/"false", a text unchanged, else the
// plain text form.
std::string _stringify(const Value& value);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_PARAMETERS_H_
