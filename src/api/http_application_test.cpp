// Routing and hooks, through the real server and a raw client.

#include "api/http_application.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/http_testutil.h"
#include "logger/logger.h"

namespace korvane::http {
namespace {

using testing::RawClient;
using testing::request_text;
using testing::ServerRunner;

// Events of the hooks and handlers, in order.
class Trace {
 public:
  // Locked because hooks and handlers run on the server's threads while the test thread calls
  // take(), and two requests can be in flight at once.
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    // std::exchange hands back the collected events and leaves the list empty, so a later take()
    // sees only events added after this call.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// One row of the routing table: the request sent and the status, body and Allow header expected
// back.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string allow;  // expected Allow header, "" when none
};

class RoutingTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  // Three routes cover the cases in the table: a path variable under a literal, a three-literal
  // path that accepts only GET, and a handler that always throws, for the 500 answer.
  static Application make_app() {
    Application app;
    app.route("/v1/<alias_name>", {"POST"}, [](Request& r) {
      return Response::text(
          200, "alias " + std::string(r.route_param("alias_name")));
    });
    app.route("/internal/health/check", {"GET"}, [](Request& r) {
      return Response::text(200, "health " + r.method());
    });
    app.route("/boom", {"GET", "POST"}, [](Request&) -> Response {
      throw std::runtime_error("secret failure text");
    });
    return app;
  }
};

TEST_P(RoutingTest, AnswersByPathAndMethod) {
  const RouteCase& c = GetParam();
  Application app = make_app();
  ServerRunner runner(app);
  RawClient client(runner.port());
  // The flag is true only for HEAD, whose answer has a header and no body.
  auto r =
      client.exchange(request_text(c.method, c.target), c.method == "HEAD");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, c.status);
  EXPECT_EQ(r->body, c.body);
  EXPECT_EQ(r->header("Allow").value_or(""), c.allow);
}

// Worked rows: "/v1/my%20alias?x=1" decodes to the segment "my alias" and the query is not part of
// it. "/v1/a%2Fb" decodes to a segment holding "/", which no variable takes. "/v1%2Fecho" is one
// segment, "v1/echo", which matches no literal. "/v1/%252F" is decoded once, to "%2F", which has
// no "/" and so matches. DELETE on the GET-only route lists "GET, HEAD", because a GET route also
// serves HEAD.
INSTANTIATE_TEST_SUITE_P(
    Table, RoutingTest,
    ::testing::Values(
        RouteCase{"POST", "/v1/echo", 200, "alias echo", ""},
        RouteCase{"POST", "/v1/my%20alias?x=1", 200, "alias my alias", ""},
        RouteCase{"GET", "/v1/echo", 405, "Method Not Allowed", "POST"},
        RouteCase{"DELETE", "/internal/health/check", 405, "Method Not Allowed",
                  "GET, HEAD"},
        RouteCase{"GET", "/internal/health/check", 200, "health GET", ""},
        RouteCase{"HEAD", "/internal/health/check", 200, "", ""},
        RouteCase{"POST", "/v1/", 404, "Not Found", ""},
        RouteCase{"POST", "/v1/a/b", 404, "Not Found", ""},
        RouteCase{"POST", "/v1/a%2Fb", 404, "Not Found", ""},
        RouteCase{"POST", "/v1/%2F", 404, "Not Found", ""},
        RouteCase{"POST", "/v1%2Fecho", 404, "Not Found", ""},
        RouteCase{"POST", "/v1%2fecho", 404, "Not Found", ""},
        RouteCase{"GET", "/internal%2Fhealth%2Fcheck", 404, "Not Found", ""},
        RouteCase{"GET", "/%69nternal/health/check", 200, "health GET", ""},
        RouteCase{"POST", "/%76%31/%65cho", 200, "alias echo", ""},
        RouteCase{"POST", "/v1/%252F", 200, "alias %2F", ""},
        RouteCase{"POST", "/nowhere", 404, "Not Found", ""},
        RouteCase{"GET", "http://example.com/internal/health/check", 200,
                  "health GET", ""},
        RouteCase{"POST", "/boom", 500, "Internal Server Error", ""}));

