/*
 * Tests of Config::load through real files in a temporary folder, with the KORVANE_ variables
 * cleared and restored by EnvGuard. They cover layer precedence, the derived port and TLS checks,
 * range errors named by their origin, log path resolution, image policies, the order of errors,
 * and that a failed load leaves the previous settings installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/config_testutil.h"

namespace korvane {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using Errors = std::vector<std::string>;

class LoadTest : public ::testing::Test {
 protected:
  // Loads and answers the errors of the ConfigError (empty on success).
  Errors load(const std::string& file_text, const CliOverrides& cli = {}) {
    // Writes to the same file each time, so each load replaces the previous text.
    std::string path = dir_.write("korvane.conf", file_text);
    return load_path(path, cli);
  }
  Errors load_path(const std::string& path, const CliOverrides& cli = {}) {
    // Only ConfigError turns into returned errors; any other exception fails the test.
    try {
      config_.load(path, cli);
    } catch (const ConfigError& e) {
      return e.errors;
    }
    return {};
  }
  std::string conf() const { return dir_.file("korvane.conf"); }

  // Declared first, so the variables are cleared before the config is used and restored only after
  // the other members are gone.
  EnvGuard env_;
  TempDir dir_;
  Config config_;
};

TEST_F(LoadTest, NothingGivenInstallsTheDefaultsWithDerivedPort) {
  // A missing file is skipped rather than reported, and with TLS off the port derives to 80.
  ASSERT_EQ(load_path(dir_.file("absent.conf")), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(80));
  EXPECT_EQ(config_.get("RefreshImage"), Value("no"));
  EXPECT_EQ(config_.get("PrefetchImage"), Value("no"));
  EXPECT_EQ(config_.get("AuditLog"), Value("/var/log/korvane/audit.log"));
  EXPECT_EQ(config_.get("AppLog"), Value("/var/log/korvane/app.log"));
  EXPECT_TRUE(config_.get("Container").is_none());
  EXPECT_TRUE(config_.get("MaxTimeout").is_none());
}

TEST_F(LoadTest, FileThenEnvironmentThenCommandLine) {
  const std::string file = "ListenPort 81\n";
  env_.set("KORVANE_LISTEN_PORT", "82");
  // The command line beats the environment, which beats the file: 83, then 82 without the option,
  // then 81 without the variable.
  ASSERT_EQ(load(file, {{"ListenPort", "83"}}), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(83));
  ASSERT_EQ(load(file), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(82));
  env_.set("KORVANE_LISTEN_PORT", std::nullopt);
  ASSERT_EQ(load(file), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(81));
}

TEST_F(LoadTest, SslFromAnyLayerDerivesPort443AndAnExplicitZeroStays) {
  ASSERT_EQ(load("SslEnabled true\nSslCert c\nSslKey k\n"), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(443));
  env_.set("KORVANE_SSL_ENABLED", "1");
  ASSERT_EQ(load("SslCert c\nSslKey k\n"), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(443));
  env_.set("KORVANE_SSL_ENABLED", std::nullopt);
  ASSERT_EQ(load("SslCert c\nSslKey k\n", {{"SslEnabled", "TRUE"}}), Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(443));
  // An explicit port, even 0, is never replaced by the derived 443.
  ASSERT_EQ(load("SslEnabled 1\nSslCert c\nSslKey k\nListenPort 0\n"),
            Errors{});
  EXPECT_EQ(config_.get("ListenPort"), Value(0));
}

TEST_F(LoadTest, SslNeedsCertificateAndKey) {
  EXPECT_EQ(load("SslEnabled true\n"),
            (Errors{"SslCert is required when SslEnabled is true",
                    "SslKey is required when SslEnabled is true"}));
  EXPECT_EQ(load("SslEnabled true\nSslKey k\n"),
            Errors{"SslCert is required when SslEnabled is true"});
  // Blank-only text is not unset, since only none or empty text is, so these pass.
  EXPECT_EQ(load("SslEnabled true\nSslCert=  \n",
                 {{"SslCert", "  "}, {"SslKey", " "}}),
            Errors{});
  // A failed conversion leaves the default false: no TLS checks.
  EXPECT_EQ(load("SslEnabled maybe\n"),
            Errors{conf() + ":1: Invalid boolean value: 'maybe' (expected "
                            "true/false/1/0)"});
}

TEST_F(LoadTest, EnvironmentAndCommandLineErrors) {
  // The empty variable is set and fails integer conversion; errors come environment first, then
  // the options in the order given.
  env_.set("KORVANE_LISTEN_PORT", "");
  EXPECT_EQ(load("ListenPort 81\n", {{"MaxTimeout", "abc"}, {"Foo", "1"}}),
            (Errors{"Environment variable KORVANE_LISTEN_PORT: Invalid "
                    "integer value: ''",
                    "Option --max-timeout (MaxTimeout): Invalid integer "
                    "value: 'abc'",
                    "Unknown configuration parameter: 'Foo'"}));
}

// Each integer setting at and beyond its ends, from each layer; the error
// names the setting and where its value came from.
TEST_F(LoadTest, IntegerSettingsOutOfRangeNameTheirOrigin) {
  // Each case has two values at the ends that load and one beyond them that is refused.
  struct Case {
    std::string key;
    std::string inside;  // each end: accepted
    std::string inside2;
    std::string outside;   // refused
    std::string expected;  // the error without its origin
  };
  const std::vector<Case> cases = {
      {"ListenPort", "0", "65535", "65536",
       "ListenPort 65536 is out of range (0 to 65535)"},
      {"ListenPort", "0", "65535", "-1",
       "ListenPort -1 is out of range (0 to 65535)"},
      {"AuthReload", "0", "31536000", "-1",
       "AuthReload -1 is out of range (0 to 31536000 seconds; 0 reloads "
       "only on SIGHUP)"},
      {"AliasReload", "0", "31536000", "31536001",
       "AliasReload 31536001 is out of range (0 to 31536000 seconds; 0 "
       "reloads only on SIGHUP)"},
      {"MaxTimeout", "1", "31536000", "0",
       "MaxTimeout 0 is out of range (1 to 31536000 seconds; leave it unset "
       "for no service-wide limit)"},
      {"MaxTimeout", "1", "31536000", "-5",
       "MaxTimeout -5 is out of range (1 to 31536000 seconds; leave it unset "
       "for no service-wide limit)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.outside);
    const std::string env = key_to_env(c.key);
    for (const std::string& ok : {c.inside, c.inside2}) {
      // The value is stored as an integer, equal to the text read by stoll.
      EXPECT_EQ(load("\n" + c.key + " " + ok + "\n"), Errors{});
      EXPECT_EQ(config_.get(c.key), Value(int64_t{std::stoll(ok)}));
    }
    EXPECT_EQ(load("# settings\n" + c.key + " " + c.outside + "\n"),
              Errors{conf() + ":2: " + c.expected});
    env_.set(env, c.outside);
    // With an empty file the variable is the only layer holding the key, so it is the one named.
    EXPECT_EQ(load(""),
              Errors{"Environment variable " + env + ": " + c.expected});
    // The layer that wins is the one named; a good value above a bad one
    // leaves no error.
    EXPECT_EQ(load("", {{c.key, c.outside}}),
              Errors{"Option " + key_to_option(c.key) + ": " + c.expected});
    // A good option above a bad file value: only the winning value is checked.
    EXPECT_EQ(load(c.key + " " + c.outside + "\n", {{c.key, c.inside}}),
              Errors{});
    env_.set(env, std::nullopt);
  }
  // A refused load installs nothing.
  EXPECT_EQ(config_.get("MaxTimeout"), Value(1));
}

TEST_F(LoadTest, EmptyVariableCountsAsSet) {
  env_.set("KORVANE_EXTERNAL_DIR", "");
  env_.set("KORVANE_CONTAINER", "");
  // The empty variable overrides the file's ExternalDir and is stored as empty text.
  ASSERT_EQ(load("ExternalDir /srv/shared\n"), Errors{});
  EXPECT_EQ(config_.get("ExternalDir"), Value(""));
  EXPECT_EQ(config_.get("Container"), Value(""));
}

TEST_F(LoadTest, LogPathsResolveAgainstLogDir) {
  struct Row {
    std::string file;
    const char* key;
    const char* expected;
  };
  // The rows show a trailing slash in LogDir not doubled, an empty LogDir falling back to the
  // default folder while itself staying empty, absolute paths kept, spacing after the path kept,
  // and a relative LogDir giving a relative path.
  const Row rows[] = {
      {"LogDir=\nAuditLog audit.log\n", "AuditLog",
       "/var/log/korvane/audit.log"},
      {"LogDir=\nAuditLog audit.log\n", "LogDir", ""},
      {"LogDir /srv/logs/\nAppLog app.log debug json\n", "AppLog",
       "/srv/logs/app.log debug json"},
      {"LogDir /srv/logs\nAppLog app.log debug json\n", "AppLog",
       "/srv/logs/app.log debug json"},
      {"LogDir /srv/logs\nAppLog \t app.log \t debug  json\n", "AppLog",
       "/srv/logs/app.log debug  json"},
      {"LogDir /srv/logs\n", "AppLog", "/var/log/korvane/app.log"},
      {"LogDir /srv/logs\n", "AuditLog", "/var/log/korvane/audit.log"},
      {"AppLog /dev/stdout json\n", "AppLog", "/dev/stdout json"},
      {"AppLog /dev/stderr\n", "AppLog", "/dev/stderr"},
      {"AppLog=\n", "AppLog", ""},
      {"LogDir logs\nAuditLog a.log\n", "AuditLog", "logs/a.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    ASSERT_EQ(load(row.file), Errors{});
    EXPECT_EQ(config_.get(row.key), Value(row.expected));
  }
}

TEST_F(LoadTest, AppLogErrors) {
  EXPECT_EQ(load("", {{"AppLog", "   "}}), Errors{"AppLog: value is empty"});
  // The blank in LogDir splits the resolved AppLog, so its second word becomes an unrecognized
  // token.
  EXPECT_EQ(load("LogDir /srv/my logs\nAppLog app.log\n"),
            Errors{"AppLog: unrecognized token 'logs/app.log' (expected "
                   "level or format)"});
  // Two levels in one AppLog value are refused.
  EXPECT_EQ(load("AppLog app.log debug info\n"),
            Errors{"AppLog: duplicate level specification"});
}

TEST_F(LoadTest, ImagePolicies) {
  // Values are matched and stored lower-cased.
  ASSERT_EQ(load("RefreshImage Always\nPrefetchImage ON-START\n"), Errors{});
  EXPECT_EQ(config_.get("RefreshImage"), Value("always"));
  EXPECT_EQ(config_.get("PrefetchImage"), Value("on-start"));
  ASSERT_EQ(load("RefreshImage=\n"), Errors{});
  EXPECT_EQ(config_.get("RefreshImage"), Value("no"));
  // The trailing blank is not trimmed, so the value is refused.
  env_.set("KORVANE_PREFETCH_IMAGE", "on-start ");
  EXPECT_EQ(load("RefreshImage sometimes\n"),
            (Errors{"RefreshImage: invalid value 'sometimes' (expected one "
                    "of ['always', 'no', 'on-start'])",
                    "PrefetchImage: invalid value 'on-start ' (expected one "
                    "of ['no', 'on-config-change', 'on-start'])"}));
}

TEST_F(LoadTest, AllErrorsInLayerOrderAndNothingInstalled) {
  // A good load first, so the checks at the end show that it stays installed.
  ASSERT_EQ(load("ListenPort 1234\n"), Errors{});
  env_.set("KORVANE_AUTH_RELOAD", "soon");
  Errors got = load(
      "AliasReload x\nSslEnabled 1\nAppLog a.log xml\nRefreshImage r\n"
      "PrefetchImage p\nListenPort 99\n",
      {{"MaxTimeout", "y"}});
  // The file, environment and option errors come first, then TLS, AppLog and the two policies in
  // check order; ListenPort 99 is in range and adds none.
  EXPECT_EQ(got, (Errors{conf() + ":1: Invalid integer value: 'x'",
                         "Environment variable KORVANE_AUTH_RELOAD: Invalid "
                         "integer value: 'soon'",
                         "Option --max-timeout (MaxTimeout): Invalid "
                         "integer value: 'y'",
                         "SslCert is required when SslEnabled is true",
                         "SslKey is required when SslEnabled is true",
                         "AppLog: unrecognized token 'xml' (expected level or "
                         "format)",
                         "RefreshImage: invalid value 'r' (expected one of "
                         "['always', 'no', 'on-start'])",
                         "PrefetchImage: invalid value 'p' (expected one of "
                         "['no', 'on-config-change', 'on-start'])"}));
  EXPECT_EQ(config_.get("ListenPort"), Value(1234));
  // The refused load set SslEnabled 1, yet the installed value is still the default.
  EXPECT_EQ(config_.get("SslEnabled"), Value(false));
}

TEST_F(LoadTest, EachLoadStartsFromTheDefaults) {
  // The variable lasts only while set: the next load starts from the defaults, not from the
  // previous settings.
  env_.set("KORVANE_MAX_TIMEOUT", "60");
  ASSERT_EQ(load("LogLevel debug\n"), Errors{});
  EXPECT_EQ(config_.get("MaxTimeout"), Value(60));
  env_.set("KORVANE_MAX_TIMEOUT", std::nullopt);
  ASSERT_EQ(load(""), Errors{});
  EXPECT_TRUE(config_.get("MaxTimeout").is_none());
  // LogLevel also returns to its default, warn.
  EXPECT_EQ(config_.get("LogLevel"), Value("warn"));
}

TEST_F(LoadTest, UnreadableSettingsFileIsAConfigError) {
  std::string folder = dir_.file("as-dir.conf");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // A folder exists at that path, so it is parsed, and its read failure becomes a ConfigError.
  EXPECT_EQ(load_path(folder),
            Errors{folder + ": cannot read: Is a directory"});
  // No load succeeded, so ListenPort is still none in the initial settings.
  EXPECT_EQ(config_.get("ListenPort"), Value());
}

TEST_F(LoadTest, LegacyDottedNames) {
  // Before any load, a dotted name whose setting has no value answers the given default, while a
  // setting with a default value answers that value.
  EXPECT_EQ(config_.get_setting("server.port", "dflt"), Value("dflt"));
  EXPECT_EQ(config_.get_setting("server.ssl_enabled", "dflt"), Value(false));
  EXPECT_EQ(config_.get_setting("server.nothing", 5), Value(5));
  EXPECT_TRUE(config_.get_setting("server.nothing").is_none());
  // ListenAddress= stores empty text, which get_setting returns as it is rather than the default.
  ASSERT_EQ(load("ListenAddress=\n"), Errors{});
  EXPECT_EQ(config_.get_setting("server.port", "dflt"), Value(80));
  EXPECT_EQ(config_.get_setting("server.host", "dflt"), Value(""));
  EXPECT_EQ(config_.get_setting("execution.temp_file_directory"),
            Value("/tmp/korvane/"));
}

TEST_F(LoadTest, SnapshotHeldByAReaderSurvivesALoad) {
  // The snapshot is held through shared ownership, so it keeps the old values after a load
  // installs new ones.
  std::shared_ptr<const Settings> before = config_.settings();
  ASSERT_EQ(load("LogLevel debug\n"), Errors{});
  EXPECT_EQ(before->get("LogLevel"), Value("warn"));
  EXPECT_EQ(config_.settings()->get("LogLevel"), Value("debug"));
}

}  // namespace
}  // namespace korvane
