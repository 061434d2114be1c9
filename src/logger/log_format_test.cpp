/*
 * Checks the escaping table case by case, level and format parsing, and both line layouts of
 * application and audit records. Times are built from local broken-down fields with mktime, so the
 * expected plain text holds in any time zone. The JSON tests parse the output with ordered_json to
 * check key order, single-line output, nulls and the difference between absent and placeholder
 * numbers.
 */
#include "logger/log_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvane::logger {
namespace {

using ::testing::MatchesRegex;

// 2026-12-14 17:00:00.123 local time.
TimePoint sample_time() {
  // tm_mon counts from 0, so 11 is December. tm_isdst = -1 lets mktime decide whether daylight
  // time applies.
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 14;
  tm.tm_hour = 17;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::milliseconds(123);
}

// One named input with its expected output. The name is printed when a check fails.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string expected;
};

TEST(EscapeText, EscapesEverythingThatCouldBreakALine) {
  // The C0 case gives an explicit length of 9 so that the embedded NUL stays in the string. The
  // truncated, overlong and surrogate cases are all escaped byte by byte, because their lead is
  // refused or the sequence fails. Backslashes pass through unchanged.
  const std::vector<EscapeCase> cases = {
      {"plain", "hello world", "hello world"},
      {"line feed", "a\nb", "a\\nb"},
      {"carriage return", "a\rb", "a\\rb"},
      {"tab", "a\tb", "a\\tb"},
      {"other C0", std::string("a\x01\x1b[31m\0b", 9), "a\\x01\\x1b[31m\\x00b"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 next line", "a\xC2\x85z", "a\\x85z"},
      {"C1 first", "\xC2\x80", "\\x80"},
      {"line separator", "a\xE2\x80\xA8z", "a\\u2028z"},
      {"paragraph separator", "\xE2\x80\xA9", "\\u2029"},
      {"latin", "caf\xC3\xA9 \xC2\xA0", "caf\xC3\xA9 \xC2\xA0"},
      {"cjk and emoji", "\xE6\x97\xA5\xF0\x9F\x98\x80",
       "\xE6\x97\xA5\xF0\x9F\x98\x80"},
      {"invalid byte", "a\xFFz", "a\\xffz"},
      {"truncated sequence", "\xE2\x80", "\\xe2\\x80"},
      {"overlong", "\xC0\x8A", "\\xc0\\x8a"},
      {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"backslash kept", "C:\\dir\\n", "C:\\dir\\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_text(c.text), c.expected) << c.name;
  }
}

TEST(ParseLevel, AcceptsTheSevenNamesInAnyCase) {
  // Mixed case is accepted, but an empty name, an unknown name or one with a leading blank is not.
  const std::vector<std::pair<std::string, std::optional<Level>>> cases = {
      {"trace", Level::kTrace},
      {"DEBUG", Level::kDebug},
      {"Info", Level::kInfo},
      {"warn", Level::kWarning},
      {"WARNING", Level::kWarning},
      {"error", Level::kError},
      {"CRITICAL", Level::kCritical},
      {"fatal", std::nullopt},
      {"", std::nullopt},
      {" info", std::nullopt},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(parse_level(name), expected) << name;
  }
  EXPECT_EQ(parse_format("JSON"), Format::kJson);
  EXPECT_EQ(parse_format("plain"), Format::kPlain);
  EXPECT_EQ(parse_format("xml"), std::nullopt);
}

TEST(FormatLine, PlainLayout) {
  EXPECT_EQ(format_line(Format::kPlain, sample_time(), Level::kInfo, "c-1",
                        "text \\n here"),
            "2026-12-14 17:00:00,123 INFO [c-1] text \\n here");
  // An empty correlation id is shown as "-" inside the brackets.
  EXPECT_EQ(
      format_line(Format::kPlain, sample_time(), Level::kWarning, "", "x"),
      "2026-12-14 17:00:00,123 WARNING [-] x");
  // Single-digit fields check zero padding: year to 4 digits, millis 7 to "007".
  std::tm tm{};
  tm.tm_year = 2007 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  tm.tm_isdst = -1;
  const TimePoint padded =
      std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
      std::chrono::milliseconds(7);
  EXPECT_EQ(format_line(Format::kPlain, padded, Level::kInfo, "", "x"),
            "2007-01-02 03:04:05,007 INFO [-] x");
}

TEST(FormatLine, JsonLayoutIsOneObjectWithOrderedKeys) {
  const std::string line = format_line(Format::kJson, sample_time(),
                                       Level::kError, "c-1", "a \"b\" \\n");
  // A raw line feed would split the record in two, so the dumped JSON must hold none.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "correlation_id",
                                            "message"}));
  // The offset depends on the local zone, so only its shape is checked.
  EXPECT_THAT(json["time"].get<std::string>(),
              MatchesRegex("2026-12-14T17:00:00\\.123[+-][0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(json["level"], "error");
  EXPECT_EQ(json["correlation_id"], "c-1");
  EXPECT_EQ(json["message"], "a \"b\" \\n");

  // An empty correlation id must come out as JSON null rather than an empty string.
  const auto outside = nlohmann::json::parse(
      format_line(Format::kJson, sample_time(), Level::kInfo, "", "x"));
  EXPECT_TRUE(outside["correlation_id"].is_null());
}

AuditRecord full_record() {
  AuditRecord record;
  record.source = "10.0.0.7";
  record.user = "alice";
  record.alias = "backup";
  record.duration_ms = 42;
  record.status = 200;
  record.app_code = "success";
  record.correlation_id = "0b6f6f0e-6c61-4b8e-9d0e-5a4b3c2d1e0f";
  record.exit_code = 0;
  record.pid = 4242;
  record.container_id = "c0ffee";
  record.image_id = "sha256:abc";
  return record;
}

TEST(FormatAudit, PlainFieldsInOrder) {
  EXPECT_EQ(format_audit(Format::kPlain, sample_time(), full_record()),
            "2026-12-14 17:00:00,123 source=10.0.0.7 user=alice alias=backup "
            "duration_ms=42 status=200 app_code=success "
            "correlation_id=0b6f6f0e-6c61-4b8e-9d0e-5a4b3c2d1e0f exit_code=0 "
            "pid=4242 container_id=c0ffee image_id=sha256:abc");

  // Fields left unset print as -. The empty correlation id is quoted as "", and a zero duration
  // still prints as a number.
  AuditRecord minimal;
  minimal.source = "-";
  minimal.status = 401;
  minimal.app_code = "auth_failed";
  EXPECT_EQ(audit_fields(minimal),
            "source=- user=- alias=- duration_ms=0 status=401 "
            "app_code=auth_failed correlation_id=\"\" exit_code=- pid=- "
            "container_id=- image_id=-");
}

TEST(FormatAudit, PlainValuesThatNeedQuotes) {
  // Each value holds a byte that forces quoting. The line feed case shows that a value cannot
  // inject a fake user= field, and the non-ASCII bytes are kept inside the quotes.
  const std::vector<EscapeCase> cases = {
      {"blank", "a b", "\"a b\""},
      {"equals", "x=1", "\"x=1\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line feed", "a\nuser=root", "\"a\\nuser=root\""},
      {"non-ascii", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    AuditRecord record;
    record.user = c.text;
    const std::string fields = audit_fields(record);
    EXPECT_NE(fields.find(" user=" + c.expected + " alias=-"),
              std::string::npos)
        << c.name << ": " << fields;
  }
}

TEST(FormatAudit, JsonFieldsInOrderWithNulls) {
  AuditRecord record = full_record();
  // The line feed is escaped before JSON encoding, so the parsed value holds a backslash and an n
  // rather than a line feed.
  record.user = "eve\nfake";
  record.exit_code.reset();
  record.container_id.reset();
  const std::string line = format_audit(Format::kJson, sample_time(), record);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const auto json = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "time", "source", "user", "alias", "duration_ms",
                      "status", "app_code", "correlation_id", "exit_code",
                      "pid", "container_id", "image_id"}));
  EXPECT_EQ(json["user"], "eve\\nfake");
  EXPECT_EQ(json["duration_ms"], 42);
  EXPECT_EQ(json["status"], 200);
  EXPECT_TRUE(json["exit_code"].is_null());
  EXPECT_EQ(json["pid"], 4242);
  EXPECT_TRUE(json["container_id"].is_null());
  EXPECT_EQ(json["image_id"], "sha256:abc");
}

