// Container aliases of the real binary on an engine reached over TCP: the
// test engine's TLS listener with client certificates, a CA that did not
// issue the engine's certificate, and plain TCP (through a relay to the
// engine's socket, since the engine offers TCP only with TLS).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "docker/engine_relay_testutil.h"
#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Pulled from the loopback registry at start-up, so that the start-up
// pull also goes to the remote engine.
std::string prefetched_alias(const std::string& name) {
  return name +
         ":\n  type: container\n  mode: inline\n"
         "  image: 127.0.0.1:5000/korvane-test/busybox:latest\n"
         "  refreshImage: \"no\"\n  prefetchImage: \"on-start\"\n"
         "  command: echo remote\n" +
         kStdoutOutput;
}

Env remote_env(const std::string& host, const std::string& cert_path) {
  return {{"DOCKER_HOST", host},
          {"DOCKER_TLS_VERIFY", cert_path.empty() ? "" : "1"},
          {"DOCKER_CERT_PATH", cert_path}};
}

TEST(RemoteEngineE2eTest, ContainerAliasRunsOverTls) {
  docker::testing::TlsEngine engine;
  KORVANE_REQUIRE_TLS_ENGINE(engine);
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  s.dir.write("aliases/a.yaml", prefetched_alias("box"));
  // In container mode the start-up probe of the engine runs too.
  s.settings["Container"] = "1";
  auto service = s.start({}, remote_env(engine.host, engine.cert_path));
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  HttpResult answer = call_alias(s, "box");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "remote\n");
  EXPECT_THAT(s.app_log(), Not(HasSubstr("PRIVATE KEY")));
}

TEST(RemoteEngineE2eTest, CaThatDidNotIssueTheEngineCertificateIsRefused) {
  docker::testing::TlsEngine engine;
  KORVANE_REQUIRE_TLS_ENGINE(engine);
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  s.dir.write("aliases/a.yaml", prefetched_alias("box"));
  std::string other_ca_key = testutil::make_key_pem();
  s.dir.mkdir("certs");
  s.dir.write("certs/ca.pem",
              testutil::make_cert_pem(other_ca_key, "other-ca", -60, 3600));
  for (const char* name : {"cert.pem", "key.pem"}) {
    std::filesystem::copy_file(engine.cert_path + "/" + name,
                               s.dir.file(std::string("certs/") + name));
  }
  Finished f =
      run_to_end(s.start({}, remote_env(engine.host, s.dir.file("certs"))));
  EXPECT_EQ(f.status, 1);
  EXPECT_THAT(f.err, HasSubstr("TLS with the Docker Engine at " + engine.host +
                               " failed: SSL certificate problem"));
}

TEST(RemoteEngineE2eTest, ContainerAliasRunsOverPlainTcp) {
  std::shared_ptr<docker::Client> local;
  KORVANE_REQUIRE_ENGINE(local);
  docker::testing::EngineRelay relay;
  ASSERT_NE(relay.port(), 0);
  ServiceDir s;
  s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
  s.dir.write("aliases/a.yaml", prefetched_alias("box"));
  // The engine is reached directly, whatever proxy the environment names.
  Env env = remote_env(relay.host(), "");
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "https_proxy", "HTTPS_PROXY"}) {
    env.emplace_back(name, "http://127.0.0.1:1");
  }
  auto service = s.start({}, env);
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  size_t after_start = relay.connections();
  EXPECT_GT(after_start, 0u);  // the start-up pull
  HttpResult answer = call_alias(s, "box");
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "remote\n");
  EXPECT_GT(relay.connections(), after_start);
}

}  // namespace
}  // namespace korvane::e2e
