// The server: creation, TLS, concurrency, connection limit, shutdown.

#include "api/http_server.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/http_testutil.h"
#include "logger/logger.h"
#include "testing/eventually.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using ::korvane::testing::eventually;
using testing::Fields;
using testing::RawClient;
using testing::request_text;
using testing::ServerRunner;
using testing::TempDir;

TEST(Tls, ServesHttpsWithTheGivenCertificate) {
  TempDir dir;
  TlsFiles files = testing::make_certificate(dir, "server");
  Application app = testing::echo_app();
  ServerRunner runner(app, {}, files);
  RawClient client(runner.port(), files.cert_file);
  auto r = client.exchange(request_text("POST", "/echo", {}, "secure"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST secure");
  r = client.exchange(request_text("POST", "/echo", {}, "again"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST again");
  // A plain-text client gets nothing served.
  RawClient plain(runner.port());
  auto none = plain.exchange(request_text("GET", "/echo"));
  EXPECT_FALSE(none && none->status == 200);
}

TEST(Tls, ServerCreationFailsForUnusableFiles) {
  TempDir dir;
  testing::CertOptions options;
  options.key_pass_phrase = "pw";
  TlsFiles files = testing::make_certificate(dir, "enc", options);
  Application app;
  EXPECT_THROW(Server("127.0.0.1", 0, app, files), std::runtime_error);
  EXPECT_THROW(Server("127.0.0.1", 0, app,
                      TlsFiles{dir.file("no.crt"), dir.file("no.key")}),
               std::runtime_error);
}

TEST(Server, CreationFailsWhenThePortIsTaken) {
  Application app;
  Server first("127.0.0.1", 0, app);
  try {
    Server second("127.0.0.1", first.port(), app);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Cannot listen on 127.0.0.1:"),
              std::string::npos);
  }
  EXPECT_THROW(Server("no-such-host.invalid", 0, app), std::runtime_error);
}

// Ten slow requests at once: each handler waits until all ten are inside,
// which only happens when they run concurrently.
TEST(Concurrency, TenSlowRequestsRunAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  Application app;
  app.route("/slow", {"POST"}, [&](Request&) {
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    bool all = cv.wait_for(lock, korvane::testing::kPatience,
                           [&] { return inside >= 10; });
    lock.unlock();
    return Response::text(200, all ? "together" : "alone");
  });
  ServerRunner runner(app);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 10; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      RawClient client(runner.port());
      auto r = client.exchange(request_text("POST", "/slow"));
      return r ? r->body : std::string("no answer");
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), "together");
}

// The echo application plus GET /slow, which answers "done" once let go.
class SlowApp {
 public:
  SlowApp() : app(testing::echo_app()) {
    app.route("/slow", {"GET"}, [this](Request&) {
      entered_.set_value();
      released_.wait();
      return Response::text(200, "done");
    });
  }
  // Blocks until a /slow request is in its handler.
  void wait_entered() { entered_.get_future().wait(); }
  void let_go() { std::call_once(let_go_once_, [this] { release_.set_value(); }); }

  Application app;

 private:
  std::once_flag let_go_once_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Lets the handler go when a test ends early, before the server waits for
// it: a failed assertion ends the test instead of hanging it.
struct LetGoAtExit {
  SlowApp& slow;
  ~LetGoAtExit() { slow.let_go(); }
};

// At the cap a newcomer is admitted by closing the connection that waited
// longest without completing a header: an idle keep-alive one first, then
// the oldest one still sending its header.
TEST(Concurrency, ConnectionLimitClosesTheLongestWaiting) {
  ServerLimits limits;
  limits.max_connections = 2;
  SlowApp slow;
  ServerRunner runner(slow.app, limits);
  LetGoAtExit let_go{slow};
  RawClient idle(runner.port());
  ASSERT_TRUE(idle.exchange(request_text("GET", "/echo")));
  ASSERT_TRUE(runner.server().wait_idle(
      korvane::testing::kPatience));  // its request has ended
  RawClient partial(runner.port());
  ASSERT_TRUE(partial.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  RawClient busy(runner.port());  // admitted: the idle one goes
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  slow.wait_entered();
  EXPECT_TRUE(idle.closed_within(korvane::testing::kPatience));
  RawClient third(runner.port());  // admitted: the partial one goes
  auto r = third.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
  EXPECT_TRUE(partial.closed_within(korvane::testing::kPatience));
  slow.let_go();
  auto done = busy.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
}

// A connection with a request in hand is never closed for a newcomer,
// which waits in the listen queue until there is room.
TEST(Concurrency, ConnectionLimitQueuesBehindBusyConnections) {
  ServerLimits limits;
  limits.max_connections = 1;
  SlowApp slow;
  ServerRunner runner(slow.app, limits);
  LetGoAtExit let_go{slow};
  RawClient busy(runner.port());
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  slow.wait_entered();
  RawClient second(runner.port());
  ASSERT_TRUE(second.send(request_text("GET", "/echo")));
  EXPECT_FALSE(second.readable_within(300ms));
  slow.let_go();
  auto done = busy.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
  auto r = second.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
}

// A server whose /big answer is `size` bytes.
Application big_answer_app(std::size_t size) {
  Application app = testing::echo_app();
  app.route("/big", {"GET"}, [size](Request&) {
    return Response::text(200, std::string(size, 'x'));
  });
  return app;
}

// An answer its client does not take makes the connection one that a
// newcomer may close, once it has waited answer_patience.
TEST(AnswerPhase, AnAnswerNotTakenIsClosedForANewcomer) {
  ServerLimits limits;
  limits.max_connections = 1;
  limits.answer_patience = 200ms;
  Application app = big_answer_app(64 * 1024 * 1024);
  ServerRunner runner(app, limits);
  RawClient stalled(runner.port());
  ASSERT_TRUE(stalled.send(request_text("GET", "/big")));
  RawClient second(runner.port());
  auto r = second.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
  EXPECT_FALSE(stalled.read_response());  // cut off
}

// Answers that have waited share a total: one that does not fit is
// dropped with its connection, without waiting for the write limit.
TEST(AnswerPhase, WaitingAnswersShareATotal) {
  ServerLimits limits;
  limits.answer_patience = 100ms;
  limits.answer_memory_total = 1024 * 1024;
  Application app = big_answer_app(32 * 1024 * 1024);
  logger::CaptureSink log;
  ServerRunner runner(app, limits);
  RawClient stalled(runner.port());
  ASSERT_TRUE(stalled.send(request_text("GET", "/big")));
  // Reading before the drop would take the answer.
  ASSERT_TRUE(eventually([&] {
    return log.contains("not taken: dropped, no room for answers waiting");
  }));
  EXPECT_FALSE(stalled.read_response());
  // An answer taken at once is not counted.
  RawClient quick(runner.port());
  auto r = quick.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
}

// The head of a POST whose body is declared but not sent.
std::string head_only(std::string_view target, std::size_t length,
                      const Fields& fields = {}) {
  std::string out =
      "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  return out + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// POST /guarded reads its body only with "X-Pass: yes"; without it the
// handler answers 401 and never looks at the body.
Application guarded_app() {
  Application app = testing::echo_app();
  app.route(
      "/guarded", {"POST"},
      [](Request& r) {
        if (r.header("X-Pass") != "yes") return Response::text(401, "");
        return Response::text(200, std::to_string(r.body().size()));
      },
      [](Request& r) { return r.header("X-Pass") == "yes"; });
  return app;
}

// A request refused from its header alone is answered before its body is
// sent, and a refusal ends the connection, body or not; an answer that
// is no refusal keeps it.
TEST(BodyCheck, RefusalComesBeforeTheBody) {
  struct Case {
    const char* name;
    std::string head;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"refused", head_only("/guarded", 1 << 20), 401, true},
      {"refused, expecting 100-continue",
       head_only("/guarded", 1 << 20, {{"Expect", "100-continue"}}), 401, true},
      {"refused, chunked",
       "POST /guarded HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       401, true},
      {"no route", head_only("/nowhere", 1 << 20), 404, true},
      {"method not allowed",
       "PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99\r\n\r\n", 405,
       true},
      {"refused, no body", head_only("/guarded", 0), 401, true},
      {"served, no body", head_only("/echo", 0), 200, false},
  };
  Application app = guarded_app();
  ServerRunner runner(app);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(runner.port());
    auto r = client.exchange(c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.closes) {
      EXPECT_EQ(r->header("Connection"), "close");
      EXPECT_TRUE(client.closed_within(10s));
    } else {
      auto again = client.exchange(request_text("POST", "/echo", {}, "more"));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->body, "POST more");
    }
  }
  // With the pass the body is read and handed over whole.
  RawClient client(runner.port());
  auto r = client.exchange(request_text("POST", "/guarded", {{"X-Pass", "yes"}},
                                        std::string(200000, 'b')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "200000");
}

// Until its body has fully arrived a request may be closed for a
// newcomer, the oldest unfinished one first, whether it is sending its
// header or its body; one whose whole request is in never is.
TEST(Concurrency, AnUnfinishedBodyIsClosedForANewcomer) {
  ServerLimits limits;
  limits.max_connections = 3;
  SlowApp slow;
  ServerRunner runner(slow.app, limits);
  LetGoAtExit let_go{slow};
  RawClient busy(runner.port());
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  slow.wait_entered();
  // Connections are ranked by when their last byte reached the host,
  // read by the server yet or not: the order the test sends in.
  RawClient body(runner.port());
  ASSERT_TRUE(body.send(head_only("/echo", 100) + "half"));
  RawClient header(runner.port());
  ASSERT_TRUE(header.send("GET /echo HTTP/1.1\r\n"));
  RawClient first(runner.port());  // admitted: the body, oldest, goes
  ASSERT_TRUE(first.send("GET /echo HTTP/1.1\r\n"));
  EXPECT_TRUE(body.closed_within(10s));
  RawClient second(runner.port());  // admitted: the header goes
  ASSERT_TRUE(second.send(head_only("/echo", 100) + "half"));
  EXPECT_TRUE(header.closed_within(10s));
  RawClient third(runner.port());  // admitted: the first one goes
  EXPECT_TRUE(first.closed_within(10s));
  // The newest are served once they send the rest.
  ASSERT_TRUE(second.send(std::string(96, 'b')));
  auto r = second.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST half" + std::string(96, 'b'));
  r = third.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
  slow.let_go();
  auto done = busy.read_response();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "done");
}

// At the cap a newcomer closes first a connection that has sent nothing,
// then the one whose request stopped arriving longest ago; a body arriving
// for a vouched header is never closed for it. Plain and TLS.
class EvictionOrderTest : public ::testing::TestWithParam<bool> {};

TEST_P(EvictionOrderTest, SilentFirstThenPartialNeverVouched) {
  TempDir dir;
  std::optional<TlsFiles> files;
  if (GetParam()) files = testing::make_certificate(dir, "server");
  const std::string cert = files ? files->cert_file : std::string();
  ServerLimits limits;
  limits.max_connections = 3;
  Application app = guarded_app();
  ServerRunner runner(app, limits, files);
  // Sends nothing, not even a TLS hello.
  RawClient silent(runner.port());
  RawClient vouched(runner.port(), cert);
  // 100 Continue comes once the header is vouched for.
  auto go_on = vouched.exchange(head_only(
      "/guarded", 100, {{"X-Pass", "yes"}, {"Expect", "100-continue"}}));
  ASSERT_TRUE(go_on);
  ASSERT_EQ(go_on->status, 100);
  ASSERT_TRUE(vouched.send("half"));
  RawClient partial(runner.port(), cert);
  ASSERT_TRUE(partial.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  // Time passing is the point: the partial one must have been quiet past
  // the moment a newcomer's first bytes are waited for, so that it goes
  // before the connection answered just below, idle since a moment.
  std::this_thread::sleep_for(300ms);
  RawClient first(runner.port(), cert);  // admitted: the silent one goes
  EXPECT_TRUE(silent.closed_within(korvane::testing::kPatience));
  auto r = first.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
  RawClient second(runner.port(), cert);  // admitted: the partial one goes
  EXPECT_TRUE(partial.closed_within(korvane::testing::kPatience));
  r = second.exchange(request_text("GET", "/echo"));
  ASSERT_TRUE(r);
  // Two kept-alive idle connections beside the vouched one: newcomers
  // close those, never it. Each stays open, so that each next one needs
  // room.
  std::vector<std::unique_ptr<RawClient>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<RawClient>(runner.port(), cert));
    r = more.back()->exchange(request_text("GET", "/echo"));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "GET ");
  }
  EXPECT_TRUE(first.closed_within(korvane::testing::kPatience));
  EXPECT_TRUE(second.closed_within(korvane::testing::kPatience));
  ASSERT_TRUE(vouched.send(std::string(96, 'b')));
  r = vouched.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "100");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, EvictionOrderTest, ::testing::Bool());