// The HEAD answer carries the GET body's length (5) but no body bytes. A GET sent next on the same
// connection must then read exactly "12345", which shows that no stray body bytes were left on the
// line.
TEST(Routing, HeadKeepsTheLengthOfTheGetBody) {
  Application app;
  app.route("/x", {"GET"},
            [](Request&) { return Response::text(200, "12345"); });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text("HEAD", "/x"), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "5");
  // Nothing follows the header: the next answer comes next.
  r = client.exchange(request_text("GET", "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "12345");
}

TEST(Routing, HandlerFailureIsLoggedNeverSent) {
  logger::CaptureSink capture;
  Application app;
  app.route("/boom", {"GET"}, [](Request&) -> Response {
    throw std::runtime_error("secret failure text");
  });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text("GET", "/boom"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r->body, "Internal Server Error");
  // No header value may carry the exception text either, not only the body.
  for (const auto& [name, value] : r->headers) {
    EXPECT_EQ(value.find("secret"), std::string::npos) << name;
  }
  EXPECT_TRUE(
      capture.contains("Exception on /boom [GET]: secret failure text"));
  // The test ends only once the server has no request left, teardown included.
  EXPECT_TRUE(runner.server().wait_idle(korvane::testing::kPatience));
}

// The three patterns are refused for three reasons: no leading "/", a variable that is never
// closed, and an empty variable name.
TEST(Application, RefusesMalformedPatterns) {
  Application app;
  Handler h = [](Request&) { return Response(); };
  EXPECT_THROW(app.route("v1/x", {"GET"}, h), std::invalid_argument);
  EXPECT_THROW(app.route("/v1/<x", {"GET"}, h), std::invalid_argument);
  EXPECT_THROW(app.route("/v1/<>", {"GET"}, h), std::invalid_argument);
}

// Kept in the request's context: the before-request hook writes it and the later steps read it.
// Their trace lines then show that one context reaches every step.
struct HookState {
  std::string id;
};

// An application whose hooks trace what they see; `fail` names the step
// that throws ("before", "handler", "after", "teardown") and "refuse"
// makes the before-request hook answer 503.
Application traced_app(Trace& trace, const std::string& fail) {
  Application app;
  app.before_request([&trace, fail](Request& r) -> std::optional<Response> {
    // The id is set before any throw, so even in the "before" case the after-request and teardown
    // hooks trace "req-/run".
    r.context<HookState>().id = "req-" + r.path();
    trace.add("before " + r.method() + " " + r.path());
    if (fail == "before") throw std::runtime_error("before failed");
    if (fail == "refuse")
      return Response::text(503, "Service is shutting down");
    return std::nullopt;
  });
  app.route("/run", {"POST"}, [&trace, fail](Request& r) {
    trace.add("handler " + r.context<HookState>().id);
    if (fail == "handler") throw std::runtime_error("handler failed");
    Response res = Response::text(200, "ran");
    // The status 422 and its custom reason replace what Response::text set. The expected status
    // line "HTTP/1.1 422 Command exited with code 3" shows the reason is sent as given.
    res.set_status(422);
    res.set_reason("Command exited with code 3");
    return res;
  });
  app.after_request([&trace, fail](Request& r, Response& res) {
    trace.add("after " + std::to_string(res.status()) + " " +
              r.context<HookState>().id);
    if (fail == "after") throw std::runtime_error("after failed");
    // The header is set after the throw point. In the "after" case the 500 answer therefore lacks
    // it, which also shows the failing hook is not run again on the 500.
    res.set_header("X-After", "seen");
  });
  app.teardown_request([&trace, fail](Request& r) {
    trace.add("teardown " + r.context<HookState>().id);
    if (fail == "teardown") throw std::runtime_error("teardown failed");
  });
  return app;
}

// One hook scenario: which step fails, the request sent, the status line expected, the trace of
// one request, and whether X-After comes back.
struct HookCase {
  std::string fail;
  std::string method;
  std::string target;
  std::string status_line;
  std::vector<std::string> events;
  bool after_header;  // whether the answer carries X-After
};

class HookTest : public ::testing::TestWithParam<HookCase> {};

// Whether `events` is two runs of `run`, each in its order, interleaved.
bool interleaves_two_runs(const std::vector<std::string>& events,
                          const std::vector<std::string>& run) {
  // Dynamic programming over the two runs' progress. For example, with run {a,b} and events
  // {a,a,b,b}, the cells [1][0], [1][1], [2][1] and [2][2] become true in turn.
  const std::size_t n = run.size();
  // reach[i][j]: the first i + j events are the first i of one run and
  // the first j of the other.
  std::vector<std::vector<bool>> reach(n + 1, std::vector<bool>(n + 1));
  reach[0][0] = true;
  // Cells are visited in order of increasing i and j, and each cell only sets cells further along,
  // so every cell is final before it is read.
  for (std::size_t i = 0; i <= n; ++i) {
    for (std::size_t j = 0; j <= n; ++j) {
      // Once i + j events are all consumed, there is no next event to read; skipping here keeps
      // the index in range.
      if (!reach[i][j] || i + j == events.size()) continue;
      const std::string& next = events[i + j];
      if (i < n && run[i] == next) reach[i + 1][j] = true;
      if (j < n && run[j] == next) reach[i][j + 1] = true;
    }
  }
  // The size check rejects extra events, which reach[n][n] alone would miss.
  return events.size() == 2 * n && reach[n][n];
}

TEST_P(HookTest, RunInOrderAndTeardownAlways) {
  const HookCase& c = GetParam();
  logger::CaptureSink capture;
  Trace trace;
  Application app = traced_app(trace, c.fail);
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text(c.method, c.target));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, c.status_line);
  EXPECT_EQ(r->header("X-After").has_value(), c.after_header);
  // The server still serves: a second request is answered, on the same
  // connection unless the first answer was a refusal, which closes it.
  const bool closed = r->header("Connection") == "close";
  RawClient other(runner.port());
  ASSERT_TRUE(
      (closed ? other : client).exchange(request_text(c.method, c.target)));
  // The teardown runs once the answer is sent.
  ASSERT_TRUE(runner.server().wait_idle(korvane::testing::kPatience));
  // The first request's teardown may come after the second request's
  // hooks: its client has the answer already.
  const std::vector<std::string> events = trace.take();
  // The counts are checked first, so a missing or extra event fails with a plain size message
  // before the interleave check runs.
  ASSERT_EQ(events.size(), 2 * c.events.size());
  EXPECT_TRUE(interleaves_two_runs(events, c.events))
      << ::testing::PrintToString(events);
  // A refusal throws nothing, so only the failing steps expect their message in the log.
  if (!c.fail.empty() && c.fail != "refuse") {
    EXPECT_TRUE(capture.contains(c.fail + " failed"));
  }
}

