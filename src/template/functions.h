// The built-in template functions.
//
// Thread-safe: pure functions.

#ifndef KORVANE_TEMPLATE_FUNCTIONS_H_
#define KORVANE_TEMPLATE_FUNCTIONS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tmpl {

// Number of arguments the function takes, or -1 when it is no built-in.
int function_arity(std::string_view name);

// Calls a built-in. On an unknown name or a wrong argument count answers
// nullopt and stores the reason in `error`.
std::optional<std::string> call_function(std::string_view name,
                                         const std::vector<std::string>& args,
                                         std::string* error);

// '...' with each ' written as '\''.
std::string shell_quote(std::string_view s);
// A backslash before \ " $ and `.
std::string shell_escape(std::string_view s);
// JSON string body without the quotes.
std::string json_escape(std::string_view s);
// Percent-encodes UTF-8 bytes; unreserved characters kept, space as %20.
std::string url_encode(std::string_view s);
// Every occurrence of `from` replaced; an empty `from` changes nothing.
std::string replace_all(std::string_view s, std::string_view from,
                        std::string_view to);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_FUNCTIONS_H_