// Body memory is charged as bytes arrive: clients that declare large
// bodies and send none of them hold no room, and a body that fits is read
// at once.
TEST(BodyMemory, DeclaredLengthsTakeNoRoom) {
  ServerLimits limits;
  limits.max_body_size = 64 * 1024;
  limits.body_memory_total = 200 * 1024;
  limits.body_cost_factor = 2;
  limits.small_body_size = 1024;
  Application app = testing::echo_app();
  ServerRunner runner(app, limits);
  const std::string large(60 * 1024, 'l');
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 7; ++i) {
    holders.push_back(std::make_unique<RawClient>(runner.port()));
    auto go_on = holders.back()->exchange(
        head_only("/echo", large.size(), {{"Expect", "100-continue"}}));
    ASSERT_TRUE(go_on);
    EXPECT_EQ(go_on->status, 100);
  }
  RawClient other(runner.port());
  auto r = other.exchange(head_only("/echo", large.size()) + large);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == "POST " + large) << r->body.size();
  ASSERT_TRUE(holders[0]->send(large));
  r = holders[0]->read_response();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->body == "POST " + large) << r->body.size();
}

// An application that names the user of a request from its X-User field,
// and holds /hold requests in their handler, their body's room with them.
class UserApp {
 public:
  UserApp() : app(testing::echo_app()) {
    auto by_user = [](Request& r) {
      r.set_user(std::string(r.header("X-User").value_or("")));
      return true;
    };
    app.route(
        "/hold", {"POST"},
        [this](Request&) {
          entered_.set_value();
          released_.wait();
          return Response::text(200, "held");
        },
        by_user);
    app.route(
        "/mine", {"POST"},
        [](Request& r) { return Response::text(200, r.body()); }, by_user);
  }
  void wait_entered() { entered_.get_future().wait(); }
  void let_go() { std::call_once(let_go_once_, [this] { release_.set_value(); }); }

