// Secrets left readable by every account: the real binary starts, and
// says on the terminal and in its log which files to make private; a
// reload says it again in the log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr long kDay = 86400;

std::string warning(const std::string& path, const std::string& what) {
  return "'" + path + "' holds " + what +
         " and is readable by every account; make it private: chmod 0640 '" +
         path + "'";
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(SecretFilesE2eTest, ReadableSecretsAreNamedAtStartUpAndReload) {
  ServiceDir s;
  s.write_standard_files();
  const std::string users = s.auth_dir() + "/users.yaml";
  ASSERT_EQ(::chmod(users.c_str(), 0644), 0);
  s.settings["LogsApiKey"] = "logs-secret";
  const std::string key = testutil::make_key_pem();
  const std::string cert_path = s.dir.write(
      "tls.crt", testutil::make_cert_pem(key, "localhost", -60, kDay));
  const std::string key_path = s.dir.write("tls.key", key);
  ASSERT_EQ(::chmod(key_path.c_str(), 0644), 0);
  const std::string conf = s.dir.file("korvane.conf");
  std::unique_ptr<Process> service =
      s.start({"--ssl-enabled", "true", "--ssl-cert", cert_path, "--ssl-key",
               key_path});
  ASSERT_TRUE(wait_until_serving(s, *service, cert_path)) << service->err();

  const std::string expected[] = {warning(users, "API keys"),
                                  warning(conf, "an internal-endpoint API key"),
                                  warning(key_path, "the TLS private key")};
  const std::string err = service->err();
  size_t last = 0;
  for (const std::string& text : expected) {
    const size_t at = err.find("WARNING: " + text + "\n");
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_GE(at, last) << "out of order: " << err;
    last = at;
    EXPECT_THAT(s.app_log(), HasSubstr("WARNING [-] " + text + "\n"));
  }
  // The certificate is public: not named.
  EXPECT_THAT(err, Not(HasSubstr("tls.crt' holds")));

  // A reload names the auth file again, in the log only.
  service->signal(SIGHUP);
  ASSERT_TRUE(testutil::eventually([&] {
    return count(s.app_log(), expected[0]) == 2;
  })) << s.app_log();
  // Made private, it is not named at the next reload.
  ASSERT_EQ(::chmod(users.c_str(), 0640), 0);
  service->signal(SIGHUP);
  ASSERT_TRUE(testutil::eventually([&] {
    return count(s.app_log(), "Alias configuration reloaded successfully") == 2;
  })) << s.app_log();
  EXPECT_EQ(count(s.app_log(), expected[0]), 2u);
  EXPECT_EQ(count(service->err(), expected[0]), 1u);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0) << service->err();
}

// What a process run gets of the service's environment, with and without
// variables of its own: everything but the two internal-endpoint keys
// (dropped, not masked) and value variables the service was given.
TEST(SecretFilesE2eTest, RunsGetNeitherInternalEndpointKey) {
  ServiceDir s;
  s.dir.write("auth/users.yaml", user_file("ann", "[plain, own]", "key-ann"));
  ASSERT_EQ(::chmod(s.dir.file("auth/users.yaml").c_str(), 0640), 0);
  s.dir.write("aliases/a.yaml", process_alias("plain", "env") +
                                    process_alias("own", "env")
                                        .insert(std::string("own:\n").size(),
                                                "  environment: {EXTRA: x}\n"));
  std::unique_ptr<Process> service =
      s.start({}, {{"KORVANE_LOGS_API_KEY", "logs-secret"},
                   {"KORVANE_HEALTH_API_KEY", "health-secret"},
                   {"KORVANE_V_9", "from-the-service"},
                   {"KORVANE_MAX_TIMEOUT", "600"}});
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  for (const char* alias : {"plain", "own"}) {
    SCOPED_TRACE(alias);
    HttpResult r = call_alias(s, alias);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, Not(HasSubstr("KORVANE_LOGS_API_KEY")));
    EXPECT_THAT(r.body, Not(HasSubstr("KORVANE_HEALTH_API_KEY")));
    EXPECT_THAT(r.body, Not(HasSubstr("from-the-service")));
    EXPECT_THAT(r.body, HasSubstr("\nKORVANE_MAX_TIMEOUT=600\n"));
  }
  EXPECT_THAT(call_alias(s, "own").body, HasSubstr("\nEXTRA=x\n"));
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0) << service->err();
}

}  // namespace
}  // namespace korvane::e2e
