// Template rendering: substitutes request parameters into the template
// texts of an alias (commands, environment values, file contents, paths).
//
// A block runs from a "{" to the first "}" after it and holds at least one
// character. A block whose trimmed content is one identifier names a
// parameter; `f(args)` calls a built-in function on parameter names,
// quoted literals ('x' or "x") or nested calls. Any other block stays as
// written, so `awk '{print $1}'` survives. Rendering is one pass: a
// substituted value is never scanned again. A value becomes text by its
// text form; a parameter without a value yields the empty text.
//
// Built-ins: shell_quote, escape, wrap, base64, trim, replace(x, old, new),
// json_escape, url_encode.
//
// With Quoting::kShell the text is a /bin/sh command line and every value is
// quoted for the place where it stands: outside quotes it is shell-quoted,
// inside '...' each ' is closed and reopened, inside "..." the characters
// the shell treats specially are escaped. The output of shell_quote and
// wrap outside quotes, and of escape inside double quotes, is already
// right and kept as it is. A request value can therefore never change what
// the shell runs, while hand-quoted templates keep working.
//
// Thread-safe: no shared state.

#ifndef KORVANE_TEMPLATE_TEMPLATE_H_
#define KORVANE_TEMPLATE_TEMPLATE_H_

#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace korvane::tmpl {

enum class Quoting { kNone, kShell };

struct RenderOptions {
  Quoting quoting = Quoting::kNone;
  // The run directory of the run, when it has one: the placeholder
  // {run_dir} then stands for it, whatever a request sends under that name.
  std::optional<std::string> run_dir;
};

// Renders `text` with `params` (parameter name to value). On failure (an
// unknown function, a wrong argument count, a malformed call, a NUL byte in
// a shell command, a placeholder of a shell command inside more than four
// nested backquotes) answers nullopt and stores the reason in `error`.
std::optional<std::string> render(std::string_view text,
                                  const ValueMap& params,
                                  const RenderOptions& options,
                                  std::string* error);

// The names of the built-in functions, for callers that list them.
bool is_builtin_function(std::string_view name);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_TEMPLATE_H_