  Application app;

 private:
  std::once_flag let_go_once_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Room is shared by user: a body that fits passes one that waits; a user
// holding its share or more while another waits is refused its next step
// with 503 and Retry-After; the waiting body is read once room comes back.
TEST(BodyMemory, RoomIsSharedFairlyByUser) {
  ServerLimits limits;
  limits.max_body_size = 190 * 1024;
  limits.body_memory_total = 200 * 1024;
  limits.body_cost_factor = 1;
  limits.small_body_size = 1024;
  UserApp users;
  ServerRunner runner(users.app, limits);
  auto post = [](const std::string& path, const std::string& user,
                 const std::string& body) {
    return request_text("POST", path, {{"X-User", user}}, body);
  };
  RawClient ann_holding(runner.port());  // 189 KiB of the 200
  ASSERT_TRUE(
      ann_holding.send(post("/hold", "ann", std::string(190 * 1024, 'a'))));
  users.wait_entered();
  const std::string bob_body(60 * 1024, 'b');
  RawClient bob(runner.port());  // a read's worth does not fit: waits
  ASSERT_TRUE(bob.send(post("/mine", "bob", bob_body)));
  RawClient cy(runner.port());  // fits: passes bob
  auto r = cy.exchange(post("/mine", "cy", std::string(8 * 1024, 'c')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), 8u * 1024);
  RawClient ann_more(runner.port());  // ann holds her share: refused
  r = ann_more.exchange(post("/mine", "ann", std::string(60 * 1024, 'a')));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header("Retry-After"), "1");
  EXPECT_TRUE(ann_more.closed_within(korvane::testing::kPatience));
  users.let_go();
  r = ann_holding.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held");
  r = bob.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == bob_body) << r->body.size();
}

