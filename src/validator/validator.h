// Input validation for Korvane service.
//
// The validator module's public surface in one header: the alias
// definition check, request-parameter validation and defaults, exit-code
// map parsing and exit-status resolution, placeholder extraction, and two
// pieces kept for older callers: `sanitize_input` and the `validator`
// facade object.
//
// Everything is immutable once the library is loaded and every operation is
// pure (apart from the overlap warnings of the definition check): thread-
// safe.

#ifndef KORVANE_VALIDATOR_VALIDATOR_H_
#define KORVANE_VALIDATOR_VALIDATOR_H_

#include <string>
#include <vector>

#include "core/value.h"
#include "validator/alias.h"
#include "validator/definition.h"
#include "validator/exit_code_map.h"
#include "validator/exit_status.h"
#include "validator/parameters.h"
#include "validator/placeholders.h"

namespace korvane {

// Strip shell-special characters from a string (legacy — prefer
// shell_quote function). Removes every ";", then "&&", "||", "`", "$(",
// "${", "<" and ">", one pass per sequence in that order. A value that is
// not text comes back in its plain text form, unchanged.
std::string sanitize_input(const Value& input_string);

// Compatibility shim that lets callers write validator.validate_parameters
// (...) and the like; each member is the module function of the same name.
class ValidatorCompat {
 public:
  static std::vector<std::string> validate_parameters(
      const RequestParameters& parameters, const AliasDefinition& alias) {
    return korvane::validate_parameters(parameters, alias);
  }
  static std::vector<std::string> validate_parameters(
      const RequestParameters& parameters, const Value& alias_config) {
    return korvane::validate_parameters(parameters, alias_config);
  }
  static std::vector<std::string> validate_alias_definition(
      Value& alias_config, const Value& max_timeout = Value(),
      AliasDefinition* out = nullptr) {
    return korvane::validate_alias_definition(alias_config, max_timeout, out);
  }
  static RequestParameters apply_defaults(const RequestParameters& parameters,
                                          const AliasDefinition& alias) {
    return korvane::apply_defaults(parameters, alias);
  }
  static RequestParameters apply_defaults(const RequestParameters& parameters,
                                          const Value& alias_config) {
    return korvane::apply_defaults(parameters, alias_config);
  }
  static std::string sanitize_input(const Value& input_string) {
    return korvane::sanitize_input(input_string);
  }
};

inline constexpr ValidatorCompat validator{};

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_VALIDATOR_H_
