// The operator routes against a real server: key checks, answers, and
// which calls leave an audit record.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api/api_testutil.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"

namespace korvane::testing {
namespace {

using ::testing::Contains;

// Each test starts with the fixture's server already running, because serve() is called right
// after the base setup.
class InternalEndpointsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve();
  }
  RawResponse reopen(const std::string& key = "") {
    Fields fields;
    // An empty key sends no X-API-Key field at all, so "" tests a missing header rather than an
    // empty value.
    if (!key.empty()) fields.emplace_back("X-API-Key", key);
    return request("POST", "/internal/logs/reopen", fields);
  }
  RawResponse health(const std::string& key = "") {
    Fields fields;
    // The lowercase field name shows the route's "X-API-Key" lookup ignores case: "h-key" sent
    // this way gets 200 below.
    if (!key.empty()) fields.emplace_back("x-api-key", key);
    return request("GET", "/internal/health/check", fields);
  }
};

TEST_F(InternalEndpointsTest, ReopenIsSwitchedOffWithoutItsKey) {
  // Without LogsApiKey, even a supplied key gets 404. The route checks for an empty setting before
  // it compares any key.
  for (const char* key : {"", "anything"}) {
    // Clearing the capture each round makes the warning and audit counts cover only the current
    // call.
    capture_->clear();
    RawResponse r = reopen(key);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(log_lines(logger::Level::kWarning),
                Contains("/internal/logs/reopen is not enabled: LogsApiKey "
                         "is not configured"));
    ASSERT_EQ(audits().size(), 1u);
    EXPECT_EQ(audits()[0].at("status"), "404");
    EXPECT_EQ(audits()[0].at("app_code"), "endpoint_not_enabled");
  }
}

TEST_F(InternalEndpointsTest, ReopenChecksItsKeyExactly) {
  load_settings({"LogsApiKey s3cret-logs"});
  // The wrong keys are a missing header, a change of case, one extra leading byte and one byte
  // short. All fail because the route compares the digests of the whole texts.
  for (const char* wrong : {"", "S3CRET-LOGS", "xs3cret-logs", "s3cret-log"}) {
    SCOPED_TRACE(wrong);
    capture_->clear();
    RawResponse r = reopen(wrong);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    EXPECT_THAT(log_lines(logger::Level::kWarning),
                Contains("Unauthorized /internal/logs/reopen from 127.0.0.1"));
    ASSERT_EQ(audits().size(), 1u);
    EXPECT_EQ(audits()[0].at("app_code"), "auth_failed");
  }
  capture_->clear();
  RawResponse r = reopen("s3cret-logs");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  // A successful call leaves no audit record.
  EXPECT_TRUE(audits().empty());
}

TEST_F(InternalEndpointsTest, HealthIsOpenWhileItsKeyIsUnset) {
  // Recording startup gives last_successful_reload a value, so last_reload is a UTC time text
  // rather than null.
  config().record_startup_success();
  // With HealthApiKey unset, the key comparison is skipped, so a wrong key still gets 200.
  for (const char* key : {"", "wrong"}) {
    RawResponse r = health(key);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_TRUE(std::regex_match(
        r.body, std::regex(R"(\{"last_reload":"\d{4}-\d\d-\d\dT\d\d:\d\d:)"
                           R"(\d\dZ","configuration":"Current"\}\n)")))
        << r.body;
  }
  EXPECT_TRUE(audits().empty());
}

// An escaped letter reaches the route as the letter itself, and the call
// is still known as internal; an escaped "/" never reaches it.
TEST_F(InternalEndpointsTest, RouteAndAuditGoByDecodedSegments) {
  config().record_startup_success();
  // "%69" decodes to "i", so the path matches the health route and is not audited.
  EXPECT_EQ(request("GET", "/%69nternal/health/check").status, 200);
  EXPECT_TRUE(audits().empty());
  // An escaped "/" does not split the path, so no route matches. Each of these two 404s adds one
  // audit record.
  EXPECT_EQ(request("GET", "/%69nternal%2Fhealth%2Fcheck").status, 404);
  EXPECT_EQ(request("POST", "/internal/logs%2Freopen").status, 404);
  EXPECT_EQ(audits().size(), 2u);
}

TEST_F(InternalEndpointsTest, HealthWithAKeyReportsDegradedState) {
  load_settings({"HealthApiKey h-key"});
  RawResponse r = health("h-kez");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  EXPECT_THAT(log_lines(logger::Level::kWarning),
              Contains("Unauthorized /internal/health/check from 127.0.0.1"));
  ASSERT_EQ(audits().size(), 1u);
  EXPECT_EQ(audits()[0].at("app_code"), "auth_failed");

  config().record_startup_success();
  const std::string time =
      utc_text(*config().get_health_status().last_successful_reload);
  // A failed alias reload makes the state "Degraded", but the reported time stays the one recorded
  // at startup.
  config().record_alias_reload(false);
  r = health("h-key");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"last_reload\":\"" + time +
                        "\",\"configuration\":\"Degraded\"}\n");
  config().record_alias_reload(true);
  // The only audit record is still the one from the earlier 401.
  EXPECT_EQ(audits().size(), 1u);
}

TEST_F(InternalEndpointsTest, OtherMethodsGet405AndAreAudited) {
  RawResponse r = request("GET", "/internal/logs/reopen");
  EXPECT_EQ(r.status, 405);
  r = request("POST", "/internal/health/check");
  EXPECT_EQ(r.status, 405);
  ASSERT_EQ(audits().size(), 2u);
  for (const Audit& a : audits()) {
    EXPECT_EQ(a.at("status"), "405");
    EXPECT_EQ(a.at("app_code"), "service_unavailable");
  }
}

// A configuration of its own that has recorded no load yet.
TEST_F(InternalEndpointsTest, HealthBeforeAnyLoadHasNoTime) {
  // A new Config has recorded no reload, so last_reload is null, while its state reads as
  // "Current".
  Config fresh;
  API own(fresh, auth(), executor());
  http::testing::ServerRunner runner(own.app());
  // Without a CA file the client speaks plain TCP.
  http::testing::RawClient client(runner.server().port());
  auto r = client.exchange(
      http::testing::request_text("GET", "/internal/health/check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"last_reload\":null,\"configuration\":\"Current\"}\n");
}

}  // namespace
}  // namespace korvane::testing
