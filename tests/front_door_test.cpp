// The front door against hostile clients, over raw sockets against the
// real binary: request framing that a proxy could read otherwise, trailer
// fields posing as credentials, credentials with trailing blanks, the
// internal keys in the service's own environment, refusals answered before
// the body is read and closing their connection, and one client holding
// more connections than the service serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"
#include "tests/soak/load_client.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "FrontKey-4d2a";
constexpr char kLogsSecret[] = "logs-secret-e81c07";
constexpr char kHealthSecret[] = "health-secret-3f9a52";

class FrontDoorE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    jwt_key_ = new EcKey(make_ec_key());
    marker_ = new std::string(s_->dir.file("SMUGGLED"));
    s_->dir.write(
        "aliases/a.yaml",
        process_alias("echo", "echo hello") +
            process_alias("smuggled", "touch " + *marker_) +
            process_alias("penv", "xargs -0 -n 1 < /proc/$PPID/environ"));
    s_->dir.write("auth/users.yaml",
                  user_file("ann", "[echo, smuggled, penv]", kKey));
    s_->dir.write("auth/keys.yaml", key_item(jwt_key_->public_pem));
    service_ = s_->start({}, {{"KORVANE_HEALTH_API_KEY", kHealthSecret},
                              {"KORVANE_LOGS_API_KEY", kLogsSecret}})
                   .release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete marker_;
    delete jwt_key_;
    delete s_;
  }

  static std::string audit_log() {
    return testutil::read_file(s_->dir.file("logs/audit.log")).value_or("");
  }
  static std::string token() {
    return es256_token(
        *jwt_key_, R"({"alg":"ES256","typ":"JWT"})",
        R"({"sub":"ann","exp":)" + std::to_string(now_seconds() + 600) + "}");
  }
  // POST /v1/<alias> with the field lines given, closing after the answer.
  static std::string post(const std::string& alias,
                          const std::string& field_lines,
                          const std::string& body = "{}") {
    return raw_http(s_->port, "POST /v1/" + alias +
                                  " HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Type: application/json\r\n"
                                  "Connection: close\r\n" +
                                  field_lines + "Content-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" +
                                  body);
  }

  // Raises this process's descriptor limit for a crowd of connections.
  static void allow_many_descriptors() {
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_GE(files.rlim_cur, 1300u) << "too few descriptors for the test";
  }
  // Times `count` valid requests, each on a new connection, expecting 200;
  // answers the seconds taken, sorted.
  static std::vector<double> time_valid_requests(int count) {
    std::vector<double> seconds;
    for (int i = 0; i < count; ++i) {
      const auto start = std::chrono::steady_clock::now();
      HttpResult r = http(
          "POST", s_->url("/v1/echo"),
          {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"},
          "{}");
      seconds.push_back(std::chrono::duration<double>(
                            std::chrono::steady_clock::now() - start)
                            .count());
      EXPECT_EQ(r.status, 200) << "try " << i << ": " << r.error;
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds;
  }

  static ServiceDir* s_;
  static Process* service_;
  static EcKey* jwt_key_;
  static std::string* marker_;
};

ServiceDir* FrontDoorE2eTest::s_ = nullptr;
Process* FrontDoorE2eTest::service_ = nullptr;
EcKey* FrontDoorE2eTest::jwt_key_ = nullptr;
std::string* FrontDoorE2eTest::marker_ = nullptr;

// A body whose length cannot be told holds a second request: the first is
// refused and the connection closed, the second never answered or run.
TEST_F(FrontDoorE2eTest, UnreadableLengthNeverSmugglesARequest) {
  const std::string smuggled =
      std::string("POST /v1/smuggled HTTP/1.1\r\nHost: x\r\nX-API-Key: ") +
      kKey +
      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string encodings[] = {
      "gzip",     "compress",          "identity",
      "xchunked", "chunked, identity", "chunked, gzip"};
  for (const std::string& te : encodings) {
    SCOPED_TRACE(te);
    const std::string wire = raw_http(
        s_->port, std::string("POST /v1/echo HTTP/1.1\r\nHost: x\r\n") +
                      "X-API-Key: " + kKey +
                      "\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: " +
                      te + "\r\n\r\n" + smuggled);
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(wire, HasSubstr("Connection: close"));
    EXPECT_EQ(answers(wire), 1) << wire;
  }
  EXPECT_FALSE(std::filesystem::exists(*marker_));
  EXPECT_THAT(audit_log(), Not(HasSubstr("alias=smuggled")));
  // The same body framed properly runs: the alias itself works.
  EXPECT_THAT(post("smuggled", std::string("X-API-Key: ") + kKey + "\r\n"),
              StartsWith("HTTP/1.1 200 "));
  EXPECT_TRUE(std::filesystem::exists(*marker_));
  std::filesystem::remove(*marker_);
}

// Credentials count only in the header: in a trailer they are ignored.
TEST_F(FrontDoorE2eTest, TrailerCredentialsAreIgnored) {
  const std::string trailers[] = {
      std::string("X-API-Key: ") + kKey,
      "Authorization: Bearer " + token(),
  };
  for (const std::string& trailer : trailers) {
    SCOPED_TRACE(trailer);
    const std::string wire = raw_http(
        s_->port,
        "POST /v1/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
        "\r\n2\r\n{}\r\n0\r\n" +
            trailer + "\r\n\r\n");
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 401 "));
  }
  // The same credentials in the header are served.
  EXPECT_THAT(post("echo", std::string("X-API-Key: ") + kKey + "\r\n"),
              StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(post("echo", "Authorization: Bearer " + token() + "\r\n"),
              StartsWith("HTTP/1.1 200 "));
}

// Trailing blanks are part of a credential; leading ones cannot be told
// from the separator and are dropped.
TEST_F(FrontDoorE2eTest, CredentialsKeepTheirTrailingBlanks) {
  const std::string key = kKey;
  struct Case {
    std::string lines;
    const char* status;
  };
  const Case cases[] = {
      {"X-API-Key: " + key + "\r\n", "200"},
      {"X-API-Key:    " + key + "\r\n", "200"},
      {"X-API-Key: " + key + " \r\n", "401"},
      {"X-API-Key: " + key + "\t\r\n", "401"},
      {"X-API-Key:  " + key + "  \r\n", "401"},
      // "Bearer " with nothing after it is the empty token: the API key is
      // then not read.
      {"Authorization: Bearer \r\nX-API-Key: " + key + "\r\n", "401"},
      {"Authorization: Bearer  \r\nX-API-Key: " + key + "\r\n", "401"},
      {"Authorization: Bearer " + token() + " \r\n", "401"},
      {"Authorization: Bearer\r\nX-API-Key: " + key + "\r\n", "200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    EXPECT_THAT(post("echo", c.lines),
                StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
  }
  for (const auto& [method, path, secret] :
       {std::tuple{"GET", "/internal/health/check", kHealthSecret},
        std::tuple{"POST", "/internal/logs/reopen", kLogsSecret}}) {
    SCOPED_TRACE(path);
    const std::string request = std::string(method) + " " + path +
                                " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                "Content-Length: 0\r\nX-API-Key: " +
                                secret;
    EXPECT_THAT(raw_http(s_->port, request + "\r\n\r\n"),
                StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(raw_http(s_->port, request + "  \r\n\r\n"),
                StartsWith("HTTP/1.1 401 "));
  }
}

// A child run as the service's own account reads the service's initial
// environment: the internal keys are no longer there.
TEST_F(FrontDoorE2eTest, InternalKeysLeaveTheServiceEnvironment) {
  HttpResult r = http(
      "POST", s_->url("/v1/penv"),
      {std::string("X-API-Key: ") + kKey, "Content-Type: application/json"},
      "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("KORVANE_HEALTH_API_KEY=*"));
  EXPECT_THAT(r.body, HasSubstr("KORVANE_LOGS_API_KEY=*"));
  EXPECT_THAT(r.body, Not(HasSubstr(kHealthSecret)));
  EXPECT_THAT(r.body, Not(HasSubstr(kLogsSecret)));
  const std::string own =
      testutil::read_file("/proc/" + std::to_string(service_->pid()) +
                          "/environ")
          .value_or("");
  EXPECT_THAT(own, HasSubstr("KORVANE_LOGS_API_KEY="));
  EXPECT_THAT(own, Not(HasSubstr(kHealthSecret)));
  EXPECT_THAT(own, Not(HasSubstr(kLogsSecret)));
  // The keys still guard their endpoints.
  EXPECT_EQ(http("POST", s_->url("/internal/logs/reopen"),
                 {std::string("X-API-Key: ") + kLogsSecret})
                .status,
            200);
}

// A request refused from its header is answered at once although its
// body has not come, with the refusal's audit record and log line, and
// the connection is closed; no 100 Continue invites the body.
TEST_F(FrontDoorE2eTest, RefusalsComeBeforeTheBody) {
  const std::string ten_mib = "Content-Length: 10485760\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    const char* status;
    std::string log_line;
    std::string audit;
  };
  const Case cases[] = {
      {"no credentials",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\n"
       "Content-Type: application/json\r\n" +
           ten_mib,
       "401", "Authentication failed for alias 'echo'",
       "user=- alias=- duration_ms="},
      {"no credentials, chunked, expecting 100-continue",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n",
       "401", "Authentication failed for alias 'echo'",
       "user=- alias=- duration_ms="},
      {"alias not allowed",
       std::string("POST /v1/nope HTTP/1.1\r\nHost: x\r\nX-API-Key: ") + kKey +
           "\r\nContent-Type: application/json\r\n" + ten_mib,
       "403", "User 'ann' not permitted to access alias 'nope'",
       "user=ann alias=nope duration_ms="},
      {"log reopening, wrong key",
       "POST /internal/logs/reopen HTTP/1.1\r\nHost: x\r\nX-API-Key: no\r\n" +
           ten_mib,
       "401", "Unauthorized /internal/logs/reopen from 127.0.0.1",
       "user=- alias=- duration_ms="},
      {"health, wrong key",
       "GET /internal/health/check HTTP/1.1\r\nHost: x\r\nX-API-Key: no\r\n" +
           ten_mib,
       "401", "Unauthorized /internal/health/check from 127.0.0.1",
       "user=- alias=- duration_ms="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t audited = audit_log().size();
    const std::string wire = raw_http(s_->port, c.head);
    EXPECT_THAT(wire, StartsWith(std::string("HTTP/1.1 ") + c.status + " "));
    EXPECT_THAT(wire, HasSubstr("Connection: close"));
    EXPECT_EQ(answers(wire), 1) << wire;
    EXPECT_TRUE(testutil::eventually(
        [&] { return s_->app_log().find(c.log_line) != std::string::npos; }));
    EXPECT_TRUE(testutil::eventually([&] {
      const std::string added = audit_log().substr(audited);
      return added.find(std::string(c.audit)) != std::string::npos &&
             added.find(std::string("status=") + c.status) != std::string::npos;
    })) << audit_log().substr(audited);
  }
  // With credentials for the alias the body is read and the alias runs.
  EXPECT_THAT(post("echo", std::string("X-API-Key: ") + kKey + "\r\n"),
              StartsWith("HTTP/1.1 200 "));
}

// Every refusal ends its connection: a request sent behind it on the same
// connection is never read, so each guess costs a client a connection.
TEST_F(FrontDoorE2eTest, RefusalsCloseTheirConnection) {
  const std::string next =
      std::string(
          "GET /internal/health/check HTTP/1.1\r\nHost: x\r\n"
          "X-API-Key: ") +
      kHealthSecret + "\r\n\r\n";
  const std::string key = std::string("X-API-Key: ") + kKey + "\r\n";
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "X-F" + std::to_string(i) + ": v\r\n";
  const std::tuple<const char*, std::string, const char*> cases[] = {
      {"folded field", "GET / HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n",
       "400"},
      {"bad parameters",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\n" + key +
           "Content-Type: application/json\r\n"
           "Content-Length: 8\r\n\r\n{\"x\":1}",
       "400"},
      {"wrong reopen key",
       "POST /internal/logs/reopen HTTP/1.1\r\nHost: x\r\nX-API-Key: no\r\n"
       "\r\n",
       "401"},
      {"alias without credentials, no body",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "401"},
      {"alias not allowed, no body",
       "POST /v1/nope HTTP/1.1\r\nHost: x\r\n" + key +
           "Content-Length: 0\r\n\r\n",
       "403"},
      {"no route", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", "404"},
      {"wrong method", "GET /v1/echo HTTP/1.1\r\nHost: x\r\n\r\n", "405"},
      {"body too large",
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\n" + key +
           "Content-Type: application/json\r\n"
           "Content-Length: 20000000\r\n\r\n",
       "413"},
      {"too many fields", "GET / HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n",
       "431"},
  };
  for (const auto& [name, request, status] : cases) {
    SCOPED_TRACE(name);
    const std::string wire = raw_http(s_->port, request + next);
    EXPECT_THAT(wire, StartsWith(std::string("HTTP/1.1 ") + status + " "));
    EXPECT_THAT(wire, HasSubstr("Connection: close"));
    EXPECT_EQ(answers(wire), 1) << wire;
  }
  // An answer that is no refusal keeps the connection.
  const std::string wire =
      raw_http(s_->port, next + next.substr(0, next.size() - 2) +
                             "Connection: close\r\n\r\n");
  EXPECT_EQ(answers(wire), 2) << wire;
}

// One client holds more connections than the service serves, each with a
// complete header and a body that never comes, with or without
// credentials; a valid request on a new connection is still answered.
TEST_F(FrontDoorE2eTest, StalledBodiesCannotCrowdOutAValidRequest) {
  allow_many_descriptors();
  const std::string stalled =
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: 1000\r\n";
  const std::pair<const char*, std::string> crowds[] = {
      {"without credentials", stalled + "\r\n"},
      {"with credentials", stalled + "X-API-Key: " + kKey + "\r\n\r\n"},
  };
  for (const auto& [name, head] : crowds) {
    SCOPED_TRACE(name);
    load::SlowClients slow(s_->port, 1100, head);
    ASSERT_TRUE(testutil::eventually([&] { return slow.closed() >= 50; }));
    const std::vector<double> seconds = time_valid_requests(20);
    std::cout << "valid requests beside 1100 stalled bodies " << name
              << ": median " << seconds[seconds.size() / 2] << " s, worst "
              << seconds.back() << " s, " << slow.closed()
              << " stalled connections closed\n";
  }
}

// One client holds more connections than the service serves; a valid
// request on a new connection is still answered, every time.
TEST_F(FrontDoorE2eTest, SlowClientsCannotCrowdOutAValidRequest) {
  allow_many_descriptors();
  rlimit service_files{};
  ASSERT_EQ(::prlimit(service_->pid(), RLIMIT_NOFILE, nullptr, &service_files),
            0);
  EXPECT_GE(service_files.rlim_cur, 2400u)
      << "the service cannot hold its connection cap";

  load::SlowClients slow(s_->port, 1100);
  // Past the service's cap of 1024 the oldest waiting ones are closed.
  ASSERT_TRUE(testutil::eventually([&] { return slow.closed() >= 50; }));
  const std::vector<double> seconds = time_valid_requests(20);
  std::cout << "valid requests beside 1100 slow connections: median "
            << seconds[seconds.size() / 2] << " s, worst " << seconds.back()
            << " s, " << slow.closed() << " slow connections closed\n";
}

}  // namespace
}  // namespace korvane::e2e
