// Room the service shares between clients, against the real binary over
// raw sockets: authenticated clients that declare the largest bodies and
// send none of them do not hold back another client's body; one user
// filling the run slots holds back neither the health check nor another
// user's run, and its requests that find no slot in time are answered 503.
// Where a phase exists under TLS too, the test runs plain and over TLS.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "api/http_testutil.h"
#include "testing/patience.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::StartsWith;

constexpr char kAnnKey[] = "RoomKeyAnn-51c3";
constexpr char kBobKey[] = "RoomKeyBob-07e9";
constexpr char kHealthKey[] = "RoomHealth-9b14";
// The service's run slots (a built-in bound).
constexpr std::size_t kRunSlots = 256;

// A connection that sent a request header and waits; closed when
// destroyed.
class Held {
 public:
  Held(int port, const std::string& head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{korvane::testing::kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Whether the server has sent something (or closed) yet.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && ::poll(&p, 1, 0) == 1;
  }
  // Everything until the server closes.
  std::string rest() {
    std::string got;
    char buf[4096];
    ssize_t n;
    while (fd_ >= 0 && (n = ::recv(fd_, buf, sizeof buf, 0)) > 0) {
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

// The aliases and users of the service: ann may run echo and hold, bob
// echo.
void write_service_files(ServiceDir& s) {
  s.dir.mkdir("fifos");
  // A run that waits, without polling, until a line is written to its
  // own FIFO.
  const std::string fifo = s.dir.file("fifos") + "/$$";
  std::string hold = process_alias(
      "hold", "mkfifo " + fifo + " && read x < " + fifo + "; rm -f " + fifo);
  hold.replace(hold.find("timeout: 20"), 11, "timeout: 600");
  s.dir.write("aliases/a.yaml", process_alias("echo", "echo hello") +
                                    "  parameters:\n    pad: {}\n    a: {}\n" +
                                    hold);
  s.dir.write("auth/users.yaml", user_file("ann", "[echo, hold]", kAnnKey) +
                                     user_file("bob", "[echo]", kBobKey));
}

class SharedRoomE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    write_service_files(*s_);
    service_ =
        s_->start({}, {{"KORVANE_HEALTH_API_KEY", kHealthKey}}).release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
  }

  // The FIFOs of the runs of "hold" under way.
  static std::vector<std::string> fifos() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(s_->dir.file("fifos"), ec)) {
      out.push_back(entry.path().string());
    }
    return out;
  }

  static ServiceDir* s_;
  static Process* service_;
};

ServiceDir* SharedRoomE2eTest::s_ = nullptr;
Process* SharedRoomE2eTest::service_ = nullptr;

// The same service over plain HTTP and over TLS (material made here),
// one for each test.
class SharedRoomRowsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    write_service_files(s_);
    std::vector<std::string> args;
    if (GetParam()) {
      // For 127.0.0.1, which the client checks.
      const auto files = http::testing::make_certificate(s_.dir, "tls");
      cert_ = files.cert_file;
      args = {"--ssl-enabled", "1",         "--ssl-cert",
              cert_,           "--ssl-key", files.key_file};
    }
    service_ = s_.start(args);
    ASSERT_TRUE(wait_until_serving(s_, *service_, cert_)) << service_->err();
  }
  // A client on a new connection, speaking TLS in the TLS row.
  std::unique_ptr<http::testing::RawClient> client() {
    return std::make_unique<http::testing::RawClient>(
        static_cast<uint16_t>(s_.port), cert_);
  }

  ServiceDir s_;
  std::string cert_;
  std::unique_ptr<Process> service_;
};

