/*
 * Answers whether a variable name is one the shell or loader acts on, first by an exact match
 * against a fixed name list, then by a prefix match.
 */
#include "template/shell_variables.h"

#include <algorithm>
#include <array>

namespace korvane::tmpl {

bool shell_acts_on(std::string_view name) {
  static constexpr std::array<std::string_view, 38> kNames = {
      "ENV",        "BASH_ENV",    "PS0",           "PS1",
      "PS2",        "PS3",         "PS4",           "PROMPT_COMMAND",
      "RANDOM",     "SRANDOM",     "OPTIND",        "OPTERR",
      "HISTCMD",    "LINENO",      "SECONDS",       "BASH_ARGV0",
      "SHELLOPTS",  "BASHOPTS",    "BASH_XTRACEFD", "TMOUT",
      "COLUMNS",    "LINES",       "HISTSIZE",      "HISTFILESIZE",
      "FUNCNEST",   "BASH_COMPAT", "MAILCHECK",     "IFS",
      "PATH",       "CDPATH",      "GCONV_PATH",    "GLOBIGNORE",
      "EXECIGNORE", "TMPDIR",      "LANG",          "LANGUAGE",
      "NLSPATH",    "LOCPATH"};
  // Matched with starts_with, so "LC_" covers LC_ALL and LC_CTYPE, and GLIBC_TUNABLES also covers
  // any longer name beginning with it.
  static constexpr std::array<std::string_view, 4> kPrefixes = {
      "LD_", "LC_", "BASH_FUNC_", "GLIBC_TUNABLES"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) {
    return true;
  }
  // Case-sensitive: "LD_PRELOAD" matches the "LD_" prefix, "path" matches nothing; an empty name
  // matches neither list.
  return std::any_of(kPrefixes.begin(), kPrefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

}  // namespace korvane::tmpl