TEST(Shutdown, BeforeRunMakesRunReturnAtOnce) {
  Application app;
  Server server("127.0.0.1", 0, app);
  server.shutdown();
  server.run();
  server.shutdown();
  EXPECT_THROW(RawClient client(server.port()), std::runtime_error);
}

// A request in flight at shutdown is answered (and its connection then
// closed); an idle connection is closed at once; run() returns; nothing new
// is accepted.
TEST(Shutdown, LetsTheRequestInFlightFinish) {
  SlowApp slow;
  auto server = std::make_unique<Server>("127.0.0.1", 0, slow.app);
  std::thread runner([&] { server->run(); });
  RawClient idle(server->port());
  ASSERT_TRUE(idle.exchange(request_text("GET", "/echo")));
  // The answer can arrive before its request is counted out.
  ASSERT_TRUE(server->wait_idle(korvane::testing::kPatience));
  RawClient busy(server->port());
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  slow.wait_entered();
  EXPECT_EQ(server->active_requests(), 1u);
  EXPECT_FALSE(server->wait_idle(10ms));
  server->shutdown();
  runner.join();  // run() has returned while the request still runs
  EXPECT_TRUE(idle.closed_within(korvane::testing::kPatience));
  EXPECT_THROW(RawClient late(server->port()), std::runtime_error);
  slow.let_go();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(busy.closed_within(korvane::testing::kPatience));
  EXPECT_TRUE(server->wait_idle(korvane::testing::kPatience));
  server.reset();
}

