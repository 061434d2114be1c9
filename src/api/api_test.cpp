// The API object: hooks and audit for every request, correlation ids,
// start with its listening line (plain and TLS), graceful shutdown, and
// runs served side by side.

#include "api/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "api/api_testutil.h"
#include "auth/auth.h"
#include "config/config.h"
#include "executor/executor.h"
#include "testing/eventually.h"

namespace korvane::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// An inline process alias that sleeps two seconds and answers its stdout as text/plain.
constexpr char kNap[] = R"(
type: process
mode: inline
command: "sleep 2; echo done"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";

// A lowercase version-4 UUID: version digit 4 and variant digit 8, 9, a or b.
const std::regex kUuid4(
    "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// Each test here finds the API already serving, started by serve() in SetUp.
class ApiHooksTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    serve();
  }
};

TEST_F(ApiHooksTest, UnroutedRequestsAreAnsweredAndAudited) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Routes match method and segments exactly. GET on the alias route gives 405 because that route
  // exists only for POST. An empty or extra segment gives 404, and an encoded slash is not taken
  // as a separator, so "/v1%2Fecho" matches nothing.
  const Case cases[] = {{"POST", "/nowhere", 404},
                        {"GET", "/", 404},
                        {"GET", "/v1/echo", 405},
                        {"POST", "/v1/", 404},
                        {"POST", "/v1/a/b", 404},
                        {"POST", "/v1%2Fecho", 404},
                        {"GET", "/internal%2Fhealth%2Fcheck", 404}};
  for (const Case& c : cases) {
    EXPECT_EQ(request(c.method, c.target).status, c.status) << c.target;
  }
  const std::vector<Audit> records = audits();
  // Even unrouted requests pass the hooks, so each case leaves exactly one audit record, in
  // request order.
  ASSERT_EQ(records.size(), std::size(cases));
  std::set<std::string> ids;
  for (size_t i = 0; i < records.size(); ++i) {
    const Audit& a = records[i];
    EXPECT_EQ(a.at("status"), std::to_string(cases[i].status));
    // No handler ran, so the default application code and "-" for user and alias remain.
    EXPECT_EQ(a.at("app_code"), "service_unavailable");
    EXPECT_EQ(a.at("user"), "-");
    EXPECT_EQ(a.at("alias"), "-");
    EXPECT_EQ(a.at("source"), "127.0.0.1");
    EXPECT_EQ(a.at("exit_code"), "-");
    EXPECT_TRUE(std::regex_match(a.at("correlation_id"), kUuid4));
    ids.insert(a.at("correlation_id"));
  }
  // Every request got its own id: seven distinct ids for seven records.
  EXPECT_EQ(ids.size(), records.size());
  // The count drops in the teardown, just after the answer has been sent.
  EXPECT_TRUE(eventually([&] { return api_->active_count() == 0; }));
}

