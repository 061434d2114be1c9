/*
 * Tests for parse_command_line, cli_overrides and scrub_secret_environment. Each test builds a
 * writable argv from plain words through parse(), runs the parser with string streams for standard
 * output and error, and then checks the exit status, the printed text, the overrides in table
 * order and the argument texts afterwards. A parameterized table covers the usage errors that end
 * with status 2, together with the error line each one prints. Other tests cover help and version,
 * values that start with a dash, masking of the API keys in argv and the environment, and that
 * CLI_TO_KEY matches PARAM_DEFS entry by entry.
 */
#include "korvane/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace korvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Parses `words` (without the program name) as a real argv would be.
struct Parsed {
  ParseOutcome outcome;
  // Everything the parser wrote to its output and error streams.
  std::string out, err;
  std::vector<std::string> argv_after;  // the argument texts afterwards
};

// storage owns the strings and argv points into their buffers, so any bytes the parser overwrites
// in place, such as the masked API keys, show up in storage afterwards.
Parsed parse(const std::vector<std::string>& words) {
  std::vector<std::string> storage = {"korvane"};
  storage.insert(storage.end(), words.begin(), words.end());
  std::vector<char*> argv;
  for (std::string& w : storage) argv.push_back(w.data());
  // argv ends with a null pointer after the last word, as a real argv does.
  argv.push_back(nullptr);
  std::ostringstream out, err;
  Parsed p;
  p.outcome = parse_command_line(static_cast<int>(storage.size()), argv.data(),
                                 out, err);
  p.out = out.str();
  p.err = err.str();
  // Reads each text through c_str(), so the copy is the bytes as the parser left them, up to the
  // first null byte.
  for (const std::string& w : storage) p.argv_after.push_back(w.c_str());
  return p;
}

// label names the test instance, and message is the text expected after "korvane: error: " on
// standard error.
struct UsageCase {
  const char* label;
  std::vector<std::string> words;
  const char* message;
};

class UsageErrorTest : public ::testing::TestWithParam<UsageCase> {};

// Every usage error writes nothing to standard output, starts standard error with the usage line,
// and contains the error line ending in a newline.
TEST_P(UsageErrorTest, EndsWithStatusTwo) {
  Parsed p = parse(GetParam().words);
  ASSERT_TRUE(p.outcome.exit_status.has_value());
  EXPECT_EQ(*p.outcome.exit_status, 2);
  EXPECT_TRUE(p.out.empty());
  EXPECT_THAT(p.err, ::testing::StartsWith("usage: korvane [-h]"));
  EXPECT_THAT(p.err, HasSubstr(std::string("korvane: error: ") +
                               GetParam().message + "\n"));
}

// "--conf" is an unambiguous prefix, so its message names the full option '--config'. "--listen=1"
// is a prefix of two options and is refused as ambiguous. "-1x" is refused as a value, while "-1"
// and "-2.5" are accepted as values in DashValuesThatAreNoOptions.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageErrorTest,
    ::testing::Values(
        UsageCase{"unknown", {"--bogus"}, "unrecognized option '--bogus'"},
        UsageCase{"unknown_short", {"-x"}, "invalid option -- 'x'"},
        UsageCase{"missing_value",
                  {"--listen-port"},
                  "option '--listen-port' requires an argument"},
        UsageCase{"option_as_value",
                  {"--config", "--daemon"},
                  "option '--config' expected one argument"},
        UsageCase{"short_option_as_value",
                  {"--listen-port", "-h"},
                  "option '--listen-port' expected one argument"},
        UsageCase{"unknown_option_as_value",
                  {"--conf", "--bogus=1"},
                  "option '--config' expected one argument"},
        UsageCase{"double_dash_as_value",
                  {"--pid-file", "--"},
                  "option '--pid-file' expected one argument"},
        UsageCase{"not_a_number_as_value",
                  {"--max-timeout", "-1x"},
                  "option '--max-timeout' expected one argument"},
        UsageCase{"daemon_value",
                  {"--daemon=1"},
                  "option '--daemon' doesn't allow an argument"},
        UsageCase{"positional",
                  {"--daemon", "serve", "now"},
                  "unrecognized arguments: serve now"},
        UsageCase{"after_double_dash",
                  {"--", "--daemon"},
                  "unrecognized arguments: --daemon"},
        UsageCase{"ambiguous",
                  {"--listen=1"},
                  "option '--listen=1' is ambiguous; possibilities: "
                  "'--listen-address' '--listen-port'"}),
    [](const auto& info) { return info.param.label; });

