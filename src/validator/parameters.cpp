#include "validator/parameters.h"

#include <utility>

#include "logger/logger.h"
#include "validator/pattern_cache.h"

namespace korvane {

namespace {

const ValueMap& defined_parameters(const Value& alias_config) {
  static const ValueMap kNone;
  const Value* parameters = alias_config.find("parameters");
  return parameters != nullptr && parameters->is_map() ? parameters->as_map()
                                                       : kNone;
}

// The compiled form of `pattern` for the parameter `name`: the definition's
// own when it has it, else compiled now into `scratch`. nullptr when the
// pattern does not compile.
const Regex* validator_for(const CompiledValidators& validators,
                           const Value& name, const std::string& pattern,
                           std::shared_ptr<const Regex>* scratch) {
  if (name.is_text()) {
    auto it = validators.find(name.as_text());
    if (it != validators.end() && it->second != nullptr &&
        it->second->pattern() == pattern) {
      return it->second.get();
    }
  }
  *scratch = compile_pattern(pattern).value_or(nullptr);
  return scratch->get();
}

// The parameter's filled text validator, else nullptr.
const Value* text_validator(const Value& declared) {
  const Value* pattern = declared.find("validator");
  return is_filled(pattern) && pattern->is_text() ? pattern : nullptr;
}

bool is_required(const Value& name, const Value& declared,
                 const CompiledValidators& validators) {
  if (!declared.is_map()) return false;
  const Value* pattern = declared.find("validator");
  if (!is_filled(pattern)) return false;
  if (!pattern->is_text()) return true;
  std::shared_ptr<const Regex> scratch;
  const Regex* regex =
      validator_for(validators, name, pattern->as_text(), &scratch);
  return regex == nullptr || !regex->full_match("");
}

// Whether the value matches. A match that ran out of a budget refuses the
// value too, but the operator is told which budget: the value may be valid.
bool value_matches(const Regex& regex, const Value& name, const Value& value) {
  const MatchOutcome outcome =
      value.is_text() ? regex.full_match_outcome(value.as_text())
                      : regex.full_match_outcome(plain_text_form(value));
  if (outcome == MatchOutcome::kMatch) return true;
  if (outcome != MatchOutcome::kNoMatch) {
    logger::warning(std::string("Regex ") + limit_name(outcome) +
                    " reached for parameter " + quoted_form(name) +
                    "; the value is refused");
  }
  return false;
}

std::vector<std::string> validate_with(const RequestParameters& parameters,
                                       const Value& alias_config,
                                       const CompiledValidators& validators) {
  std::vector<std::string> errors;
  const ValueMap& specs = defined_parameters(alias_config);
  for (const auto& [name, declared] : specs) {
    if (parameters.find(name) == nullptr &&
        is_required(name, declared, validators)) {
      errors.push_back("Missing required parameter: " + plain_text_form(name));
    }
  }
  std::vector<const Value*> found;  // each request parameter's definition
  found.reserve(parameters.size());
  for (const auto& [name, value] : parameters) {
    found.push_back(specs.find(name));
    if (found.back() == nullptr) {
      errors.push_back("Unexpected parameter: " + plain_text_form(name));
    }
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    const auto& [name, value] = parameters.at_index(i);
    const Value* pattern =
        found[i] != nullptr ? text_validator(*found[i]) : nullptr;
    if (pattern == nullptr) continue;
    std::shared_ptr<const Regex> scratch;
    const Regex* regex =
        validator_for(validators, name, pattern->as_text(), &scratch);
    if (regex == nullptr || value_matches(*regex, name, value)) continue;
    errors.push_back("Parameter '" + plain_text_form(name) +
                     "' failed validation against " + quoted_form(*pattern));
  }
  return errors;
}

}  // namespace

std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const AliasDefinition& alias) {
  return validate_with(parameters, alias.config, alias.validators);
}

std::vector<std::string> validate_parameters(
    const RequestParameters& parameters, const Value& alias_config) {
  return validate_with(parameters, alias_config,
                       compile_validators(alias_config));
}

RequestParameters apply_defaults(RequestParameters parameters,
                                 const Value& alias_config) {
  RequestParameters filled = std::move(parameters);
  for (const auto& [name, declared] : defined_parameters(alias_config)) {
    const Value* default_value = declared.find("default");
    if (default_value == nullptr) continue;
    const Value* current = filled.find(name);
    if (current == nullptr ||
        (current->is_text() && current->as_text().empty())) {
      filled.set(name, _stringify(*default_value));
    }
  }
  return filled;
}

RequestParameters apply_defaults(RequestParameters parameters,
                                 const AliasDefinition& alias) {
  return apply_defaults(std::move(parameters), alias.config);
}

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

bool _is_required(const Value& validator_pattern) {
  if (!is_filled(validator_pattern)) return false;
  if (!validator_pattern.is_text()) return true;
  auto regex = compile_pattern(validator_pattern.as_text());
  return !regex.ok() || !regex.value()->full_match("");
}

std::string _stringify(const Value& value) { return text_form(value); }

}  // namespace korvane