// The id of a request reaches its log lines and names its preserved
// streams; the next request on the same connection gets a new one.
TEST_F(ApiHooksTest, CorrelationIdFollowsTheRequest) {
  // preserveStreams keeps the run's output under a folder named by the request's correlation id.
  install("echo", R"(
type: process
mode: inline
command: "echo kept"
preserveStreams: true
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  // Both exchanges share this one client's connection, so the second id shows ids are fresh per
  // request rather than per connection.
  http::testing::RawClient client(port());
  const Fields fields = {{"X-API-Key", kAliceKey}};
  auto first = client.exchange(
      http::testing::request_text("POST", "/v1/echo", fields, ""));
  auto second = client.exchange(
      http::testing::request_text("POST", "/v1/nosuch", {}, ""));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  // The id goes only to logs and audit records, never into the response headers.
  EXPECT_EQ(first->header("X-Correlation-Id"), std::nullopt);
  const std::vector<Audit> records = audits();
  ASSERT_EQ(records.size(), 2u);
  const std::string id = records[0].at("correlation_id");
  EXPECT_TRUE(std::filesystem::exists(log_dir_ + "/" + id + "/stdout.log"));
  EXPECT_NE(records[1].at("correlation_id"), id);
  bool found = false;
  for (const auto& line : capture_->lines()) {
    // The second request has no key, so its authentication fails, and that log line must carry the
    // second request's id.
    if (line.text == "Authentication failed for alias 'nosuch'") {
      EXPECT_EQ(line.correlation_id, records[1].at("correlation_id"));
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// Each run marks itself in a folder and waits until all ten are there:
// only runs served side by side all answer "together".
TEST_F(ApiHooksTest, TenRunsAtOnceRunSideBySide) {
  // Each run adds a temp file to this folder, then polls the file count every 0.1 s, at most 600
  // times, and prints "together" only once ten files are there. Runs served one after another
  // would time out and answer empty.
  const std::string room = dir_ + "/room";
  std::filesystem::create_directory(room);
  const std::string count = "$(ls " + room + " | wc -l)";
  install("nap", R"(
type: process
mode: inline
command: "mktemp -p )" +
                     room + " >/dev/null; i=0; while [ " + count +
                     " -lt 10 ] && [ $i -lt 600 ]; do sleep 0.1; "
                     "i=$((i+1)); done; [ " +
                     count + R"( -ge 10 ] && echo together"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)");
  std::vector<std::future<std::string>> runs;
  for (int i = 0; i < 10; ++i) {
    // Each call runs on its own thread with its own connection, so the ten requests overlap.
    runs.push_back(std::async(std::launch::async, [this] {
      http::testing::RawClient client(port());
      auto r = client.exchange(http::testing::request_text(
          "POST", "/v1/nap", {{"X-API-Key", kAliceKey}}, ""));
      return r ? r->body : "";
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), "together\n");
}

// A run that stays in flight until the file `release` exists (a minute
// at most), however slow the machine.
std::string held_nap(const std::string& release) {
  // Polls for the release file every 0.1 s, up to 600 times, then prints "done" either way.
  return R"(
type: process
mode: inline
command: "i=0; while [ ! -e )" +
         release +
         R"( ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; echo done"
output: {single_value: {source: '%stdOut', content-type: text/plain}}
)";
}

class ApiLifecycleTest : public ApiTest {
 protected:
  // Binds to a free loopback port; extra settings are loaded alongside the address and port.
  void listen_on_loopback(std::vector<std::string> extra = {}) {
    port_ = free_port();
    extra.push_back("ListenAddress 127.0.0.1");
    extra.push_back("ListenPort " + std::to_string(port_));
    load_settings(extra);
  }
  std::optional<RawResponse> call_on(uint16_t port, const std::string& alias) {
    http::testing::RawClient client(port);
    return client.exchange(http::testing::request_text(
        "POST", "/v1/" + alias, {{"X-API-Key", kAliceKey}}, ""));
  }
  std::vector<std::string> info() const {
    return log_lines(logger::Level::kInfo);
  }
  uint16_t port_ = 0;
};

// One run is held in flight while the shutdown starts. A new request is then refused and not
// counted. Releasing the run lets it answer 200, after which start returns with no warning logged.
TEST_F(ApiLifecycleTest, ShutdownWaitsForTheRunInFlight) {
  const std::string release = dir_ + "/release";
  install("nap", held_nap(release));
  listen_on_loopback();
  StartedApi started(*api_);
  ASSERT_EQ(started.wait_listening(), port_);
  EXPECT_THAT(info(), Contains("Listening on 127.0.0.1:" +
                               std::to_string(port_) + ", SSL disabled"));
  auto in_flight =
      std::async(std::launch::async, [this] { return call_on(port_, "nap"); });
  // Waits until the first request is counted, so the shutdown really has a request to wait for.
  ASSERT_TRUE(eventually([&] { return api_->active_count() == 1; }));
  auto shutdown =
      std::async(std::launch::async, [this] { api_->graceful_shutdown(); });
  // Waits for the flag, so the next call is certain to be refused.
  ASSERT_TRUE(eventually([&] { return api_->is_shutting_down(); }));

  std::optional<RawResponse> refused = call_on(port_, "nap");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused->body, "Service is shutting down");
  // The refused request never raised the count, so only the held run remains counted.
  EXPECT_EQ(api_->active_count(), 1u);
  const Audit a = audits().back();
  EXPECT_EQ(a.at("status"), "503");
  EXPECT_EQ(a.at("app_code"), "service_unavailable");
  EXPECT_EQ(a.at("user"), "-");
  EXPECT_EQ(a.at("alias"), "-");

  // Creating the release file ends the held run's loop.
  std::ofstream(release).put('\n');
  std::optional<RawResponse> finished = in_flight.get();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->status, 200);
  EXPECT_EQ(finished->body, "done\n");
  EXPECT_TRUE(started.wait_returned(kPatience));
  shutdown.get();
  EXPECT_EQ(started.failure(), "");
  EXPECT_THAT(info(),
              Contains("Graceful shutdown: waiting for active requests..."));
  EXPECT_TRUE(log_lines(logger::Level::kWarning).empty());
}

// Past the limit the runs still going are ended (the nap's shell is
// killed), one line each, so that nothing outlives the process; the
// request itself still answers, as a failed run, and is counted out.
TEST_F(ApiLifecycleTest, ShortLimitWarnsAndEndsTheRunsStillGoing) {
  // The mark file proves the shell is running before the shutdown begins; its sleep would outlast
  // any test.
  const std::string started_mark = dir_ + "/started";
  install("nap", "type: process\nmode: inline\ncommand: \"touch " +
                     started_mark +
                     "; sleep 600; echo done\"\nexitCodeMap: 200\n"
                     "output: {single_value: "
                     "{source: '%stdOut', content-type: text/plain}}\n");
  // The shutdown closes its executor to runs for good: not the shared one.
  static Executor* const own = new Executor();
  api_ = std::make_unique<API>(korvane::config(), korvane::auth(), *own);
  listen_on_loopback();
  StartedApi started(*api_);
  ASSERT_NE(started.wait_listening(), 0);
  auto in_flight =
      std::async(std::launch::async, [this] { return call_on(port_, "nap"); });
  ASSERT_TRUE(eventually([&] { return api_->active_count() == 1; }));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started_mark); },
                         kPatience));
  // A quarter second expires while the run sleeps, which triggers the warning and the ending of
  // runs.
  api_->graceful_shutdown(0.25);
  EXPECT_TRUE(started.wait_returned(kPatience));
  const std::vector<std::string> warnings = log_lines(logger::Level::kWarning);
  EXPECT_THAT(warnings, Contains("Shutdown timeout (0.25s) with 1 requests "
                                 "still active"));
  EXPECT_THAT(warnings,
              Contains(HasSubstr("Ended a run still in flight at shutdown: "
                                 "process group ")));
  std::optional<RawResponse> finished = in_flight.get();
  ASSERT_TRUE(finished);
  // Ended, not completed: a failed run, whatever its exit code maps to.
  EXPECT_EQ(finished->status, 500);
  EXPECT_EQ(finished->body, "Internal server error");
  EXPECT_TRUE(eventually([&] { return api_->active_count() == 0; }));
}

