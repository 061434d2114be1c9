// The environment variables that the shell, bash or the program loader act
// on: a value placed in one could run code, choose libraries or programs,
// or change how the shell splits and globs. Shared by the command check
// (assignments in the command) and the check of an alias's `environment`.

#ifndef KORVANE_TEMPLATE_SHELL_VARIABLES_H_
#define KORVANE_TEMPLATE_SHELL_VARIABLES_H_

#include <string_view>

namespace korvane::tmpl {

// Whether the shell (dash or bash), the C library or the program loader
// reads the variable `name` as code, arithmetic, a prompt, a separator,
// a pattern list or a search path, or loads files it names: the prompts,
// ENV and BASH_ENV, IFS, PATH, CDPATH, the LD_* loader variables,
// GCONV_PATH and GLIBC_TUNABLES, exported bash functions (BASH_FUNC_*),
// GLOBIGNORE, EXECIGNORE, TMPDIR, and the locale (LANG, LANGUAGE, LC_*,
// LOCPATH, NLSPATH), whose files the C library parses and whose catalogs
// hold the formats programs print with. Thread-safe.
bool shell_acts_on(std::string_view name);

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_VARIABLES_H_
