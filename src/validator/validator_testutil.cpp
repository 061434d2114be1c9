/*
 * Parses YAML fixtures for the validator tests; a bad fixture is recorded as a non-fatal failure
 * and yields none or an empty mapping, so the test keeps running.
 */
#include "validator/validator_testutil.h"

#include <gtest/gtest.h>

#include <string>

#include "core/yaml.h"

namespace korvane::testing {

Value yaml(std::string_view text) {
  Result<Value> value = parse_yaml(text);
  if (!value.ok()) {
    ADD_FAILURE() << "bad YAML fixture: " << value.error().message << "\n"
                  << text;
    return Value();
  }
  return std::move(value).value();
}

ValueMap yaml_map(std::string_view text) {
  Value value = yaml(text);
  if (!value.is_map()) {
    // A none value gets no second failure, since any parse failure is already recorded.
    if (!value.is_none()) ADD_FAILURE() << "not a mapping: " << text;
    return ValueMap();
  }
  return value.as_map();
}

}  // namespace korvane::testing
