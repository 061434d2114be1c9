// One connection: framing of answers, read limits, keep-alive.

#include "api/http_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "api/http_testutil.h"
#include "logger/logger.h"
#include "testing/eventually.h"
#include "testing/unread_bytes.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::request_text;
using testing::ServerRunner;

TEST(Framing, ReasonAndHeadersAreSanitized) {
  Application app;
  app.route("/s/<status>", {"GET"}, [](Request& r) {
    Response res = Response::text(200, "body");
    res.set_status(std::stoi(std::string(r.route_param("status"))));
    res.set_reason("Bad\r\nX-Evil: 1\r\n\r\nsmuggled");
    res.set_content_type("text/plain\r\nX-Evil: 2");
    return res;
  });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text("GET", "/s/422"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 422 BadX-Evil: 1smuggled");
  EXPECT_EQ(r->header("Content-Type"), "text/plainX-Evil: 2");
  EXPECT_FALSE(r->header("X-Evil"));
  EXPECT_EQ(r->body, "body");
  for (const char* status : {"204", "304"}) {
    r = client.exchange(request_text("GET", std::string("/s/") + status));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->status, std::stoi(status));
    EXPECT_FALSE(r->header("Content-Length")) << status;
  }
  // No body followed: the connection is still in step.
  r = client.exchange(request_text("GET", "/s/200"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "body");
  EXPECT_TRUE(r->header("Date"));
}

// Everything the server sends for `requests` until it closes.
std::string wire_exchange(uint16_t port, const std::string& requests) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  timeval limit{korvane::testing::kPatience.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
          0 &&
      ::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(requests.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      out.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Date values replaced by "<date>" once checked for their length.
std::string without_dates(std::string wire) {
  constexpr std::string_view kField = "Date: ";
  for (size_t at = wire.find(kField); at != std::string::npos;
       at = wire.find(kField, at + 1)) {
    const size_t start = at + kField.size();
    const size_t end = wire.find("\r\n", start);
    EXPECT_EQ(end - start, 29u) << wire.substr(start, end - start);
    wire.replace(start, end - start, "<date>");
  }
  return wire;
}

TEST(Framing, AnswersOnTheWire) {
  Application app = testing::echo_app();
  app.route("/none", {"GET"},
            [](Request&) { return Response::text(204, "x"); });
  ServerRunner runner(app);
  const std::string wire = without_dates(wire_exchange(
      runner.port(),
      request_text("POST", "/echo", {}, "hi") + request_text("HEAD", "/echo") +
          request_text("GET", "/none") +
          request_text("GET", "/echo", {{"Connection", "close"}})));
  EXPECT_EQ(wire,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 7\r\n\r\nPOST hi"
            // HEAD: the length of the answer GET would get, no body.
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 5\r\n\r\n"
            "HTTP/1.1 204 No Content\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nDate: <date>\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Date: <date>\r\nContent-Length: 4\r\nConnection: close\r\n\r\n"
            "GET ");
}

TEST(Framing, AnInterimStatusHasNoBodyAndEndsTheConnection) {
  Application app;
  app.route("/x", {"GET"}, [](Request&) {
    Response res = Response::text(200, "dropped");
    res.set_status(101);
    return res;
  });
  ServerRunner runner(app);
  RawClient client(runner.port());
  auto r = client.exchange(request_text("GET", "/x"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 101 Switching Protocols");
  EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
}

ServerLimits short_limits() {
  ServerLimits limits;
  limits.first_header_timeout = 300ms;
  limits.header_timeout = 300ms;
  limits.body_timeout = 300ms;
  limits.idle_timeout = 300ms;
  limits.write_timeout = 2s;
  limits.max_body_size = 1000;
  limits.max_header_size = 2000;
  return limits;
}

struct LimitCase {
  std::string name;
  std::string first;        // sent at once
  std::string status_line;  // expected answer; "" for a silent close
};

class LimitTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(LimitTest, RefusesAndCloses) {
  const LimitCase& c = GetParam();
  Application app = testing::echo_app();
  ServerRunner runner(app, short_limits());
  RawClient client(runner.port());
  ASSERT_TRUE(client.send(c.first));
  if (c.status_line.empty()) {
    EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
  } else {
    auto r = client.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status_line, c.status_line) << c.name;
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
  }
  EXPECT_EQ(runner.server().active_requests(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LimitTest,
    ::testing::Values(
        LimitCase{
            "declared body too large",
            "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large"},
        LimitCase{"chunked body too large",
                  "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: "
                  "chunked\r\n\r\n3e9\r\n" +
                      std::string(1001, 'x') + "\r\n",
                  "HTTP/1.1 413 Payload Too Large"},
        LimitCase{"header too large",
                  "GET /echo HTTP/1.1\r\nX-Big: " + std::string(3000, 'x') +
                      "\r\n\r\n",
                  "HTTP/1.1 431 Request Header Fields Too Large"},
        LimitCase{"slow header", "GET /echo HTTP/1.1\r\nHost: a\r\n", ""},
        LimitCase{
            "slow body",
            "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nab",
            ""},
        LimitCase{"malformed", "GET /echo HTTP/9.x\r\n\r\n",
                  "HTTP/1.1 400 Bad Request"},
        LimitCase{"silent client", "", ""}));

// A client that dribbles its header byte by byte still meets the deadline
// of the whole header.
TEST(Limits, HeaderDeadlineCoversTheWholeHeader) {
  Application app = testing::echo_app();
  ServerRunner runner(app, short_limits());
  RawClient client(runner.port());
  std::string text = request_text("GET", "/echo");
  bool closed = false;
  for (char ch : text) {
    if (!client.send(std::string(1, ch)) || client.readable_within(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
}

TEST(Limits, ExpectContinueWithinTheLimitIsServed) {
  Application app = testing::echo_app();
  ServerLimits limits = short_limits();
  limits.body_timeout = 5s;  // however long this client takes to go on
  ServerRunner runner(app, limits);
  RawClient client(runner.port());
  ASSERT_TRUE(
      client.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                  "Content-Length: 3\r\n\r\n"));
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 100 Continue");
  r = client.exchange("abc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST abc");
}

// An empty chunked body may arrive a byte at a time; Boost 1.81's parser
// asserts on a 4-byte last chunk (a wrong check, fixed in later Beast),
// which must not abort the service.
TEST(Framing, LastChunkInPiecesIsServed) {
  Application app = testing::echo_app();
  ServerRunner runner(app);
  RawClient client(runner.port());
  ASSERT_TRUE(client.send(
      "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"));
  for (const char* piece : {"0\r\n", "\r", "\n"}) {
    EXPECT_FALSE(client.readable_within(100ms));  // paced, read one by one
    ASSERT_TRUE(client.send(piece));
  }
  auto r = client.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST ");
}

TEST(KeepAlive, RequestsRunOneAfterAnotherOnOneThread) {
  std::mutex mu;
  std::set<std::thread::id> threads;
  Application app;
  app.route("/n/<i>", {"POST"}, [&](Request& r) {
    std::lock_guard lock(mu);
    threads.insert(std::this_thread::get_id());
    return Response::text(200,
                          std::string(r.route_param("i")) + ":" + r.body());
  });
  ServerLimits limits = short_limits();
  limits.idle_timeout = 3s;  // however long this client takes to go on
  ServerRunner runner(app, limits);
  RawClient client(runner.port());
  // Two requests in one write (pipelined), then a third.
  ASSERT_TRUE(client.send(request_text("POST", "/n/1", {}, "a") +
                          request_text("POST", "/n/2", {}, "b")));
  auto r1 = client.read_response();
  auto r2 = client.read_response();
  auto r3 = client.exchange(request_text("POST", "/n/3", {}, "c"));
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->body + r2->body + r3->body, "1:a2:b3:c");
  EXPECT_EQ(threads.size(), 1u);
  // An idle keep-alive connection is closed after the idle limit.
  EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
}

TEST(KeepAlive, ConnectionCloseAndHttp10EndTheConnection) {
  Application app = testing::echo_app();
  ServerRunner runner(app);
  for (std::string text :
       {request_text("GET", "/echo", {{"Connection", "close"}}),
        std::string("GET /echo HTTP/1.0\r\n\r\n")}) {
    RawClient client(runner.port());
    auto r = client.exchange(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET ");
    EXPECT_TRUE(client.closed_within(korvane::testing::kPatience));
  }
}

// Deadlines no waiting client reaches within a test: only the stop can
// end its connection.
ServerLimits patient_limits() {
  ServerLimits limits;
  limits.first_header_timeout = std::chrono::hours(1);
  limits.header_timeout = std::chrono::hours(1);
  limits.body_timeout = std::chrono::hours(1);
  limits.idle_timeout = std::chrono::hours(1);
  return limits;
}

// The stop closes at once every connection that runs no request, whatever
// it waits for (a first byte, the rest of a TLS handshake, of a header or
// of a body, the next request), so that the server's threads end without
// waiting on clients; a request still arriving leaves a line. A request
// running at the stop is answered. Plain and TLS.
class StopTest : public ::testing::TestWithParam<bool> {};

TEST_P(StopTest, ClosesEveryConnectionThatRunsNoRequest) {
  const bool tls = GetParam();
  testing::TempDir dir;
  std::optional<TlsFiles> files;
  if (tls) files = testing::make_certificate(dir, "server");
  const std::string cert = files ? files->cert_file : std::string();
  logger::CaptureSink capture;
  std::promise<void> entered;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  Application app = testing::echo_app();
  app.route("/held", {"GET"}, [&](Request&) {
    entered.set_value();
    release.wait_for(korvane::testing::kPatience);
    return Response::text(200, "done");
  });
  ServerRunner runner(app, patient_limits(), files);
  RawClient silent(runner.port());
  RawClient idle(runner.port(), cert);
  ASSERT_TRUE(idle.exchange(request_text("GET", "/echo")));
  RawClient header(runner.port(), cert);
  ASSERT_TRUE(header.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  RawClient body(runner.port(), cert);
  ASSERT_TRUE(body.send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"));
  // The start of a TLS record that announces more than it brings.
  std::optional<RawClient> hello;
  if (tls) {
    hello.emplace(runner.port());
    ASSERT_TRUE(hello->send(std::string("\x16\x03\x01\x02\x00\x01\x00", 7)));
  }
  RawClient busy(runner.port(), cert);
  ASSERT_TRUE(busy.send(request_text("GET", "/held")));
  entered.get_future().wait();
  // Every byte sent is inside the server: each connection is in the
  // phase its client left it in.
  ASSERT_TRUE(korvane::testing::eventually(
      [&] { return korvane::testing::unread_bytes(runner.port()) == 0u; }));
  runner.stop();
  std::vector<RawClient*> waiting = {&silent, &idle, &header, &body};
  if (hello) waiting.push_back(&*hello);
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(waiting[i]->closed_within(korvane::testing::kPatience)) << i;
  }
  // The server's threads wait only for the request still running.
  EXPECT_FALSE(runner.server().wait_connections_ended(10ms));
  released.set_value();
  auto r = busy.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(
      runner.server().wait_connections_ended(korvane::testing::kPatience));
  // One line for each request that was arriving: header, body, handshake.
  int dropped = 0;
  for (const logger::CaptureSink::Line& line : capture.lines()) {
    if (line.text ==
        "Dropped a request from 127.0.0.1 unanswered: closed "
        "at shutdown") {
      ++dropped;
    }
  }
  EXPECT_EQ(dropped, tls ? 3 : 2);
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, StopTest, ::testing::Bool());

}  // namespace
}  // namespace korvane::http
