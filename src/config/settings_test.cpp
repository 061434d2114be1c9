/*
 * Tests the settings table and its helpers. The defaults are checked in table order and with their
 * value kinds, read through a fresh Config. Other tests cover the exception for an unknown key, a
 * table of coerce cases, the quoting of boolean errors, environment variable names, integer
 * ranges, secret keys and their prefixes, and the copying and joining done by ConfigError.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace korvane {
namespace {

TEST(SettingsTest, FreshConfigAnswersEveryDefaultWithItsType) {
  struct Row {
    const char* key;
    Value expected;
  };
  const Row rows[] = {
      {"PidFile", "/run/korvane.pid"},
      {"AuthDir", "/etc/korvane/auth.d"},
      {"AliasDir", "/etc/korvane/alias.d"},
      {"SharedDir", "/tmp/korvane/"},
      {"ExternalDir", ""},
      {"ListenAddress", "0.0.0.0"},
      {"ListenPort", Value()},
      {"SslEnabled", false},
      {"SslCert", ""},
      {"SslKey", ""},
      {"LogLevel", "warn"},
      {"LogDir", "/var/log/korvane"},
      {"AuditLog", "/var/log/korvane/audit.log"},
      {"AppLog", "/var/log/korvane/app.log"},
      {"LogsApiKey", ""},
      {"HealthApiKey", ""},
      {"AuthReload", 30},
      {"AliasReload", 30},
      {"Container", Value()},
      {"MaxTimeout", Value()},
      {"RefreshImage", "no"},
      {"PrefetchImage", "no"},
  };
  // One row per setting in table order. Adding a setting fails this check until a row is added
  // here.
  ASSERT_EQ(std::size(rows), PARAM_DEFS.size());
  Config fresh;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].key);
    EXPECT_EQ(PARAM_DEFS[i].key, rows[i].key);  // table order
    Value got = fresh.get(rows[i].key);
    // The kind is compared as well as the value, so the type of each default is pinned down, not
    // only its content.
    EXPECT_EQ(got.kind(), rows[i].expected.kind());
    EXPECT_EQ(got, rows[i].expected);
  }
  EXPECT_EQ(fresh.get("SslEnabled").kind(), Value::Kind::kBool);
  EXPECT_EQ(fresh.get("AuthReload").kind(), Value::Kind::kInt);
}

TEST(SettingsTest, UnknownKeyFailsWithItsQuotedName) {
  Config fresh;
  try {
    // Differs from SharedDir only in case; the lookup is case-sensitive.
    fresh.get("sharedDir");
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Unknown configuration key: 'sharedDir'");
  }
  EXPECT_THROW(fresh.get(""), std::out_of_range);
}

struct CoerceCase {
  const char* raw;
  ParamType type;
  Value expected;       // none when the conversion fails
  const char* message;  // the failure text, or nullptr
};

class CoerceTest : public ::testing::TestWithParam<CoerceCase> {};

TEST_P(CoerceTest, ConvertsOrNamesTheRawValue) {
  const CoerceCase& c = GetParam();
  Result<Value> got = coerce(c.raw, c.type);
  if (c.message == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got.value().kind(), c.expected.kind());
    EXPECT_EQ(got.value(), c.expected);
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.message);
  }
}

const char kBadBool[] = " (expected true/false/1/0)";

INSTANTIATE_TEST_SUITE_P(
    Table, CoerceTest,
    ::testing::Values(
        CoerceCase{"TRUE", ParamType::kBoolean, true, nullptr},
        CoerceCase{"1", ParamType::kBoolean, true, nullptr},
        CoerceCase{"False", ParamType::kBoolean, false, nullptr},
        CoerceCase{"0", ParamType::kBoolean, false, nullptr},
        CoerceCase{" true", ParamType::kBoolean, Value(),
                   "Invalid boolean value: ' true' (expected true/false/1/0)"},
        CoerceCase{"yes", ParamType::kBoolean, Value(),
                   "Invalid boolean value: 'yes' (expected true/false/1/0)"},
        CoerceCase{"", ParamType::kBoolean, Value(),
                   "Invalid boolean value: '' (expected true/false/1/0)"},
        CoerceCase{" 80 ", ParamType::kInteger, 80, nullptr},
        CoerceCase{"\t80\n", ParamType::kInteger, 80, nullptr},
        CoerceCase{"-5", ParamType::kInteger, -5, nullptr},
        CoerceCase{"+7", ParamType::kInteger, 7, nullptr},
        CoerceCase{"1_000", ParamType::kInteger, 1000, nullptr},
        CoerceCase{"007", ParamType::kInteger, 7, nullptr},
        CoerceCase{"0", ParamType::kInteger, 0, nullptr},
        CoerceCase{"\u0663\u0660", ParamType::kInteger, 30, nullptr},
        CoerceCase{"9223372036854775807", ParamType::kInteger,
                   int64_t{9223372036854775807}, nullptr},
        CoerceCase{"-9223372036854775808", ParamType::kInteger, INT64_MIN,
                   nullptr},
        CoerceCase{"9223372036854775808", ParamType::kInteger, Value(),
                   "Invalid integer value: '9223372036854775808'"},
        CoerceCase{"80x", ParamType::kInteger, Value(),
                   "Invalid integer value: '80x'"},
        CoerceCase{"", ParamType::kInteger, Value(),
                   "Invalid integer value: ''"},
        CoerceCase{"  ", ParamType::kInteger, Value(),
                   "Invalid integer value: '  '"},
        CoerceCase{"1.5", ParamType::kInteger, Value(),
                   "Invalid integer value: '1.5'"},
        CoerceCase{"0x10", ParamType::kInteger, Value(),
                   "Invalid integer value: '0x10'"},
        CoerceCase{"1__0", ParamType::kInteger, Value(),
                   "Invalid integer value: '1__0'"},
        CoerceCase{"_1", ParamType::kInteger, Value(),
                   "Invalid integer value: '_1'"},
        CoerceCase{"1_", ParamType::kInteger, Value(),
                   "Invalid integer value: '1_'"},
        CoerceCase{"+", ParamType::kInteger, Value(),
                   "Invalid integer value: '+'"},
        CoerceCase{"- 5", ParamType::kInteger, Value(),
                   "Invalid integer value: '- 5'"},
        CoerceCase{"  keep  ", ParamType::kText, "  keep  ", nullptr},
        CoerceCase{"", ParamType::kText, "", nullptr}));

// The expected text shows that a raw value containing a single quote is quoted with double quotes
// instead.
TEST(SettingsTest, BooleanMessageQuotesTheRawValue) {
  Result<Value> got = coerce("it's", ParamType::kBoolean);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message,
            std::string("Invalid boolean value: \"it's\"") + kBadBool);
}

TEST(SettingsTest, EnvironmentNames) {
  const std::pair<const char*, const char*> rows[] = {
      {"PidFile", "KORVANE_PID_FILE"},
      {"SslEnabled", "KORVANE_SSL_ENABLED"},
      {"LogsApiKey", "KORVANE_LOGS_API_KEY"},
      {"HealthApiKey", "KORVANE_HEALTH_API_KEY"},
      {"Container", "KORVANE_CONTAINER"},
      {"ABc", "KORVANE_A_BC"},
  };
  // "ABc" shows an underscore before each upper-case letter after the first, with no special case
  // for runs of capitals.
  for (const auto& [key, env] : rows) EXPECT_EQ(key_to_env(key), env);
}

TEST(SettingsTest, EveryIntegerSettingHasARangeAndNoOtherDoes) {
  for (const ParamDef& def : PARAM_DEFS) {
    SCOPED_TRACE(def.key);
    const IntegerRange* range = integer_range(def.key);
    EXPECT_EQ(range != nullptr, def.type == ParamType::kInteger);
    if (range == nullptr) continue;
    // The check that each default lies inside its range covers unset defaults too, because
    // range_error lets a none value pass.
    EXPECT_LE(range->min, range->max);
    // The default, when there is one, lies inside.
    EXPECT_EQ(range_error(def.key, def.default_as_value()), std::nullopt);
  }
  // A none value or a text value is never out of range, even for an integer setting.
  EXPECT_EQ(range_error("MaxTimeout", Value()), std::nullopt);
  EXPECT_EQ(range_error("MaxTimeout", Value("x")), std::nullopt);
}

TEST(SettingsTest, SecretKeysAndTheirEnvironmentPrefixes) {
  EXPECT_TRUE(is_secret_key("LogsApiKey"));
  EXPECT_TRUE(is_secret_key("HealthApiKey"));
  // Matching is exact: different case does not match, and SslKey, though named like a key, is not
  // secret.
  EXPECT_FALSE(is_secret_key("logsapikey"));
  EXPECT_FALSE(is_secret_key("SslKey"));
  for (std::string_view key : SECRET_KEYS) EXPECT_NE(find_param(key), nullptr);
  EXPECT_EQ(secret_env_prefixes()[0], "KORVANE_LOGS_API_KEY=");
  EXPECT_EQ(secret_env_prefixes()[1], "KORVANE_HEALTH_API_KEY=");
}

TEST(SettingsTest, ConfigErrorKeepsItsOwnCopyAndJoinsLines) {
  std::vector<std::string> texts = {"a", "b"};
  // ConfigError is given a copy of texts, so adding to texts afterwards leaves error.errors
  // unchanged. An empty list gives an empty what().
  ConfigError error(texts);
  texts.push_back("c");
  EXPECT_EQ(error.errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_STREQ(error.what(), "a\nb");
  EXPECT_STREQ(ConfigError({}).what(), "");
}

}  // namespace
}  // namespace korvane
