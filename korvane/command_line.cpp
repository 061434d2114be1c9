/*
 * Parses the korvane command line with glibc's getopt_long and writes its own usage, help and
 * error texts. CLI_TO_KEY drives the rest: help_rows, long_options and usage_text each walk it in
 * order. An override option's getopt value is kOverride plus its index, so parse_command_line
 * stores the value at that same index of CommandLine::overrides, and cli_overrides later pairs it
 * with the setting key. Values of secret keys are copied and then overwritten with '*' in argv,
 * and scrub_secret_environment does the same to environment entries with secret prefixes.
 */
#include "korvane/command_line.h"

#include <getopt.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string_view>
#include <vector>

#include "config/settings.h"

namespace korvane {

#ifdef KORVANE_VERSION_TEXT
const std::string VERSION = KORVANE_VERSION_TEXT;
#else
const std::string VERSION = "unknown";
#endif

// The position of each entry fixes its getopt value (kOverride + index) and its slot in
// CommandLine::overrides, so reordering entries shifts both together.
const std::array<OverrideOption, 22> CLI_TO_KEY{{
    {"pid-file", "PidFile", "PATH", "Override PidFile from configuration"},
    {"auth-dir", "AuthDir", "DIR", "Override AuthDir from configuration"},
    {"alias-dir", "AliasDir", "DIR", "Override AliasDir from configuration"},
    {"shared-dir", "SharedDir", "DIR", "Override SharedDir from configuration"},
    {"external-dir", "ExternalDir", "DIR",
     "Override ExternalDir from configuration"},
    {"listen-address", "ListenAddress", "ADDR",
     "Override ListenAddress from configuration"},
    {"listen-port", "ListenPort", "PORT",
     "Override ListenPort from configuration"},
    {"ssl-enabled", "SslEnabled", "true|false|1|0",
     "Override SslEnabled from configuration"},
    {"ssl-cert", "SslCert", "PATH", "Override SslCert from configuration"},
    {"ssl-key", "SslKey", "PATH", "Override SslKey from configuration"},
    {"log-level", "LogLevel", "LEVEL", "Override LogLevel from configuration"},
    {"log-dir", "LogDir", "DIR", "Override LogDir from configuration"},
    {"audit-log", "AuditLog", "PATH", "Override AuditLog from configuration"},
    {"app-log", "AppLog", "SPEC",
     "Override AppLog from configuration (path [level] [format])"},
    {"logs-api-key", "LogsApiKey", "KEY",
     "Override LogsApiKey from configuration"},
    {"health-api-key", "HealthApiKey", "KEY",
     "Override HealthApiKey from configuration"},
    {"auth-reload", "AuthReload", "SECONDS",
     "Override AuthReload from configuration"},
    {"alias-reload", "AliasReload", "SECONDS",
     "Override AliasReload from configuration"},
    {"container", "Container", "0|1",
     "Override Container auto-detection from configuration"},
    {"max-timeout", "MaxTimeout", "SECONDS",
     "Override MaxTimeout from configuration"},
    {"refresh-image", "RefreshImage", "always|on-start|no",
     "Override RefreshImage from configuration"},
    {"prefetch-image", "PrefetchImage", "on-start|on-config-change|no",
     "Override PrefetchImage from configuration"},
}};

namespace {

constexpr std::string_view kDescription = "Korvane - Secure Execution Gateway";
constexpr std::string_view kProgram = "korvane";
// Where else the settings the options override come from.
constexpr std::string_view kEpilog =
    "Each --option overrides the setting it names. The settings file sets\n"
    "them as \"Key Value\" lines (\"#\" starts a comment line), and so does\n"
    "the environment variable KORVANE_ plus the key in upper snake case\n"
    "(KORVANE_LISTEN_PORT for ListenPort). The command line wins over the\n"
    "environment, the environment over the settings file.\n";

// getopt values: 'h' for -h/--help, the rest above any character.
enum : int { kHelp = 'h', kVersion = 256, kConfig, kDaemon, kOverride };

// One line of the help: the option as shown and its help text.
struct HelpRow {
  std::string shown;
  std::string help;
};

// The four fixed options come first, then one row per CLI_TO_KEY entry in table order, shown as
// the option plus its metavar, e.g. "--listen-port PORT".
std::vector<HelpRow> help_rows() {
  std::vector<HelpRow> rows = {
      {"-h, --help", "show this help message and exit"},
      {"--version", "show program's version number and exit"},
      {"--config CONFIG", "Configuration file path (default: " +
                              std::string(DEFAULT_CONFIG) + ")"},
      {"--daemon", "Detach from the terminal and run as a background daemon"},
  };
  for (const OverrideOption& o : CLI_TO_KEY) {
    rows.push_back({"--" + std::string(o.option) + " " + std::string(o.metavar),
                    std::string(o.help)});
  }
  return rows;
}

std::vector<option> long_options() {
  std::vector<option> table = {
      {"help", no_argument, nullptr, kHelp},
      {"version", no_argument, nullptr, kVersion},
      {"config", required_argument, nullptr, kConfig},
      {"daemon", no_argument, nullptr, kDaemon},
  };
  // The values follow on from kOverride = 259, so pid-file gets 259 and prefetch-image, the 22nd
  // entry, gets 280.
  for (size_t i = 0; i < CLI_TO_KEY.size(); ++i) {
    // The names are literals, so their data outlives the table.
    table.push_back({CLI_TO_KEY[i].option.data(), required_argument, nullptr,
                     kOverride + static_cast<int>(i)});
  }
  // getopt_long finds the end of the table by this all-zero entry.
  table.push_back({nullptr, 0, nullptr, 0});
  return table;
}

// The long option names that `word` ("--name" or "--name=value")
// abbreviates.
std::vector<std::string> candidates(std::string_view word) {
  // Example: "--list=1" becomes "list", which matches both listen-address and listen-port.
  if (word.substr(0, 2) == "--") word.remove_prefix(2);
  word = word.substr(0, word.find('='));
  std::vector<std::string> found;
  for (const option& o : long_options()) {
    if (o.name != nullptr && std::string_view(o.name).starts_with(word)) {
      found.push_back(o.name);
    }
  }
  return found;
}

// The accepted values are the half-open range from kOverride to kOverride + 22, one per CLI_TO_KEY
// entry.
bool is_override(int val) {
  return val >= kOverride &&
         val < kOverride + static_cast<int>(CLI_TO_KEY.size());
}

// The empty result for a value that names no option lets usage_error tell an unknown option apart
// from a known one that getopt refused.
std::string option_name(int val) {
  if (val == kHelp) return "--help";
  if (val == kVersion) return "--version";
  if (val == kConfig) return "--config";
  if (val == kDaemon) return "--daemon";
  if (is_override(val))
    return "--" + std::string(CLI_TO_KEY[val - kOverride].option);
  return "";
}

// The error line for a '?' or ':' answer of getopt_long.
std::string usage_error(int answer, int argc, char** argv) {
  // This is the argv word getopt last stepped past, which is the word that failed. The bounds
  // check keeps the read inside argv.
  std::string word = (optind > 0 && optind <= argc) ? argv[optind - 1] : "";
  // getopt answers ':' instead of '?' for a missing argument only because optstring starts with
  // ':'.
  if (answer == ':') {
    return "option '" + option_name(optopt) + "' requires an argument";
  }
  // A '?' answer whose optopt is a known option's value means getopt rejected an argument on a
  // no_argument option, as in "--daemon=1".
  if (!option_name(optopt).empty()) {
    return "option '" + option_name(optopt) + "' doesn't allow an argument";
  }
  // A nonzero optopt that names no long option is an unknown short option character, e.g. -x. This
  // test relies on optopt being reset to 0 before each getopt_long call.
  if (optopt != 0) {
    return std::string("invalid option -- '") + static_cast<char>(optopt) + "'";
  }
  // What remains is an unknown or abbreviated long option. Two or more prefix matches make it
  // ambiguous, and every match is listed.
  std::vector<std::string> names = candidates(word);
  if (names.size() > 1) {
    std::string text = "option '" + word + "' is ambiguous; possibilities:";
    for (const std::string& n : names) text += " '--" + n + "'";
    return text;
  }
  return "unrecognized option '" + word + "'";
}

// Whether a value word given apart from its option is itself an option
// word, the way the parser tells options from values: it starts with '-'
// and is neither "-" alone, a negative number, nor a text with a space.
bool looks_like_option(std::string_view word) {
  if (word.size() < 2 || word[0] != '-') return false;
  if (word.find(' ') != std::string_view::npos) return false;
  std::string_view digits = word.substr(1);
  size_t dot = digits.find('.');
  std::string_view whole = digits.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? "" : digits.substr(dot + 1);
  auto all_digits = [](std::string_view t) {
    return t.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // Trace: "-5" and "-1.5" are numbers, so they count as values. "-.5" also counts as a number,
  // because the dot is present and its fraction "5" is non-empty. "-1." is taken as an option word
  // because its fraction is empty, and "-x" because "x" is not a digit.
  bool number =
      all_digits(whole) && all_digits(fraction) &&
      (dot == std::string_view::npos ? !whole.empty() : !fraction.empty());
  return !number;
}

// Whether the value getopt just took is the next word on the command line
// and an option word (`--config --daemon`), which the parser refuses as a
// value. A value joined by "=" is taken as written.
bool value_is_option_word(char** argv) {
  // A separate value makes optarg point at argv[optind-1] itself. With "--config=x", optarg points
  // past the '=' inside the option's own word, so the pointers differ and the value is accepted as
  // written.
  bool separate = optind > 0 && optarg == argv[optind - 1];
  return separate && looks_like_option(optarg);
}

// Prints the usage text before the message and returns exit status 2.
int fail(std::ostream& err, const std::string& message) {
  err << usage_text() << kProgram << ": error: " << message << "\n";
  return 2;
}

// Copies the option's value and overwrites it in the argument list.
std::string take_secret(char* value) {
  // Overwriting copy.size() bytes leaves the terminator in place, so the argv entry keeps its
  // length but shows only '*'.
  std::string copy = value;
  std::memset(value, '*', copy.size());
  return copy;
}

}  // namespace

// Each matching entry keeps its prefix, and the rest is overwritten in place with '*' at the same
// length. Entries matching no prefix are left alone.
void scrub_secret_environment() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    for (std::string_view prefix : secret_env_prefixes()) {
      if (text.substr(0, prefix.size()) == prefix) {
        std::memset(*entry + prefix.size(), '*', text.size() - prefix.size());
      }
    }
  }
}

