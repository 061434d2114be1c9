/*
 * Table-driven tests of parse_app_log, in which every case has the path "app.log" and sets its
 * expected level, format and error texts. Separate tests cover a value with no token, a path taken
 * literally, joining to the log directory and the limit of split_white_space. The cases pin the
 * order and wording of errors, including which of the conflict messages comes from which mix of
 * bare and key= tokens.
 */
#include "config/app_log.h"

#include <gtest/gtest.h>

namespace korvane {
namespace {

struct AppLogCase {
  const char* value;
  std::optional<std::string> level;
  std::optional<std::string> format;
  std::vector<std::string> errors;
};

class AppLogTest : public ::testing::TestWithParam<AppLogCase> {};

TEST_P(AppLogTest, Parses) {
  const AppLogCase& c = GetParam();
  AppLogSpec got = parse_app_log(c.value);
  // Fixed for all cases, so each value in the table must start with the token app.log.
  EXPECT_EQ(got.path, std::optional<std::string>("app.log"));
  EXPECT_EQ(got.level, c.level);
  EXPECT_EQ(got.format, c.format);
  // Compares the whole error list in order, so each case also pins the number of errors.
  EXPECT_EQ(got.errors, c.errors);
}

using std::nullopt;
using E = std::vector<std::string>;

// Worth noting in the table: "info level=debug" keeps info, because the key= token meets a slot
// already set; "level=debug info" keeps debug with the explicit-conflict message; "level=verbose
// debug" records the unknown value, and the bare debug then still sets the slot, since a failed
// key= token leaves it empty; "=debug" has an empty key.
INSTANTIATE_TEST_SUITE_P(
    Table, AppLogTest,
    ::testing::Values(
        AppLogCase{"app.log", nullopt, nullopt, {}},
        AppLogCase{"  app.log  ", nullopt, nullopt, {}},
        AppLogCase{"app.log DEBUG Json", "debug", "json", {}},
        AppLogCase{"app.log json debug", "debug", "json", {}},
        AppLogCase{"app.log\tjson\n\v\fWARN", "warn", "json", {}},
        AppLogCase{"app.log level=info format=plain", "info", "plain", {}},
        AppLogCase{"app.log level=WARNING", "warning", nullopt, {}},
        AppLogCase{"app.log debug info", "debug", nullopt,
                   E{"AppLog: duplicate level specification"}},
        AppLogCase{"app.log level=debug info", "debug", nullopt,
                   E{"AppLog: bare 'info' conflicts with explicit level= "
                     "specification"}},
        AppLogCase{"app.log info level=debug", "info", nullopt,
                   E{"AppLog: conflicting level specifications"}},
        AppLogCase{"app.log level=debug level=debug", "debug", nullopt,
                   E{"AppLog: conflicting level specifications"}},
        AppLogCase{"app.log level=verbose debug", "debug", nullopt,
                   E{"AppLog: unknown level 'verbose'"}},
        AppLogCase{"app.log level=", nullopt, nullopt,
                   E{"AppLog: unknown level ''"}},
        AppLogCase{"app.log level=a=b", nullopt, nullopt,
                   E{"AppLog: unknown level 'a=b'"}},
        AppLogCase{"app.log Level=debug", nullopt, nullopt,
                   E{"AppLog: unknown parameter key 'Level'"}},
        AppLogCase{"app.log =debug", nullopt, nullopt,
                   E{"AppLog: unknown parameter key ''"}},
        AppLogCase{"app.log xml", nullopt, nullopt,
                   E{"AppLog: unrecognized token 'xml' (expected level or "
                     "format)"}},
        AppLogCase{"app.log json plain", nullopt, "json",
                   E{"AppLog: duplicate format specification"}},
        AppLogCase{"app.log format=json PLAIN", nullopt, "json",
                   E{"AppLog: bare 'PLAIN' conflicts with explicit format= "
                     "specification"}},
        AppLogCase{"app.log json format=plain format=xml", nullopt, "json",
                   E{"AppLog: conflicting format specifications",
                     "AppLog: conflicting format specifications"}},
        AppLogCase{"app.log format=xml", nullopt, nullopt,
                   E{"AppLog: unknown format 'xml'"}}));

// White space alone leaves no token, so even the path stays unset.
TEST(AppLogSpecTest, NoTokenAtAll) {
  for (const char* value : {"", "   ", "\t\n"}) {
    AppLogSpec got = parse_app_log(value);
    EXPECT_EQ(got, (AppLogSpec{
                       nullopt, nullopt, nullopt, {"AppLog: value is empty"}}));
  }
}

// "level=x.log" is the first token, so it is the path; the later bare debug is not examined here.
TEST(AppLogSpecTest, PathIsTakenLiterally) {
  EXPECT_EQ(parse_app_log("level=x.log debug").path, "level=x.log");
}

// Each row is path, log directory and expected result; the "./" and "//" rows show that nothing is
// normalised.
TEST(ResolveTest, RelativePathsGoUnderTheLogDirectory) {
  const char* rows[][3] = {
      {"logs/app.log", "/var/log/korvane", "/var/log/korvane/logs/app.log"},
      {"logs/app.log", "/srv/", "/srv/logs/app.log"},
      {"logs/app.log", "", "logs/app.log"},
      {"/dev/stderr", "/srv", "/dev/stderr"},
      {"/dev/stdout", "/srv", "/dev/stdout"},
      {"/tmp/x.log", "/srv", "/tmp/x.log"},
      {"./app.log", "/srv", "/srv/./app.log"},
      {"app.log", "relative//dir", "relative//dir/app.log"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(resolve_relative_to_logdir(row[0], row[1]), row[2]);
  }
}

// With one split the rest keeps its inner and trailing white space.
TEST(SplitTest, SplitsOnceKeepingTheRest) {
  EXPECT_EQ(split_white_space("  a \t b  c  ", 1),
            (std::vector<std::string>{"a", "b  c  "}));
  // Trailing white space after the last split leaves no empty remainder.
  EXPECT_EQ(split_white_space("a   ", 1), std::vector<std::string>{"a"});
  // U+00A0 and U+0085 count as separators, which needs the code-point decoding.
  EXPECT_EQ(split_white_space("a\u00a0b\u0085c"),
            (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace korvane