// Reading the rows: GET /run gets a 405 without a handler trace. A before-request failure skips
// the handler. An after-request failure still traces 422 while the client gets 500. A teardown
// failure leaves the 422 already sent.
INSTANTIATE_TEST_SUITE_P(
    Table, HookTest,
    ::testing::Values(
        HookCase{"",
                 "POST",
                 "/run",
                 "HTTP/1.1 422 Command exited with code 3",
                 {"before POST /run", "handler req-/run", "after 422 req-/run",
                  "teardown req-/run"},
                 true},
        HookCase{"",
                 "GET",
                 "/run",
                 "HTTP/1.1 405 Method Not Allowed",
                 {"before GET /run", "after 405 req-/run", "teardown req-/run"},
                 true},
        HookCase{"",
                 "POST",
                 "/missing",
                 "HTTP/1.1 404 Not Found",
                 {"before POST /missing", "after 404 req-/missing",
                  "teardown req-/missing"},
                 true},
        HookCase{
            "refuse",
            "POST",
            "/run",
            "HTTP/1.1 503 Service Unavailable",
            {"before POST /run", "after 503 req-/run", "teardown req-/run"},
            true},
        HookCase{
            "before",
            "POST",
            "/run",
            "HTTP/1.1 500 Internal Server Error",
            {"before POST /run", "after 500 req-/run", "teardown req-/run"},
            true},
        HookCase{"handler",
                 "POST",
                 "/run",
                 "HTTP/1.1 500 Internal Server Error",
                 {"before POST /run", "handler req-/run", "after 500 req-/run",
                  "teardown req-/run"},
                 true},
        HookCase{"after",
                 "POST",
                 "/run",
                 "HTTP/1.1 500 Internal Server Error",
                 {"before POST /run", "handler req-/run", "after 422 req-/run",
                  "teardown req-/run"},
                 false},
        HookCase{"teardown",
                 "POST",
                 "/run",
                 "HTTP/1.1 422 Command exited with code 3",
                 {"before POST /run", "handler req-/run", "after 422 req-/run",
                  "teardown req-/run"},
                 true}));

// The teardown hook runs once the answer is on its way: the client holds
// the answer while the teardown is still waiting.
TEST(Hooks, TeardownRunsAfterTheAnswerIsSent) {
  std::mutex mu;
  std::condition_variable cv;
  bool answered = false;
  bool torn_down = false;
  Application app;
  app.route("/x", {"GET"}, [](Request&) { return Response::text(200, "x"); });
  // The teardown blocks until the test thread has the answer. The wait is bounded by kPatience, so
  // a teardown that ran first shows up as torn_down already true rather than as a hang.
  app.teardown_request([&](Request&) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, korvane::testing::kPatience, [&] { return answered; });
    torn_down = true;
    cv.notify_all();
  });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text("GET", "/x"));
  ASSERT_TRUE(r);
  std::unique_lock lock(mu);
  // Checked under the lock, before answered is set: the client holds the answer while the teardown
  // is still waiting.
  EXPECT_FALSE(torn_down);
  answered = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, korvane::testing::kPatience,
                          [&] { return torn_down; }));
}

}  // namespace
}  // namespace korvane::http
