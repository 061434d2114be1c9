// The command line of the service: the option table, the parser (glibc
// getopt_long: long options with unambiguous-prefix abbreviation,
// "--opt=value" and "--opt value", the last of a repeated option wins), the
// help and version texts, and the settings overrides that the options carry.
//
// Pure apart from the output streams handed in; thread-compatible.

#ifndef KORVANE_KORVANE_COMMAND_LINE_H_
#define KORVANE_KORVANE_COMMAND_LINE_H_

#include <array>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace korvane {

// The service's version, fixed at build time; "unknown" when the build
// did not say.
extern const std::string VERSION;

// The settings file used when --config is not given.
inline constexpr std::string_view DEFAULT_CONFIG = "/etc/korvane/korvane.conf";

// One override option: its name, the settings key it sets, the value
// placeholder shown in the help, and its help text.
struct OverrideOption {
  std::string_view option;  // without the leading "--"
  std::string_view key;
  std::string_view metavar;
  std::string_view help;
};

// The 22 override options in their fixed order (PidFile first,
// PrefetchImage last): the option list and the option-to-key map in one
// table.
extern const std::array<OverrideOption, 22> CLI_TO_KEY;

// What the command line said. Override values are the texts as written;
// nothing is converted here.
struct CommandLine {
  std::optional<std::string> config;  // --config, none when not given
  bool daemon = false;
  // Indexed like CLI_TO_KEY; none when the option was not given.
  std::array<std::optional<std::string>, CLI_TO_KEY.size()> overrides;
};

// How parsing ended.
struct ParseOutcome {
  // Set when the program must end now: 0 after --help or --version, 2 after
  // a usage error. Unset when start-up goes on with `command_line`.
  std::optional<int> exit_status;
  CommandLine command_line;
};

// Parses `argv` (argv[0] is the program). --help and --version print to
// `out`; usage errors print the parser's error line and the usage line to
// `err`. The values of --logs-api-key and --health-api-key are overwritten
// in place after they are copied, so that the process's argument list
// (ps, /proc/<pid>/cmdline) no longer shows them. Resets getopt's state
// first, so it may be called more than once; not thread-safe (getopt_long
// keeps global state).
ParseOutcome parse_command_line(int argc, char** argv, std::ostream& out,
                                std::ostream& err);

// The overrides actually given, as settings key to text, in table order.
// Empty when no override option was given.
CliOverrides cli_overrides(const CommandLine& command_line);

// Overwrites the values of KORVANE_LOGS_API_KEY and KORVANE_HEALTH_API_KEY
// in place in the process's environment (every entry of `environ`), the
// way parse_command_line overwrites their options: once the settings have
// been read, getenv() answers asterisks, and /proc/<pid>/environ no longer
// shows the keys as long as their entries still lie in the environment the
// process started with. A setenv() or putenv() of those names before the
// scrub moves the entry elsewhere, and the original bytes stay visible
// there. Call after the settings are loaded (they are read only at
// start-up); not thread-safe (the environment is not).
void scrub_secret_environment();

// The usage line and the full help text.
std::string usage_text();
std::string help_text();

}  // namespace korvane

#endif  // KORVANE_KORVANE_COMMAND_LINE_H_
