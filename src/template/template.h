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
// A shell command (render_command) never holds a value: each placeholder
// becomes a reference to a variable of the child's environment with a
// reserved name, in the form that fits the place where it stands, and the
// value goes into that variable. The shell expands the variable and never
// reads its value as syntax, so a value cannot change what runs, whatever
// the place; inside $(( )), where the shell evaluates the expanded value as
// an expression, only a decimal integer (or nothing) is let through.
// Places whose text the shell reads again (backquotes; the argument of
// eval, trap, alias, . or source, or of a command that may be one), places
// where bash reads a word as a variable name, and every place of a text
// that dash and bash (as sh) may read differently take no placeholder (see
// ShellContext). Hand-quoted templates keep their output: outside quotes
// the variable of shell_quote(x) and wrap(x), and inside "..." that of
// escape(x), holds x itself, which is what the shell made of the quoted
// text. A nested shell (sh -c '...') reads a value it is given as its own
// syntax: that is the template author's choice, like the command word and
// the options a value may turn into.
//
// Thread-safe: no shared state.

#ifndef KORVANE_TEMPLATE_TEMPLATE_H_
#define KORVANE_TEMPLATE_TEMPLATE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/value.h"

namespace korvane::tmpl {

// Names of the variables that carry values into a shell command begin
// with this; an alias may not define such a variable itself.
inline constexpr std::string_view kValueVariablePrefix = "KORVANE_V_";

// The kernel takes one environment string ("NAME=value") of at most this
// many bytes, its terminating NUL included.
inline constexpr size_t kMaxEnvironmentString = 32 * 4096;

struct RenderOptions {
  // The run directory of the run, when it has one. The placeholder
  // {run_dir} stands for it, or for the empty text when there is none: a
  // request value of that name is never used.
  std::optional<std::string> run_dir;
};

// Why a template did not render. `value_refused` when a request value is
// the cause (the client's error) rather than the template.
struct RenderError {
  std::string message;
  bool value_refused = false;
};

// Renders `text` with `params` (parameter name to value), values as they
// are. Fails for an unknown function, a wrong argument count or a
// malformed call.
Result<std::string, RenderError> render(std::string_view text,
                                        const ValueMap& params,
                                        const RenderOptions& options);

// A /bin/sh command line and the variables its references name.
struct ShellCommand {
  std::string text;
  // (name, value), one per placeholder occurrence, in order.
  std::vector<std::pair<std::string, std::string>> variables;
};

// Renders the command template `text` (see above). Fails like render(),
// and also for a NUL byte in the text, for a placeholder in a place that
// command_problems() names, and for a value that cannot reach the shell:
// one with a NUL byte, one longer than one environment string may be
// (128 KiB), or one inside $(( )) that is not a decimal integer (leading
// zeros are dropped: the shell would read the number as octal). For the
// last three the error is `value_refused` and names the parameter
// ("Parameter 'n' must be a decimal integer ...").
Result<ShellCommand, RenderError> render_command(std::string_view text,
                                                 const ValueMap& params,
                                                 const RenderOptions& options);

// Why placeholders of the command template `text` cannot stand where they
// are, one text per such placeholder ("placeholder '{x}' cannot stand
// inside ${...}"); empty when every one can. Values play no part.
std::vector<std::string> command_problems(std::string_view text);

// Whether a placeholder of `text` takes its value from the parameter
// `name`, plainly or as an argument of a call.
bool refers_to(std::string_view text, std::string_view name);

// The names of the built-in functions, for callers that list them.
bool is_builtin_function(std::string_view name);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_TEMPLATE_H_
