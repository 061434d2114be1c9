/*
 * Tests readable_secret_warnings against real files in a temporary folder. Files builds a settings
 * file, an auth folder with one user file and one empty list, and TLS files. It then loads Config
 * and Auth as start-up does and collects the warnings, while chmod calls decide which files may be
 * named.
 */
#include "korvane/secret_warnings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "korvane/testutil.h"

namespace korvane {
namespace {

using testutil::TempDir;

std::string warning_for(const std::string& path, const std::string& what,
                        const std::string& mode) {
  // The exact warning text. It suggests the mode without the other-accounts read bit: for example
  // 0644 becomes 0640 and 0704 becomes 0700.
  return "'" + path + "' holds " + what +
         " and is readable by every account; make it private: chmod " + mode +
         " '" + path + "'";
}

struct Files {
  TempDir dir;
  std::string conf, users, key, cert;
  explicit Files(const std::string& conf_text) {
    conf = dir.write("korvane.conf", conf_text);
    users = dir.write("auth/users.yaml",
                      "- username: u\n  aliases: [a]\n  api_keys: [k]\n");
    dir.write("auth/empty.yaml", "[]\n");
    // The TLS files hold no real key; only their path and mode matter here.
    key = dir.write("tls/key.pem", "not read here");
    cert = dir.write("tls/cert.pem", "not read here");
  }
  std::vector<std::string> warnings(const std::vector<std::string>& extra) {
    Config config;
    CliOverrides overrides = {{"AuthDir", dir.file("auth")}};
    // extra is read as key, value pairs, and an odd trailing element is ignored; for example
    // {"SslEnabled", "true"} adds one override.
    for (size_t i = 0; i + 1 < extra.size(); i += 2) {
      overrides.push_back({extra[i], extra[i + 1]});
    }
    config.load(conf, overrides);
    Auth auth(config);
    // Auth must load without errors for the warnings to reflect the user file.
    EXPECT_EQ(auth.load_auth_config(), std::vector<std::string>{});
    return readable_secret_warnings(conf, config, auth);
  }
};

TEST(ReadableSecretWarningsTest, NamesEachSecretFileOthersMayRead) {
  Files f("LogsApiKey = abc\nListenPort 8080\n");
  for (const std::string& path : {f.conf, f.users, f.key}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  // empty.yaml is readable by everyone too, but holds no API keys, so it is never named.
  ASSERT_EQ(::chmod(f.dir.file("auth/empty.yaml").c_str(), 0644), 0);
  EXPECT_EQ(
      f.warnings({"SslEnabled", "true", "SslKey", f.key, "SslCert", f.cert}),
      (std::vector<std::string>{
          warning_for(f.users, "API keys", "0640"),
          warning_for(f.conf, "an internal-endpoint API key", "0640"),
          warning_for(f.key, "the TLS private key", "0640")}));
  // Private files, and files without secrets, are not named.
  for (const std::string& path : {f.conf, f.users, f.key}) {
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  }
  EXPECT_EQ(
      f.warnings({"SslEnabled", "true", "SslKey", f.key, "SslCert", f.cert}),
      std::vector<std::string>{});
}

TEST(ReadableSecretWarningsTest, OnlyFilesThatHoldSecretsInForce) {
  // The keys come from the environment or the command line, TLS is off.
  Files f("# HealthApiKey h\nListenPort 8080\n");
  for (const std::string& path : {f.conf, f.key}) {
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  }
  ASSERT_EQ(::chmod(f.users.c_str(), 0600), 0);
  // Here the settings file only comments the key out, SslEnabled is unset and users.yaml is 0600,
  // so nothing is named.
  EXPECT_EQ(f.warnings({"HealthApiKey", "h", "SslKey", f.key}),
            std::vector<std::string>{});
  ASSERT_EQ(::chmod(f.users.c_str(), 0704), 0);
  EXPECT_EQ(f.warnings({}),
            std::vector<std::string>{warning_for(f.users, "API keys", "0700")});
}

}  // namespace
}  // namespace korvane
