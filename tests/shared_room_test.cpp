// Room the service shares between clients, against the real binary over
// raw sockets: authenticated clients that declare the largest bodies and
// send none of them do not hold back another client's body.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "testing/patience.h"
#include "tests/attack_testutil.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::StartsWith;

constexpr char kAnnKey[] = "RoomKeyAnn-51c3";
constexpr char kBobKey[] = "RoomKeyBob-07e9";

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

  // What the server answered before the body: up to the blank line.
  std::string interim() {
    std::string got;
    char c;
    while (fd_ >= 0 && got.find("\r\n\r\n") == std::string::npos &&
           ::recv(fd_, &c, 1, 0) == 1) {
      got += c;
    }
    return got;
  }

 private:
  int fd_ = -1;
};

class SharedRoomE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new ServiceDir();
    s_->dir.write("aliases/a.yaml",
                  process_alias("echo", "echo hello") +
                      "  parameters:\n    pad: {}\n    a: {}\n");
    s_->dir.write("auth/users.yaml", user_file("ann", "[echo]", kAnnKey) +
                                         user_file("bob", "[echo]", kBobKey));
    service_ = s_->start().release();
    ASSERT_TRUE(wait_until_serving(*s_, *service_)) << service_->err();
  }
  static void TearDownTestSuite() {
    delete service_;
    delete s_;
  }

  static ServiceDir* s_;
  static Process* service_;
};

ServiceDir* SharedRoomE2eTest::s_ = nullptr;
Process* SharedRoomE2eTest::service_ = nullptr;

// Seven (then six) of ann's connections declare 10 MiB bodies, are told
// to go on (100 Continue: the server reads their bodies) and send nothing;
// bob's 20 KiB JSON body and a 10-byte chunked body are answered all the
// same.
TEST_F(SharedRoomE2eTest, DeclaredBodiesHoldNoRoom) {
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
    std::vector<std::unique_ptr<Held>> holders;
    for (std::size_t i = 0; i < c.holders; ++i) {
      holders.push_back(std::make_unique<Held>(s_->port, holder_head));
      ASSERT_THAT(holders.back()->interim(), StartsWith("HTTP/1.1 100 "));
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string wire = raw_http(s_->port, c.request);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
            .count();
    EXPECT_THAT(wire, StartsWith("HTTP/1.1 200 ")) << wire.substr(0, 200);
    std::cout << c.name << " beside " << c.holders
              << " declared 10 MiB bodies: answered in " << seconds << " s\n";
  }
}

}  // namespace
}  // namespace korvane::e2e
