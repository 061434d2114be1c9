// Compiled parameter validators shared by pattern text.
//
// Compiling a validator (with PCRE2's JIT) costs far more than checking an
// alias, and the same patterns come back on every reload and across many
// aliases. One process-wide table maps each pattern text to a weak
// reference of its compiled form: a compiled pattern lives as long as some
// alias definition holds it, and is compiled again when asked for after
// the last holder let it go. The entry of a pattern no definition holds
// any more (its text and an expired reference) stays in the table until
// the next sweep, which runs when the table has grown to twice the size
// it had after the last one (256 entries at least).
//
// Thread-safe: two callers that miss at once may both compile; the later
// one's compiled form is then the one shared.

#ifndef KORVANE_VALIDATOR_PATTERN_CACHE_H_
#define KORVANE_VALIDATOR_PATTERN_CACHE_H_

#include <memory>
#include <string>
#include <string_view>

#include "core/regex.h"
#include "core/result.h"

namespace korvane {

// The compiled form of `pattern` (never null), shared with earlier callers
// while any of them still holds it. On a compile error answers the message
// Regex::compile gives; the error is not kept, so a pattern that fails is
// compiled again each time. Never throws but std::bad_alloc.
Result<std::shared_ptr<const Regex>> compile_pattern(std::string_view pattern);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_PATTERN_CACHE_H_
