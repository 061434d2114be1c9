/*
 * Reads an alias mapping's `parameters` once into a ParameterList: name, shown name, compiled
 * pattern, required flag and default text. Requests are then checked against and filled from that
 * list without reading the mapping again. compile_validators compiles text validators ahead of
 * time. read_parameters reuses such a compiled form only when its stored pattern equals the
 * current text, and otherwise compiles anew. The Value overloads rebuild the list on each call
 * with no precompiled validators.
 */
#include "validator/parameters.h"

#include <utility>

#include "logger/logger.h"
#include "validator/pattern_cache.h"

namespace korvane {

namespace {

// A missing or non-mapping `parameters` yields the static empty map, so callers loop over nothing.
const ValueMap& defined_parameters(const Value& alias_config) {
  static const ValueMap kNone;
  const Value* parameters = alias_config.find("parameters");
  return parameters != nullptr && parameters->is_map() ? parameters->as_map()
                                                       : kNone;
}

// The parameter's filled text validator, else nullptr.
const Value* text_validator(const Value& declared) {
  const Value* pattern = declared.find("validator");
  return is_filled(pattern) && pattern->is_text() ? pattern : nullptr;
}

// The compiled form of the text validator `pattern` of the parameter
// `name`: the one compiled beforehand when it is of this pattern, else
// compiled now. Null when the pattern does not compile.
std::shared_ptr<const Regex> compiled_for(const CompiledValidators& compiled,
                                          const Value& name,
                                          const std::string& pattern) {
  // Only text names can be keys of `compiled`; other names always compile here. A precompiled
  // entry whose pattern text differs is ignored.
  if (name.is_text()) {
    auto it = compiled.find(name.as_text());
    if (it != compiled.end() && it->second != nullptr &&
        it->second->pattern() == pattern) {
      return it->second;
    }
  }
  // A pattern that does not compile yields null: the parameter then has no pattern to match, yet
  // required_by counts it required.
  return compile_pattern(pattern).value_or(nullptr);
}

// Whether a parameter with this filled `validator` (or none: nullptr) and
// its compiled form is required.
bool required_by(const Value* validator, const Regex* regex) {
  // An unfilled or absent validator never makes a parameter required; a filled non-text one always
  // does. For text, "a+" rejects "" and so is required, while "a*" accepts it and is optional.
  if (!is_filled(validator)) return false;
  if (!validator->is_text()) return true;
  return regex == nullptr || !regex->full_match("");
}

DeclaredParameter read_declared(const Value& name, const Value& declared,
                                const CompiledValidators& compiled) {
  DeclaredParameter entry;
  entry.name = name;
  entry.name_shown = plain_text_form(name);
  // A declaration that is not a mapping gives a parameter with no pattern, not required and with
  // no default.
  if (!declared.is_map()) return entry;
  if (const Value* pattern = text_validator(declared)) {
    entry.pattern = compiled_for(compiled, name, pattern->as_text());
    entry.pattern_shown = quoted_form(*pattern);
  }
  // Passes the raw validator, not just its text, so a filled non-text validator still marks the
  // parameter required.
  entry.required = required_by(declared.find("validator"), entry.pattern.get());
  // Any `default` key that is present gives a default text, whatever its value.
  if (const Value* default_value = declared.find("default")) {
    entry.default_text = _stringify(*default_value);
  }
  return entry;
}

// Whether the value matches. A match that ran out of a budget refuses the
// value too, but the operator is told which budget: the value may be valid.
bool value_matches(const Regex& regex, const Value& name, const Value& value) {
  // Non-text values are matched in their plain text form, so a boolean true is tested as "True".
  const MatchOutcome outcome =
      value.is_text() ? regex.full_match_outcome(value.as_text())
                      : regex.full_match_outcome(plain_text_form(value));
  if (outcome == MatchOutcome::kMatch) return true;
  // Any outcome other than a match or no match is a reached budget, named in the warning by
  // limit_name.
  if (outcome != MatchOutcome::kNoMatch) {
    logger::warning(std::string("Regex ") + limit_name(outcome) +
                    " reached for parameter " + quoted_form(name) +
                    "; the value is refused");
  }
  return false;
}

}  // namespace

ParameterList read_parameters(const Value& alias_config,
                              const CompiledValidators& compiled) {
  ParameterList list;
  const ValueMap& defined = defined_parameters(alias_config);
  list.entries.reserve(defined.size());
  for (const auto& [name, declared] : defined) {
    // The position is set before push_back, so it equals the index the entry takes in entries.
    list.positions.set(name, Value(static_cast<int64_t>(list.entries.size())));
    list.entries.push_back(read_declared(name, declared, compiled));
  }
  return list;
}

std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const ParameterList& defined) {
  std::vector<std::string> errors;
  for (const DeclaredParameter& entry : defined.entries) {
    // Only absence counts here: a value sent as empty text passes, and whether "" fails depends on
    // its pattern in the third pass.
    if (entry.required && parameters.find(entry.name) == nullptr) {
      errors.push_back("Missing required parameter: " + entry.name_shown);
    }
  }
  // Each request parameter's entry.
  std::vector<const DeclaredParameter*> found;
  // found is filled in iteration order and read back by at_index(i) below, so the two orders must
  // agree.
  found.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    found.push_back(defined.find(name));
    if (found.back() == nullptr) {
      errors.push_back("Unexpected parameter: " + plain_text_form(name));
    }
  }
  // A separate pass, so every unexpected-parameter error comes before any validation error, the
  // order the header promises.
  for (size_t i = 0; i < parameters.size(); ++i) {
    const auto& [name, value] = parameters.at_index(i);
    const Regex* regex =
        found[i] != nullptr ? found[i]->pattern.get() : nullptr;
    // Undefined parameters and those with no compiled pattern skip matching; found[i] is non-null
    // whenever regex is.
    if (regex == nullptr || value_matches(*regex, name, value)) continue;
    errors.push_back("Parameter '" + plain_text_form(name) +
                     "' failed validation against " + found[i]->pattern_shown);
  }
  return errors;
}