// Two shutdowns before start: each logs its waiting line, start returns without listening, no port
// is reported and post refuses its task.
TEST_F(ApiLifecycleTest, ShutdownBeforeStartMakesStartReturnAtOnce) {
  listen_on_loopback();
  api_->graceful_shutdown();
  api_->graceful_shutdown();
  StartedApi started(*api_);
  EXPECT_TRUE(started.wait_returned(kPatience));
  EXPECT_EQ(api_->port(), std::nullopt);
  EXPECT_FALSE(api_->post([] {}));
  int waiting_lines = 0;
  for (const std::string& line : info()) {
    EXPECT_FALSE(line.starts_with("Listening on"));
    waiting_lines +=
        line == "Graceful shutdown: waiting for active requests...";
  }
  // Each of the two graceful_shutdown calls performs the whole sequence, so the waiting line
  // appears twice.
  EXPECT_EQ(waiting_lines, 2);
}

TEST_F(ApiLifecycleTest, IdleShutdownStopsAtOnceAndPostedWorkRuns) {
  listen_on_loopback();
  StartedApi started(*api_);
  ASSERT_EQ(started.wait_listening(), port_);
  std::promise<void> ran;
  // The task runs on the thread inside start(); the promise proves it ran.
  EXPECT_TRUE(api_->post([&ran] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  // A limit past the test's patience: the shutdown returns in time only
  // because nothing is in flight, not because its limit ran out.
  const double limit = std::chrono::duration<double>(2 * kPatience).count();
  auto shutdown =
      std::async(std::launch::async, [&] { api_->graceful_shutdown(limit); });
  EXPECT_EQ(shutdown.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(started.wait_returned(kPatience));
  EXPECT_TRUE(log_lines(logger::Level::kWarning).empty());
}

TEST_F(ApiLifecycleTest, EmptyListenAddressMeansEveryAddress) {
  port_ = free_port();
  // "ListenAddress=" sets an empty address, which start turns into 0.0.0.0.
  load_settings({"ListenAddress=", "ListenPort " + std::to_string(port_)});
  StartedApi started(*api_);
  ASSERT_EQ(started.wait_listening(), port_);
  EXPECT_THAT(info(), Contains("Listening on 0.0.0.0:" + std::to_string(port_) +
                               ", SSL disabled"));
}

TEST_F(ApiLifecycleTest, HttpsWithTheCertificateSummary) {
  http::testing::TempDir certs;
  http::testing::CertOptions options;
  options.common_name = "gw1";
  // The certificate also carries an email name, which the summary leaves out according to the
  // expected line below.
  options.alt_names =
      "DNS:localhost, email:ops@example.org, IP:127.0.0.1, IP:2001:db8::1";
  http::TlsFiles files =
      http::testing::make_certificate(certs, "server", options);
  listen_on_loopback({"SslEnabled true", "SslCert " + files.cert_file,
                      "SslKey " + files.key_file});
  StartedApi started(*api_);
  ASSERT_EQ(started.wait_listening(), port_);
  const std::regex line(
      "Listening on 127\\.0\\.0\\.1:" + std::to_string(port_) +
      ", SSL enabled, CN=gw1, SAN=DNS:localhost, IP:127\\.0\\.0\\.1, "
      "IP:2001:db8::1, expires \\d{4}-\\d\\d-\\d\\d");
  bool found = false;
  for (const std::string& text : info()) found |= std::regex_match(text, line);
  EXPECT_TRUE(found);
  // The client trusts the generated certificate, so this checks that TLS really serves.
  http::testing::RawClient client(port_, files.cert_file);
  auto r = client.exchange(
      http::testing::request_text("GET", "/internal/health/check"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ApiLifecycleTest, ServerThatCannotBeCreatedFailsStart) {
  http::testing::TempDir certs;
  // Neither file exists, so creating the server throws: the listening line is still logged, start
  // reports a failure and no port is ever set.
  listen_on_loopback({"SslEnabled true", "SslCert " + certs.file("none.crt"),
                      "SslKey " + certs.file("none.key")});
  StartedApi started(*api_);
  ASSERT_TRUE(started.wait_returned(kPatience));
  EXPECT_NE(started.failure(), "");
  EXPECT_THAT(info(), Contains("Listening on 127.0.0.1:" +
                               std::to_string(port_) + ", SSL enabled"));
  EXPECT_EQ(api_->port(), std::nullopt);
}

TEST_F(ApiLifecycleTest, AddressInUseFailsStart) {
  http::Application other;
  // Another server holds an ephemeral loopback port, and the API is told to listen on that same
  // port.
  http::Server taken("127.0.0.1", 0, other);
  load_settings({"ListenAddress 127.0.0.1",
                 "ListenPort " + std::to_string(taken.port())});
  StartedApi started(*api_);
  ASSERT_TRUE(started.wait_returned(kPatience));
  // The bind failure surfaces as start's exception text.
  EXPECT_THAT(started.failure(), ::testing::HasSubstr("Cannot listen on"));
}

}  // namespace
}  // namespace korvane::testing