std::string usage_text() {
  const std::string lead = "usage: " + std::string(kProgram) + " ";
  const std::string indent(lead.size(), ' ');
  std::vector<std::string> items = {"[-h]", "[--version]", "[--config CONFIG]",
                                    "[--daemon]"};
  for (const OverrideOption& o : CLI_TO_KEY) {
    items.push_back("[--" + std::string(o.option) + " " +
                    std::string(o.metavar) + "]");
  }
  std::string text = lead;
  size_t column = lead.size();
  bool first = true;
  for (const std::string& item : items) {
    // Wraps before any item that would pass column 79. The continued line starts under the first
    // item, and resetting first stops a leading space there.
    if (!first && column + 1 + item.size() > 79) {
      text += "\n" + indent;
      column = indent.size();
      first = true;
    }
    if (!first) {
      text += " ";
      ++column;
    }
    text += item;
    column += item.size();
    first = false;
  }
  return text + "\n";
}

std::string help_text() {
  std::string text =
      usage_text() + "\n" + std::string(kDescription) + "\n\noptions:\n";
  constexpr size_t kColumn = 24;
  for (const HelpRow& row : help_rows()) {
    std::string line = "  " + row.shown;
    // A row of 23 or more characters, such as "  --listen-address ADDR", goes on a line of its
    // own, and its help starts on the next line at column 24. Shorter rows, such as "  --pid-file
    // PATH" at 17 characters, are padded out to column 24.
    if (line.size() + 2 > kColumn) {
      text += line + "\n" + std::string(kColumn, ' ');
    } else {
      text += line + std::string(kColumn - line.size(), ' ');
    }
    text += row.help + "\n";
  }
  return text + "\n" + std::string(kEpilog);
}