// Seven (then six) of ann's connections declare 10 MiB bodies, are told
// to go on (100 Continue: the server reads their bodies) and send nothing;
// bob's 20 KiB JSON body and a 10-byte chunked body are answered all the
// same.
TEST_P(SharedRoomRowsTest, DeclaredBodiesHoldNoRoom) {
  const std::string holder_head =
      std::string("POST /v1/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: ") +
      kAnnKey +
      "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: 10485760\r\n\r\n";
  const std::string json =
      "{\"pad\": \"" + std::string(20 * 1024 - 12, 'p') + "\"}";
  const std::string bob = std::string("X-API-Key: ") + kBobKey + "\r\n";
  struct Case {
    const char* name;
    std::size_t holders;
    std::string request;
  };
  const Case cases[] = {
      {"20 KiB JSON body", 7,
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bob +
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(json.size()) + "\r\n\r\n" + json},
      {"10-byte chunked body", 6,
       "POST /v1/echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + bob +
           "Content-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\n\r\na\r\n{\"a\": "
           "\"b\"}\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<http::testing::RawClient>> holders;
    for (std::size_t i = 0; i < c.holders; ++i) {
      holders.push_back(client());
      const auto go_on = holders.back()->exchange(holder_head);
      ASSERT_TRUE(go_on);
      ASSERT_THAT(go_on->status_line, StartsWith("HTTP/1.1 100 "));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto answer = client()->exchange(c.request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    ASSERT_TRUE(answer);
    EXPECT_THAT(answer->status_line, StartsWith("HTTP/1.1 200 "));
    std::cout << c.name << " beside " << c.holders
              << " declared 10 MiB bodies: answered in " << seconds << " s\n";
  }
}

// A request whose header does not arrive in time is dropped unanswered,
// and leaves an application log line saying so.
TEST_P(SharedRoomRowsTest, DroppedRequestLeavesALogLine) {
  const auto partial = client();
  ASSERT_TRUE(partial->send("POST /v1/echo HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE(partial->read_response());  // no answer
  EXPECT_TRUE(partial->closed_within(korvane::testing::kPatience));
  EXPECT_TRUE(testutil::eventually([&] {
    return s_.app_log().find(
               "Dropped a request from 127.0.0.1 unanswered: "
               "not complete in time") != std::string::npos;
  }));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, SharedRoomRowsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// Ends the run waiting on `fifo`.
void release(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t n = ::write(fd, "go\n", 3);
  ::close(fd);
}

// ann fills every run slot with runs that wait, and more of her requests
// wait for a slot. The health check is answered; bob's run is served while
// ann's requests still wait (a slot given back goes to the user holding
// fewest); ann's requests that find no slot within their patience are
// answered 503 with Retry-After, logged and audited.
TEST_F(SharedRoomE2eTest, RunSlotsAreSharedByUser) {
  const std::size_t extra = 8;
  const std::string ann_hold =
      std::string(
          "POST /v1/hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
          "X-API-Key: ") +
      kAnnKey + "\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<Held>> ann;
  for (std::size_t i = 0; i < kRunSlots + extra; ++i) {
    ann.push_back(std::make_unique<Held>(s_->port, ann_hold));
  }
  ASSERT_TRUE(testutil::eventually([] { return fifos().size() == kRunSlots; },
                                   korvane::testing::kPatience));

  auto start = std::chrono::steady_clock::now();
  HttpResult health = http("GET", s_->url("/internal/health/check"),
                           {std::string("X-API-Key: ") + kHealthKey});
  const double health_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(health.status, 200) << health.error;

  start = std::chrono::steady_clock::now();
  Held bob(s_->port, std::string("POST /v1/echo HTTP/1.1\r\nHost: x\r\n"
                                 "Connection: close\r\nX-API-Key: ") +
                         kBobKey + "\r\nContent-Length: 0\r\n\r\n");
  // Slots come back one at a time until bob has one: each goes to bob
  // once his request waits, or else to one of ann's waiting requests.
  for (std::size_t i = 0; i <= extra && !bob.readable(); ++i) {
    const std::vector<std::string> waiting = fifos();
    ASSERT_FALSE(waiting.empty());
    release(waiting.front());
    ASSERT_TRUE(testutil::eventually(
        [&] {
          const std::vector<std::string> now = fifos();
          return bob.readable() || (now.size() == kRunSlots &&
                                    std::find(now.begin(), now.end(),
                                              waiting.front()) == now.end());
        },
        korvane::testing::kPatience));
  }
  const std::string bob_answer = bob.rest();
  const double bob_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_THAT(bob_answer, StartsWith("HTTP/1.1 200 ")) << bob_answer;

  // ann's requests still waiting run out of patience.
  ASSERT_TRUE(testutil::eventually(
      [] {
        return s_->app_log().find(
                   "No run slot for alias 'hold' of user 'ann'") !=
               std::string::npos;
      },
      korvane::testing::kPatience));
  // The line is logged before the answer is written: the answers are
  // read as they come.
  std::size_t refused = 0;
  std::vector<bool> read(ann.size(), false);
  testutil::eventually(
      [&] {
        for (std::size_t i = 0; i < ann.size(); ++i) {
          if (read[i] || !ann[i]->readable()) continue;
          read[i] = true;
          const std::string wire = ann[i]->rest();
          if (wire.starts_with("HTTP/1.1 503 ")) {
            ++refused;
            EXPECT_THAT(wire, ::testing::HasSubstr("Retry-After: 5\r\n"));
          }
        }
        return refused >= 1;
      },
      korvane::testing::kPatience);
  EXPECT_GE(refused, 1u);
  const std::string audit =
      testutil::read_file(s_->dir.file("logs/audit.log")).value_or("");
  EXPECT_THAT(audit, ::testing::HasSubstr("user=ann alias=hold"));
  EXPECT_THAT(audit, ::testing::ContainsRegex(
                         "user=ann alias=hold duration_ms=[0-9]+ status=503 "
                         "app_code=service_unavailable"));
  std::cout << "beside " << kRunSlots << " runs of one user in flight and "
            << extra << " waiting: health answered in " << health_seconds
            << " s, another user's run in " << bob_seconds << " s; " << refused
            << " waiting requests answered 503\n";
  for (const std::string& fifo : fifos()) release(fifo);
}

}  // namespace
}  // namespace korvane::e2e