std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const AliasDefinition& alias) {
  return validate_parameters(parameters, alias.typed.parameters);
}

std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const Value& alias_config) {
  return validate_parameters(parameters, read_parameters(alias_config, {}));
}

RequestParameters apply_defaults(RequestParameters parameters,
                                 const ParameterList& defined) {
  RequestParameters filled = std::move(parameters);
  for (const DeclaredParameter& entry : defined.entries) {
    if (!entry.default_text) continue;
    const Value* current = filled.find(entry.name);
    // Only absent or empty-text values are replaced; a present value such as 0 or false keeps its
    // own.
    if (current == nullptr ||
        (current->is_text() && current->as_text().empty())) {
      filled.set(entry.name, *entry.default_text);
    }
  }
  return filled;
}

RequestParameters apply_defaults(RequestParameters parameters,
                                 const AliasDefinition& alias) {
  return apply_defaults(std::move(parameters), alias.typed.parameters);
}

RequestParameters apply_defaults(RequestParameters parameters,
                                 const Value& alias_config) {
  return apply_defaults(std::move(parameters),
                        read_parameters(alias_config, {}));
}

// Only text-named parameters are cached, since the map is keyed by text. Patterns that fail to
// compile are left out, so read_parameters compiles them again and they fail again.
CompiledValidators compile_validators(const Value& alias_config) {
  CompiledValidators validators;
  for (const auto& [name, declared] : defined_parameters(alias_config)) {
    const Value* pattern = text_validator(declared);
    if (pattern == nullptr || !name.is_text()) continue;
    if (auto regex = compile_pattern(pattern->as_text())) {
      validators.emplace(name.as_text(), std::move(regex).value());
    }
  }
  return validators;
}

// Unfilled or non-text validators go straight to required_by with no regex: unfilled gives false,
// filled non-text gives true. A text validator is compiled on every call.
bool _is_required(const Value& validator_pattern) {
  if (!is_filled(validator_pattern) || !validator_pattern.is_text()) {
    return required_by(&validator_pattern, nullptr);
  }
  auto regex = compile_pattern(validator_pattern.as_text());
  return required_by(&validator_pattern,
                     regex.ok() ? regex.value().get() : nullptr);
}

std::string _stringify(const Value& value) { return text_form(value); }

}  // namespace korvane