ParseOutcome parse_command_line(int argc, char** argv, std::ostream& out,
                                std::ostream& err) {
  ParseOutcome outcome;
  CommandLine& cl = outcome.command_line;
  std::vector<option> table = long_options();
  optind = 0;  // full re-initialisation of glibc's getopt
  opterr = 0;  // the errors are worded below
  while (true) {
    // Cleared before each call so that usage_error can read it as the option of this call only.
    optopt = 0;
    int c = getopt_long(argc, argv, ":h", table.data(), nullptr);
    if (c == -1) break;
    if (c == kHelp) {
      out << help_text();
      outcome.exit_status = 0;
      return outcome;
    }
    if (c == kVersion) {
      out << "Korvane " << VERSION << "\n";
      outcome.exit_status = 0;
      return outcome;
    }
    // Checked before the value is stored, so `--config --daemon` fails instead of treating
    // "--daemon" as a path.
    if ((c == kConfig || is_override(c)) && value_is_option_word(argv)) {
      outcome.exit_status =
          fail(err, "option '" + option_name(c) + "' expected one argument");
      return outcome;
    }
    if (c == kConfig) {
      cl.config = optarg;
    } else if (c == kDaemon) {
      cl.daemon = true;
    } else if (is_override(c)) {
      size_t index = c - kOverride;
      std::string_view key = CLI_TO_KEY[index].key;
      // A repeated option overwrites its slot, so the last value given wins.
      cl.overrides[index] =
          is_secret_key(key) ? take_secret(optarg) : std::string(optarg);
    } else {
      outcome.exit_status = fail(err, usage_error(c, argc, argv));
      return outcome;
    }
  }
  // Leftover non-option words are reported together, e.g. "unrecognized arguments: a b". The exit
  // status is set, but the parsed command line is still returned.
  if (optind < argc) {
    std::string rest;
    for (int i = optind; i < argc; ++i) {
      rest += (i > optind ? " " : "") + std::string(argv[i]);
    }
    outcome.exit_status = fail(err, "unrecognized arguments: " + rest);
  }
  return outcome;
}

// Returns key and value pairs in CLI_TO_KEY order, only for the options that were given.
CliOverrides cli_overrides(const CommandLine& command_line) {
  CliOverrides overrides;
  for (size_t i = 0; i < CLI_TO_KEY.size(); ++i) {
    if (command_line.overrides[i]) {
      overrides.emplace_back(std::string(CLI_TO_KEY[i].key),
                             *command_line.overrides[i]);
    }
  }
  return overrides;
}

}  // namespace korvane