// A thread still serving after shutdown() is waited for until it has
// answered and closed: the process may not exit under it.
TEST(Shutdown, ConnectionThreadsAreWaitedForUntilTheyEnd) {
  SlowApp slow;
  Server server("127.0.0.1", 0, slow.app);
  std::thread runner([&] { server.run(); });
  RawClient busy(server.port());
  ASSERT_TRUE(busy.send(request_text("GET", "/slow")));
  slow.wait_entered();
  server.shutdown();
  runner.join();
  EXPECT_FALSE(server.wait_connections_ended(10ms));
  slow.let_go();
  ASSERT_TRUE(busy.read_response());
  EXPECT_TRUE(busy.closed_within(korvane::testing::kPatience));
  EXPECT_TRUE(server.wait_connections_ended(korvane::testing::kPatience));
}

TEST(Server, PostedTasksRunOnTheServingThread) {
  Application app;
  Server server("127.0.0.1", 0, app);
  std::thread::id ran_on;
  server.post([&] { ran_on = std::this_thread::get_id(); });
  server.post([] { throw std::runtime_error("task failed"); });
  server.post([&] { server.shutdown(); });
  std::thread serving([&] { server.run(); });
  std::thread::id serving_id = serving.get_id();
  serving.join();
  EXPECT_EQ(ran_on, serving_id);
}

TEST(Shutdown, FromAnotherThreadWhileServing) {
  Application app = testing::echo_app();
  Server server("127.0.0.1", 0, app);
  std::optional<testing::RawResponse> answer;
  std::thread stopper([&] {
    RawClient client(server.port());
    answer = client.exchange(request_text("GET", "/echo"));
    server.shutdown();
  });
  server.run();  // returns only once shut down
  stopper.join();
  // The request served before the shutdown got its whole answer.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "GET ");
}

}  // namespace
}  // namespace korvane::http
