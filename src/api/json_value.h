// JSON request bodies and JSON answers in terms of the shared value model.
//
// Parsing keeps the member order of objects (a member that occurs again
// keeps its first position and takes the later value), so parameters reach
// validation in the order the client wrote them.
//
// Thread-safe: the functions keep no state.

#ifndef KORVANE_API_JSON_VALUE_H_
#define KORVANE_API_JSON_VALUE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace korvane::http {

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr size_t kMaxJsonDepth = 512;

// Most values a request's JSON body may hold (see parse_json_bounded): an
// alias takes a handful of named parameters, each one value or a short
// list, so real bodies hold tens of values; this is far above them and
// still bounds the work and memory a single body can cost.
inline constexpr size_t kMaxJsonValues = 10'000;

// Parses one JSON text: objects become mappings with text keys, arrays
// lists, integers ints (BigInt beyond 64 bits), other numbers floats (the
// infinity of their sign beyond the double range).
// Answers nullopt for anything that is not exactly one well-formed JSON
// text: an empty or blank text, invalid UTF-8, trailing data, nesting
// deeper than kMaxJsonDepth. Never throws (except std::bad_alloc).
std::optional<Value> parse_json(std::string_view text);

// What parse_json_bounded read.
struct BoundedJson {
  // Set exactly when the text is one well-formed JSON text (as parse_json
  // reads it) within the bound.
  std::optional<Value> value;
  // More than the values allowed: parsing stopped at the first one past.
  bool too_many_values = false;
};

// As parse_json, counting every value read: each scalar, array and object,
// nested ones included ({"a":[1,2]} holds four). Parsing stops at the
// value after the first `max_values`: a text of millions of values is
// never read to its end. Never throws (except std::bad_alloc).
// Strings of at least `long_string` bytes are read apart from the JSON
// library, so that a large value costs its length once besides the text;
// the result is the same whatever the threshold.
inline constexpr size_t kLongJsonString = 64 * 1024;
BoundedJson parse_json_bounded(std::string_view text, size_t max_values,
                               size_t long_string = kLongJsonString);

// Serializes compactly ({"a":1,"b":[true,null]}) with every non-ASCII
// character as a \u escape; invalid UTF-8 becomes U+FFFD; NaN and infinite
// floats become null; dates their text; mapping keys that are not texts
// their text form ("1", "true", "null"). Never throws.
std::string to_json(const Value& value);

// Appends `text` to `out` as to_json writes a text value, quotes included.
void append_json_text(std::string& out, std::string_view text);
// The same for a large text read for the last time: the memory of the
// part written goes back to the system as it goes, so that the text and
// what is written of it are not held whole at once. `text` is left
// unspecified (to be dropped).
void append_json_text_giving_back(std::string& out, std::string& text);

}  // namespace korvane::http

#endif  // KORVANE_API_JSON_VALUE_H_
