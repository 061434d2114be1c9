// Helpers for the validator tests.

#ifndef KORVANE_VALIDATOR_VALIDATOR_TESTUTIL_H_
#define KORVANE_VALIDATOR_VALIDATOR_TESTUTIL_H_

#include <string_view>

#include "core/value.h"

namespace korvane::testing {

// The value of a YAML text; records a test failure when it does not parse.
Value yaml(std::string_view text);

// The mapping of a YAML text.
ValueMap yaml_map(std::string_view text);

}  // namespace korvane::testing

#endif  // KORVANE_VALIDATOR_VALIDATOR_TESTUTIL_H_
