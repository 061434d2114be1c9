// The load client against a scripted server on the loopback: each way an
// answer can end is counted where the soak tests look for it.

#include "tests/soak/load_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace korvane::load {
namespace {

using namespace std::chrono_literals;

// Accepts connections and answers each request read with `reply`; closes
// a connection after `close_after` answers on it (0: never).
class ScriptedServer {
 public:
  // Binds a zeroed address, so port 0 lets the kernel pick a free loopback port; getsockname then
  // reads back the chosen port for port().
  ScriptedServer(std::string reply, int close_after)
      : reply_(std::move(reply)), close_after_(close_after) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only once the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown makes the blocked accept fail, so serve returns and join completes; the socket is
  // closed only after the thread has ended.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (true) {
      int conn = ::accept(fd_, nullptr, nullptr);
      // Fails once the destructor has shut the socket down, which ends the loop.
      if (conn < 0) return;
      // The connection's thread holds copies: it may outlive the server.
      std::thread(answer, conn, reply_, close_after_).detach();
    }
  }
  static void answer(int conn, std::string reply, int close_after) {
    std::string pending;
    char buf[4096];
    for (int answered = 0;;) {
      size_t end;
      // Reads until a full header block is buffered; end of stream or an error closes the
      // connection.
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) {
          ::close(conn);
          return;
        }
        pending.append(buf, static_cast<size_t>(n));
      }
      // Example: headers ending at offset 100 drop bytes 0 to 105, leaving any next pipelined
      // request at the front of `pending`.
      pending.erase(0, end + 4 + 2);  // the test's body is "{}"
      ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
      // With close_after 0 the count never equals it, so the client decides when to close; with 1
      // the connection closes right after the first answer.
      if (++answered == close_after) break;
    }
    ::close(conn);
  }

  std::string reply_;
  int close_after_;
  int fd_;
  int port_;
  std::thread thread_;
};

// A scripted reply and how many of the run's four requests should land in each Outcome count, in
// the order the test checks them.
struct Case {
  const char* name;
  std::string reply;
  int close_after;
  uint64_t ok, other_status, wrong_body, unanswered, broken, hung;
};

// Lets gtest name a failing case by its name instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class LoadClientTest : public ::testing::TestWithParam<Case> {};

// One connection sends four requests in a row, and each answer must be complete within 300 ms.
TEST_P(LoadClientTest, CountsEachEnding) {
  const Case& c = GetParam();
  ScriptedServer server(c.reply, c.close_after);
  Options o;
  o.port = server.port();
  o.request = post_request("/v1/x", {"X-API-Key: k"}, "{}");
  o.connections = 1;
  o.total_requests = 4;
  o.expected_body = "hi\n";
  o.answer_limit = 300ms;
  Outcome out = run(o);
  EXPECT_EQ(out.count(200), c.ok) << out.summary();
  // The answers with any status other than 200.
  EXPECT_EQ(out.answered() - out.count(200), c.other_status) << out.summary();
  EXPECT_EQ(out.wrong_body, c.wrong_body) << out.summary();
  EXPECT_EQ(out.unanswered, c.unanswered) << out.summary();
  EXPECT_EQ(out.broken, c.broken) << out.summary();
  EXPECT_EQ(out.hung, c.hung) << out.summary();
  // One latency sample for each answer, none for the other endings.
  EXPECT_EQ(out.latencies_us.size(), out.answered());
}

// ClosedUnread: two requests answered, and two find the connection already closed. CutOff declares
// 9 body bytes, sends 3 and closes, so all four are broken. NoEnd sends 1 of 3 bytes and stays
// open, so all four hang past the limit. WrongBody is still a 200 answer, so it counts both there
// and as a wrong body.
INSTANTIATE_TEST_SUITE_P(
    Endings, LoadClientTest,
    ::testing::Values(
        Case{"Sized", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhi\n", 0, 4,
             0, 0, 0, 0, 0},
        Case{"Chunked",
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
             "2\r\nhi\r\n1\r\n\n\r\n0\r\n\r\n",
             0, 4, 0, 0, 0, 0, 0},
        Case{"OtherStatus",
             "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 1\r\n\r\nx",
             0, 0, 4, 0, 0, 0, 0},
        Case{"WrongBody", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nho\n", 0,
             4, 0, 4, 0, 0, 0},
        // Every second request finds its connection closed unread.
        Case{"ClosedUnread", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhi\n",
             1, 2, 0, 0, 2, 0, 0},
        Case{"CutOff", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhi\n", 1, 0,
             0, 0, 0, 4, 0},
        Case{"NoEnd", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nh", 0, 0, 0,
             0, 0, 0, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadClient, RefusedConnectionsEndTheRunWhenAsked) {
  int port;
  {
    // The server lives only inside this scope, so after it the port most likely refuses
    // connections.
    ScriptedServer gone("", 0);
    port = gone.port();
  }
  Options o;
  o.port = port;
  o.request = post_request("/v1/x", {}, "{}");
  o.connections = 4;
  o.duration = 10s;
  o.end_on_refused = true;
  Outcome out = run(o);
  EXPECT_EQ(out.answered() + out.broken + out.unanswered, 0u);
  // Refusal ends the run well before its 10 s duration.
  EXPECT_LT(out.seconds, 5.0);
}

}  // namespace
}  // namespace korvane::load