// A run that failed or timed out holds "-" for its numbers; a refused
// request holds none. Both layouts keep them apart where they can.
TEST(FormatAudit, PlaceholderAndAbsentRunNumbers) {
  struct Case {
    const char* name;
    // The outer optional says whether the number exists at all. An empty inner optional is the "-"
    // placeholder.
    std::optional<std::optional<int64_t>> value;
    nlohmann::json json;
    const char* plain;
  };
  // Only JSON keeps absent (null) and placeholder ("-") apart. The plain layout prints - for both.
  const std::vector<Case> cases = {
      {"absent", std::nullopt, nullptr, "-"},
      {"placeholder", std::optional<int64_t>(), "-", "-"},
      {"number", std::optional<int64_t>(-9), -9, "-9"},
  };
  for (const auto& c : cases) {
    AuditRecord record = full_record();
    record.exit_code = c.value;
    record.pid = c.value;
    const auto json = nlohmann::json::parse(
        format_audit(Format::kJson, sample_time(), record));
    EXPECT_EQ(json["exit_code"], c.json) << c.name;
    EXPECT_EQ(json["pid"], c.json) << c.name;
    // The trailing blank pins the end of the pid value, since container_id follows it.
    EXPECT_NE(audit_fields(record).find(std::string(" exit_code=") + c.plain +
                                        " pid=" + c.plain + " "),
              std::string::npos)
        << c.name;
  }
}

}  // namespace
}  // namespace korvane::logger
