// Container aliases of the real binary on an engine reached over TCP: the
// test engine's TLS listener with client certificates, a CA that did not
// issue the engine's certificate, and plain TCP (through a relay to the
// engine's socket, since the engine offers TCP only with TLS).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "docker/engine_relay_testutil.h"
#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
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

constexpr char kExternalDirNotice[] =
    "WARNING: Korvane is running in a container but ExternalDir is not set; "
    "this is fine as long as no alias mounts a SharedDir-relative volume in "
    "a sibling container\n";
constexpr char kNotReachable[] =
    "ERROR: Korvane is running in a container and at least one alias has "
    "type 'container', but the Docker socket is not reachable. Mount the "
    "Docker socket (e.g. -v /var/run/docker.sock:/var/run/docker.sock).\n";

// In a container the start-up probe keeps its sentence and names the
// cause on the next line: the endpoint and what failed there.
TEST(RemoteEngineE2eTest, ProbeNamesTheCause) {
  docker::testing::TlsEngine engine;
  KORVANE_REQUIRE_TLS_ENGINE(engine);
  struct Case {
    const char* label;
    // The cert folder under the test's folder ("" for no TLS), made by
    // `prepare`.
    std::string folder;
    std::function<void(ServiceDir&)> prepare;
    std::function<std::string(const ServiceDir&)> cause;
  };
  auto wrong_ca = [&](ServiceDir& s) {
    s.dir.mkdir("certs");
    s.dir.write("certs/ca.pem",
                testutil::make_cert_pem(testutil::make_key_pem(), "other-ca",
                                        -60, 3600));
    for (const char* name : {"cert.pem", "key.pem"}) {
      std::filesystem::copy_file(engine.cert_path + "/" + name,
                                 s.dir.file(std::string("certs/") + name));
    }
  };
  const Case cases[] = {
      {"empty cert folder", "certs",
       [](ServiceDir& s) { s.dir.mkdir("certs"); },
       [&](const ServiceDir& s) {
         return "Cannot use the Docker Engine at " + engine.host + ": open " +
                s.dir.file("certs") + "/ca.pem: no such file or directory";
       }},
      {"missing cert folder", "none", [](ServiceDir&) {},
       [&](const ServiceDir& s) {
         return "Cannot use the Docker Engine at " + engine.host + ": open " +
                s.dir.file("none") + "/ca.pem: no such file or directory";
       }},
      {"wrong CA", "certs", wrong_ca,
       [&](const ServiceDir&) {
         return "TLS with the Docker Engine at " + engine.host +
                " failed: SSL certificate problem";
       }},
      {"no TLS settings", "", [](ServiceDir&) {},
       [&](const ServiceDir&) {
         return "The Docker Engine at " + engine.host +
                " answered HTTP 400: Client sent an HTTP request to an HTTPS "
                "server.";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ServiceDir s;
    s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
    s.dir.write("aliases/a.yaml", prefetched_alias("box"));
    s.settings["Container"] = "1";
    c.prepare(s);
    std::string folder = c.folder.empty() ? "" : s.dir.file(c.folder);
    Finished f = run_to_end(s.start({}, remote_env(engine.host, folder)));
    EXPECT_EQ(f.status, 1);
    // After start-up's notice that ExternalDir is not set.
    EXPECT_THAT(f.err,
                StartsWith(std::string(kExternalDirNotice) + kNotReachable));
    EXPECT_THAT(f.err, HasSubstr("\nERROR: " + c.cause(s)));
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 3) << f.err;
    EXPECT_THAT(s.app_log(), HasSubstr(c.cause(s)));
  }
}

// A TCP listener of the test standing in for an engine; notes contact.
class TcpListener {
 public:
  TcpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
        ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~TcpListener() { ::close(fd_); }
  int port() const { return port_; }
  bool contacted() {
    int client = ::accept(fd_, nullptr, nullptr);
    if (client < 0) return false;
    ::close(client);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Without ca.pem nothing is sent anywhere: neither the container-mode
// probe nor the host's start-up pull connects, and both name the file.
TEST(RemoteEngineE2eTest, MissingCaPemMeansNoConnection) {
  TcpListener listener;
  ASSERT_NE(listener.port(), 0);
  std::string host = "tcp://127.0.0.1:" + std::to_string(listener.port());
  for (const char* container : {"1", "0"}) {
    SCOPED_TRACE(std::string("Container ") + container);
    ServiceDir s;
    s.dir.write("auth/a.yaml", user_file("ann", "[box]", "key-ann"));
    s.dir.write("aliases/a.yaml", prefetched_alias("box"));
    s.settings["Container"] = container;
    s.dir.mkdir("certs");
    s.dir.write("certs/cert.pem", "unused");
    s.dir.write("certs/key.pem", "unused");
    Finished f = run_to_end(s.start({}, remote_env(host, s.dir.file("certs"))));
    EXPECT_EQ(f.status, 1);
    EXPECT_THAT(f.err, HasSubstr("Cannot use the Docker Engine at " + host +
                                 ": open " + s.dir.file("certs") +
                                 "/ca.pem: no such file or directory\n"));
    EXPECT_FALSE(listener.contacted());
  }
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
