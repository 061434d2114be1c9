// YAML reader with safe loading and YAML 1.1 typing of plain scalars.
//
// Operator files are read the way the common YAML 1.1 loaders read them:
// yes/no/on/off/true/false (lower, Title and UPPER case) are booleans; ~,
// null and the empty scalar are none; integers may carry "_", 0x, 0b, a
// leading-zero octal (010 is 8) or base 60 (1:30 is 90); floats need a dot
// (or are .inf/.nan); timestamps are dates; quoted scalars are always text.
// Merge keys ("<<") and anchors work; an aliased node is shared, never
// copied. A duplicate key keeps the last value at the first key's
// position. Several documents or an unknown tag are errors.
//
// Thread-safe: no shared state.

#ifndef KORVANE_CORE_YAML_H_
#define KORVANE_CORE_YAML_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/value.h"

namespace korvane {

// Parses one YAML document, UTF-8 with an optional byte order mark in
// front. An empty document (or only comments) yields none. On failure answers
// the reader's description (with line and column). Also refuses, with an error,
// what no Value can hold or what would cost unbounded time: a list or mapping
// used as a key, an alias inside its own anchor, a tree deeper than 1000 levels
// (aliases included), an integer of more than 4300 digits, merge keys that copy
// more than a million entries in all, and aliases that stand for more than a
// million nodes in all (each alias counting the whole tree it repeats, so a
// "billion laughs" document is refused, not handed on to consumers that walk or
// print it). Never throws.
Result<Value> parse_yaml(std::string_view text);

}  // namespace korvane

#endif  // KORVANE_CORE_YAML_H_
