// Compiled parameter validators shared by pattern text.
//
// Compiling a validator (with PCRE2's JIT) costs far more than checking an
// alias, and the same patterns come back on every reload and across many
// aliases. The cache holds only weak references: a compiled pattern lives
// as long as some alias definition holds it, so the cache never keeps
// memory of aliases that are gone.
//
// Thread-safe.

#ifndef KORVANE_VALIDATOR_PATTERN_CACHE_H_
#define KORVANE_VALIDATOR_PATTERN_CACHE_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/regex.h"

namespace korvane {

// The compiled form of `pattern`, shared with earlier callers while any of
// them still holds it. On a compile error answers nullptr and stores the
// message in `error` (when given), as Regex::compile does. Never throws.
std::shared_ptr<const Regex> compile_pattern(std::string_view pattern,
                                             std::string* error = nullptr);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_PATTERN_CACHE_H_