// --version ends parsing with status 0 and the line "Korvane " plus VERSION, whatever options
// follow it.
TEST(CommandLineTest, VersionNeedsNothingElse) {
  Parsed p = parse({"--version", "--config", "/nowhere"});
  ASSERT_TRUE(p.outcome.exit_status.has_value());
  EXPECT_EQ(*p.outcome.exit_status, 0);
  EXPECT_EQ(p.out, "Korvane " + VERSION + "\n");
  EXPECT_NE(VERSION, "");
}

TEST(CommandLineTest, HelpShowsEveryOption) {
  Parsed p = parse({"-h"});
  ASSERT_EQ(p.outcome.exit_status, 0);
  EXPECT_THAT(p.out, HasSubstr("\nKorvane - Secure Execution Gateway\n"));
  EXPECT_THAT(p.out, HasSubstr("--config CONFIG"));
  EXPECT_THAT(p.out, HasSubstr("Configuration file path (default: "
                               "/etc/korvane/korvane.conf)"));
  EXPECT_THAT(p.out,
              HasSubstr("Detach from the terminal and run as a background "
                        "daemon"));
  for (const OverrideOption& o : CLI_TO_KEY) {
    EXPECT_THAT(p.out, HasSubstr("--" + std::string(o.option) + " " +
                                 std::string(o.metavar)));
    EXPECT_THAT(p.out, HasSubstr(std::string(o.help)));
  }
  EXPECT_THAT(p.out, HasSubstr("(KORVANE_LISTEN_PORT for ListenPort)"));
  // "--hel" abbreviates only --help, so it prints the same text.
  EXPECT_EQ(parse({"--hel"}).out, p.out);
  // "--he" also begins --health-api-key, so it is ambiguous and ends with status 2.
  EXPECT_EQ(parse({"--he"}).outcome.exit_status, 2);  // or --health-api-key
}

TEST(CommandLineTest, OptionsAndOverrides) {
  // "--listen-p" abbreviates --listen-port. Its value 9000 is replaced by the later 9001.
  // "--external-dir=" gives an empty value, and "-1" after --ssl-enabled is taken as that option's
  // value.
  Parsed p = parse({"--config=/etc/k.conf", "--daemon", "--listen-p", "9000",
                    "--external-dir=", "--listen-port=9001", "--pid-file",
                    "/run/x.pid", "--ssl-enabled", "-1"});
  ASSERT_FALSE(p.outcome.exit_status.has_value()) << p.err;
  const CommandLine& cl = p.outcome.command_line;
  EXPECT_EQ(cl.config, "/etc/k.conf");
  EXPECT_TRUE(cl.daemon);
  // Table order, the last repeat wins, an empty value counts as given.
  EXPECT_THAT(
      cli_overrides(cl),
      ElementsAre(Pair("PidFile", "/run/x.pid"), Pair("ExternalDir", ""),
                  Pair("ListenPort", "9001"), Pair("SslEnabled", "-1")));
}

