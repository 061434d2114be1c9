// Preserve vocabulary: the allowed volume preserve modes and stream names,
// the normalization of a volume's `preserve` value and the defaults the
// preserve operations apply.
//
// The sets are immutable and the functions pure: thread-safe.

#ifndef KORVANE_PRESERVE_VALUES_H_
#define KORVANE_PRESERVE_VALUES_H_

#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// Members in ascending code-point order.
extern const std::vector<std::string> PRESERVE_VALUES;
extern const std::vector<std::string> STREAM_NAMES;

inline constexpr const char* kDefaultLogDir = "/var/log/korvane";
inline constexpr const char* kUnknownCorrelationId = "unknown";

// "none" for none, else the plain text form lower-cased.
std::string normalize_preserve(const Value& value);
// False only when the normalized value is "none" or "false".
bool is_preserve_enabled(const Value& value);

}  // namespace korvane

#endif  // KORVANE_PRESERVE_VALUES_H_
