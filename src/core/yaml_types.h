// Scalar typing for the YAML reader (core/yaml.h): the YAML 1.1 implicit
// types of plain scalars and the standard "tag:yaml.org,2002:" tags.
//
// Internal to the core library: only the reader calls it, and it reports
// a failure here with the node's position in its own Result (parse_yaml).
// A failure answers its reason; nothing here throws but std::bad_alloc,
// which parse_yaml catches. Thread-safe: no shared state.

#ifndef KORVANE_CORE_YAML_TYPES_H_
#define KORVANE_CORE_YAML_TYPES_H_

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"

namespace korvane::yaml_types {

// Full forms of the standard tags the reader treats specially.
inline constexpr std::string_view kSeqTag = "tag:yaml.org,2002:seq";
inline constexpr std::string_view kMapTag = "tag:yaml.org,2002:map";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";

// Types a plain scalar that has no tag: bool, none, integer (BigInt beyond
// 64 bits), float, Date, else text. "<<" and "=" are texts here; the
// reader decides about merge keys itself. Fails when the scalar has the
// form of a type but no value of it (0b_, 2024-02-30, an integer of more
// than 4300 digits).
Result<Value> resolve_plain(std::string_view text);

// Builds a scalar written with the explicit tag `tag` (full form). The
// tags str, null, bool, int, float and timestamp are known; any other tag,
// or a text that is no value of the tag, fails with the reason.
Result<Value> construct_tagged(std::string_view tag, std::string_view text);

// Checks an explicit tag on a sequence (`is_map` false) or mapping. Empty
// when the tag fits the node, else the reason.
std::string collection_tag_error(std::string_view tag, bool is_map);

}  // namespace korvane::yaml_types

#endif  // KORVANE_CORE_YAML_TYPES_H_