// Words that start with '-' but are values: "-" alone, negative numbers,
// texts with a space, and anything joined by "=".
TEST(CommandLineTest, DashValuesThatAreNoOptions) {
  // "-" alone, negative numbers, a text containing a space and anything joined by "=" are all kept
  // as values. So "--pid-file=--daemon" leaves daemon false.
  Parsed p = parse({"--config", "-", "--listen-port", "-1", "--max-timeout",
                    "-2.5", "--auth-reload", "-.5", "--app-log", "-x debug",
                    "--pid-file=--daemon", "--ssl-cert=-"});
  ASSERT_FALSE(p.outcome.exit_status.has_value()) << p.err;
  EXPECT_EQ(p.outcome.command_line.config, "-");
  EXPECT_FALSE(p.outcome.command_line.daemon);
  EXPECT_THAT(
      cli_overrides(p.outcome.command_line),
      ElementsAre(Pair("PidFile", "--daemon"), Pair("ListenPort", "-1"),
                  Pair("SslCert", "-"), Pair("AppLog", "-x debug"),
                  Pair("AuthReload", "-.5"), Pair("MaxTimeout", "-2.5")));
}

TEST(CommandLineTest, NoOverrideGivesEmptyMap) {
  Parsed p = parse({});
  ASSERT_FALSE(p.outcome.exit_status.has_value());
  EXPECT_FALSE(p.outcome.command_line.config.has_value());
  EXPECT_FALSE(p.outcome.command_line.daemon);
  EXPECT_TRUE(cli_overrides(p.outcome.command_line).empty());
}

TEST(CommandLineTest, ApiKeysLeaveTheArgumentList) {
  Parsed p = parse({"--logs-api-key", "s3cret", "--health-api-key=k2",
                    "--log-level", "debug"});
  ASSERT_FALSE(p.outcome.exit_status.has_value());
  EXPECT_THAT(
      cli_overrides(p.outcome.command_line),
      ElementsAre(Pair("LogLevel", "debug"), Pair("LogsApiKey", "s3cret"),
                  Pair("HealthApiKey", "k2")));
  // Masking keeps the length of each key: "s3cret" becomes six asterisks, and only the part after
  // '=' in "--health-api-key=k2" becomes "**".
  EXPECT_THAT(p.argv_after,
              ElementsAre("korvane", "--logs-api-key", "******",
                          "--health-api-key=**", "--log-level", "debug"));
}

// The empty value stays empty because there are no bytes to mask. The _NOT name shows that only
// exact variable names are scrubbed.
TEST(CommandLineTest, ApiKeysLeaveTheEnvironment) {
  setenv("KORVANE_LOGS_API_KEY", "s3cret", 1);
  setenv("KORVANE_HEALTH_API_KEY", "", 1);
  setenv("KORVANE_LOGS_API_KEY_NOT", "kept", 1);
  scrub_secret_environment();
  EXPECT_STREQ(getenv("KORVANE_LOGS_API_KEY"), "******");
  EXPECT_STREQ(getenv("KORVANE_HEALTH_API_KEY"), "");
  EXPECT_STREQ(getenv("KORVANE_LOGS_API_KEY_NOT"), "kept");
  // Unsets all three variables so that later tests do not see them.
  unsetenv("KORVANE_LOGS_API_KEY");
  unsetenv("KORVANE_HEALTH_API_KEY");
  unsetenv("KORVANE_LOGS_API_KEY_NOT");
}

TEST(CommandLineTest, TableTiesOptionsToSettingsKeys) {
  // The two tables pair by index, and each option's name must equal key_to_option of its key with
  // the "--" prefix.
  ASSERT_EQ(CLI_TO_KEY.size(), PARAM_DEFS.size());
  for (size_t i = 0; i < CLI_TO_KEY.size(); ++i) {
    EXPECT_EQ(CLI_TO_KEY[i].key, PARAM_DEFS[i].key);
    // Settings errors name the option by this rule.
    EXPECT_EQ("--" + std::string(CLI_TO_KEY[i].option),
              key_to_option(PARAM_DEFS[i].key));
  }
}

}  // namespace
}  // namespace korvane
