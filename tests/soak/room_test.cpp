// Room shared between clients under pressure, against the real binary:
// authenticated connections that declare the largest bodies and send none
// beside another client's small body, and one user's crowd of runs beside
// the health check and another user's request. Each scenario prints its
// figures on "[soak]" lines. Short counts by default (part of the test run,
// no time goals); KORVANE_SOAK_FULL=1 runs the full counts and holds the
// 2 s goals (`make soak`).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "korvane/testutil.h"
#include "tests/service_testutil.h"
#include "tests/soak/flood_client.h"
#include "tests/soak/soak_run.h"

namespace korvane::e2e {
namespace {

using soak::full_run;

double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A connection that sent `head` and then nothing; closed when destroyed.
class Holder {
 public:
  Holder(int port, const std::string& head) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{kPatience.count(), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, head.data(), head.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(head.size())) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Holder() {
    if (fd_ >= 0) ::close(fd_);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // What the server sent up to the first blank line.
  std::string head() {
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

class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const rlim_t files = soak::raise_descriptor_limit();
    ASSERT_GE(files, 1300u) << "too few descriptors for the test";
    s_.dir.mkdir("started");
    // Each run of hold leaves a file as it starts, then takes a while.
    s_.dir.write(
        "aliases/a.yaml",
        process_alias("echo", "echo hello") + "  parameters:\n    pad: {}\n" +
            process_alias("hold",
                          "touch " + s_.dir.file("started") + "/$$ && sleep " +
                              (full_run() ? "5" : "1") + " && echo held"));
    s_.dir.write("auth/users.yaml",
                 user_file("ann", "[echo, hold]", "key-ann") +
                     user_file("bob", "[echo]", "key-bob"));
    process_ = s_.start();
    ASSERT_TRUE(wait_until_serving(s_, *process_)) << process_->err();
  }

  // bob's echo with `body` as JSON, on a new connection; the seconds it
  // took are put in `seconds`.
  std::string bob_echo(const std::string& body, double* seconds) {
    const load::PacedOutcome o = load::send_paced(
        s_.port, false,
        {{"POST /v1/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: key-bob\r\n"
          "Connection: close\r\nContent-Type: application/json\r\n"
          "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body,
          {}}});
    *seconds = o.seconds;
    return o.answer.empty() ? o.error : o.answer;
  }

  // Runs of hold started so far.
  std::size_t runs_started() const {
    std::size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(s_.dir.file("started"), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  ServiceDir s_;
  std::unique_ptr<testutil::Process> process_;
};

// Seven of ann's connections declare 10 MiB bodies, are told to go on and
// send nothing; bob's 20 KiB JSON body is answered all the same. Goal:
// within 2 s.
TEST_F(RoomTest, SmallBodyPassesDeclaredLargeOnes) {
  const std::string holder_head =
      "POST /v1/echo HTTP/1.1\r\nHost: x\r\nX-API-Key: key-ann\r\n"
      "Content-Type: application/json\r\nExpect: 100-continue\r\n"
      "Content-Length: 10485760\r\n\r\n";
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < 7; ++i) {
    holders.push_back(std::make_unique<Holder>(s_.port, holder_head));
    ASSERT_TRUE(holders.back()->head().starts_with("HTTP/1.1 100 "));
  }
  const std::string json =
      "{\"pad\": \"" + std::string(20 * 1024 - 12, 'p') + "\"}";
  double seconds = 0;
  const std::string answer = bob_echo(json, &seconds);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  std::cout << "[soak] a 20 KiB body beside 7 declared 10 MiB bodies that "
               "send nothing: answered in "
            << seconds << " s; load " << load_average() << std::endl;
  if (full_run()) {
    EXPECT_LE(seconds, 2.0);
  }
}

// ann opens many connections that each ask for a run, far more than the
// run slots. The health check is answered and so is bob's request. Goal:
// the health check within 2 s.
TEST_F(RoomTest, HealthAndAnotherUserBesideOneUsersRuns) {
  const std::size_t count = full_run() ? 1030 : 300;
  const std::string hold =
      "POST /v1/hold HTTP/1.1\r\nHost: x\r\nX-API-Key: key-ann\r\n"
      "Connection: close\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<Holder>> ann;
  for (std::size_t i = 0; i < count; ++i) {
    ann.push_back(std::make_unique<Holder>(s_.port, hold));
  }
  // Every run slot is taken.
  constexpr std::size_t kRunSlots = 256;
  ASSERT_TRUE(testutil::eventually([&] { return runs_started() >= kRunSlots; },
                                   kPatience));
  auto start = std::chrono::steady_clock::now();
  const HttpResult health = http("GET", s_.url("/internal/health/check"));
  const double health_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(health.status, 200) << health.error;
  double bob_seconds = 0;
  const std::string answer = bob_echo(R"({"pad": "x"})", &bob_seconds);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ")) << answer.substr(0, 200);
  std::cout << "[soak] beside " << count << " of one user's requests for "
            << (full_run() ? 5 : 1) << " s runs (" << kRunSlots
            << " run slots): health answered in " << health_seconds
            << " s, another user's request in " << bob_seconds << " s; load "
            << load_average() << std::endl;
  if (full_run()) {
    EXPECT_LE(health_seconds, 2.0);
  }
  EXPECT_TRUE(process_->running());
}

}  // namespace
}  // namespace korvane::e2e
