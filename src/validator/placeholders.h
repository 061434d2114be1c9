// How the validator reads placeholders in alias templates.
//
// A template holds blocks "{...}" (from a "{" to the first "}" after it,
// at least one character between). A block whose trimmed content is one
// identifier names that parameter; in any other block every identifier
// counts, except the built-in function names and any name followed by
// "(". Identifiers are ASCII: [A-Za-z_][A-Za-z0-9_]*. The validator never
// renders a template; the template component does.
//
// Everything here is pure and thread-safe.

#ifndef KORVANE_VALIDATOR_PLACEHOLDERS_H_
#define KORVANE_VALIDATOR_PLACEHOLDERS_H_

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"

namespace korvane {

// The functions a placeholder may call, in ascending code-point order.
extern const std::vector<std::string> BUILTIN_FUNCTIONS;
bool is_builtin_function(std::string_view name);

// The parameter names a template refers to, each once. A value that is not
// filled yields nothing; any other non-text value is read in its plain
// text form. Never fails.
std::set<std::string> extract_param_refs(const Value& text);
std::set<std::string> extract_param_refs(std::string_view text);
inline std::set<std::string> extract_param_refs(const char* text) {
  return extract_param_refs(std::string_view(text));
}
inline std::set<std::string> extract_param_refs(const std::string& text) {
  return extract_param_refs(std::string_view(text));
}

// The first block of `text`, as written ("{print $1}"), that is neither a
// parameter name nor a function call but holds one of `names`: text meant
// as literal braces whose words count as references. "" when there is none.
std::string literal_block_naming(std::string_view text,
                                 const std::set<std::string>& names);

// One template field of an alias definition: where it sits (for messages)
// and its text.
struct PlaceholderField {
  std::string field_label;  // "command", "files[0].content", ...
  std::string field_text;
  bool operator==(const PlaceholderField&) const = default;
};

// Every template field whose references must name defined parameters, in
// this order: the process command, process files[i].content, environment
// values, container volumes[i].content, then the output sources that do not
// begin with "%". Tolerates any shape: a part of the wrong kind (an
// `environment` that is no mapping, a non-text source, ...) yields nothing.
std::vector<PlaceholderField> _placeholder_fields(const Value& alias_config);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_PLACEHOLDERS_H_
