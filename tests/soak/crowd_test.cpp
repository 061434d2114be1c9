// One client crowding the front door of the real binary on the loopback,
// while a second one times valid requests or the service's peak memory is
// watched: partial headers, complete headers with bodies that never come
// (with and without credentials), large bodies without credentials, and
// large authenticated uploads sent slowly. Each scenario prints its
// figures on "[soak]" lines. Short counts by default (part of the test
// run); KORVANE_SOAK_FULL=1 runs the full counts and holds the targets
// (`make soak`, on the release build).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "korvane/testutil.h"
#include "tests/service_testutil.h"
#include "tests/soak/load_client.h"
#include "tests/soak/soak_run.h"

namespace korvane::e2e {
namespace {

using soak::full_run;

using namespace std::chrono_literals;

double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

constexpr std::size_t kTenMiB = 10 * 1024 * 1024;
// The service's default memory for request bodies (see the README).
constexpr long kBodyTotalMiB = 320;

const std::string kStalled =
    "POST /v1/echo HTTP/1.1\r\nHost: x\r\n"
    "Content-Type: application/json\r\nContent-Length: ";

class CrowdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    raise_descriptor_limit();
    write_files();
    process_ = s_.start();
    ASSERT_TRUE(wait_until_serving(s_, *process_)) << process_->err();
  }
  static void raise_descriptor_limit() {
    const rlim_t files = soak::raise_descriptor_limit();
    ASSERT_GE(files, full_run() ? 4500u : 1300u)
        << "too few descriptors for the test";
  }
  void write_files() {
    s_.dir.write("auth/users.yaml",
                 user_file("ann", "[echo, keep]", "key-ann"));
    // keep takes any value and runs without it in its command.
    s_.dir.write("aliases/a.yaml",
                 "echo:\n  type: process\n  mode: inline\n  parameters:\n"
                 "    message:\n      validator: '[a-z]{1,20}'\n"
                 "  command: echo {message}\n  timeout: 30\n" +
                     std::string(kStdoutOutput) +
                     "keep:\n  type: process\n  mode: inline\n"
                     "  parameters:\n    message: {}\n"
                     "  command: echo kept\n  timeout: 30\n" +
                     std::string(kStdoutOutput));
  }
  virtual HttpResult valid_request() {
    return call_alias(s_, "echo", R"({"message":"hi"})");
  }

  long peak_kib() const { return load::peak_memory_kib(process_->pid()); }

  // Times 20 valid requests, each on a new connection; answers how many
  // were answered 200 within 2 s and prints the figures.
  int time_valid_requests(const std::string& what, std::size_t closed,
                          int tries = 20) {
    std::vector<double> seconds;
    int within = 0;
    for (int i = 0; i < tries; ++i) {
      const auto begin = std::chrono::steady_clock::now();
      HttpResult r = valid_request();
      const double took = std::chrono::duration<double>(
                              std::chrono::steady_clock::now() - begin)
                              .count();
      seconds.push_back(took);
      EXPECT_EQ(r.status, 200) << what << ", try " << i << ": " << r.error;
      if (r.status == 200 && took <= 2.0) ++within;
    }
    std::sort(seconds.begin(), seconds.end());
    std::cout << "[soak] valid requests beside " << what << ": " << within
              << "/" << tries << " within 2 s, median "
              << seconds[seconds.size() / 2] << " s, worst " << seconds.back()
              << " s; " << closed << " crowding connections closed; load "
              << load_average() << std::endl;
    return within;
  }

  ServiceDir s_;
  std::unique_ptr<testutil::Process> process_;
};

// Each crowd holds more connections than the service serves, reopening
// those it closes. Target: every valid request answered within 2 s.
TEST_F(CrowdTest, ValidRequestsBesideACrowd) {
  struct Crowd {
    std::string what;
    std::size_t count;
    std::string head;
  };
  // Each crowd is larger than the cap of 1024.
  const std::string stalled = kStalled + "1000\r\n";
  std::vector<Crowd> crowds = {{"partial headers", full_run() ? 4000u : 1100u,
                                load::kPartialRequestLine}};
  for (std::size_t count : full_run() ? std::vector<std::size_t>{1100, 4000}
                                      : std::vector<std::size_t>{1100}) {
    crowds.push_back(
        {"stalled bodies without credentials", count, stalled + "\r\n"});
    crowds.push_back({"stalled bodies with credentials", count,
                      stalled + "X-API-Key: key-ann\r\n\r\n"});
  }
  for (const Crowd& crowd : crowds) {
    const std::string what =
        std::to_string(crowd.count) + " connections with " + crowd.what;
    load::SlowClients slow(s_.port, crowd.count, crowd.head);
    // The whole crowd is in place and the service is closing some of it.
    ASSERT_TRUE(testutil::eventually(
        [&] {
          return slow.opened() >= crowd.count + 50 && slow.closed() >= 50;
        },
        120s));
    const int within = time_valid_requests(what, slow.closed());
    if (full_run()) {
      EXPECT_EQ(within, 20) << what;
    }
  }
  EXPECT_TRUE(process_->running());
}

// A health check with `extra` more fields, as a crowd pipelines it.
std::string health_check(int extra) {
  std::string text = "GET /internal/health/check HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < extra; ++i) {
    text += "X-Field-" + std::to_string(i) + ": value\r\n";
  }
  return text + "\r\n";
}

// One phase of a connection that a crowd without credentials holds.
struct Phase {
  const char* name;
  std::string head;
  std::size_t feed;
  bool repeat = false;
  bool read = true;
  // Over TLS too the client sends nothing, not even its handshake.
  bool silent = false;
  // Goals of memory a connection, in KiB (0: only the general bound).
  double plain_kib = 0;
  double tls_kib = 0;
};

// Memory a connection may hold: one that waits over plain HTTP, one idle
// over TLS, one over TLS being read or written; any other no more than
// 50 MiB a thousand connections.
constexpr double kPlainWaitingKib = 4;
constexpr double kTlsIdleKib = 20;
constexpr double kTlsBusyKib = 40;
constexpr double kAnyKib = 50;

std::vector<Phase> phases() {
  return {
      {"accept queue and TLS handshake (connected, nothing sent)", "", 0, false,
       true, true, kPlainWaitingKib, kTlsIdleKib},
      {"partial header", load::kPartialRequestLine, 0, false, true, false,
       kPlainWaitingKib, kTlsBusyKib},
      {"pipelined 500-field headers", health_check(499), 64 * 1024, true, true,
       false, 0, kTlsBusyKib},
      {"pipelined 99-field health checks", health_check(98), 64 * 1024, true,
       true, false, 0, kTlsBusyKib},
      {"stalled body", kStalled + "1000\r\n\r\n", 0, false, true, false,
       kPlainWaitingKib, kTlsBusyKib},
      {"answer not read", health_check(0), 64 * 1024, true, false, false, 0,
       kTlsBusyKib},
      {"keep-alive idle", health_check(0), 0, false, true, false,
       kPlainWaitingKib, kTlsIdleKib},
  };
}

// Each phase of a connection, over plain HTTP and TLS: 4,000 connections
// in that phase while the service's memory is watched, then a crowd of
// 4,000 of them (reopening those the service closes) while 20 valid
// requests are timed. Targets: 20 of 20 within 2 s, and the memory a
// connection holds within its phase's goal.
class CrowdPhaseTest : public CrowdTest,
                       public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    tls_ = GetParam();
    raise_descriptor_limit();
    write_files();
    if (tls_) {
      const std::string key = testutil::make_key_pem();
      cert_ = s_.dir.write(
          "tls.crt", testutil::make_cert_pem(key, "127.0.0.1", -60, 86400));
      s_.dir.write("tls.key", key);
    }
  }
  // A fresh service for each phase: memory a phase took is not given back.
  void restart() {
    if (process_) {
      process_->signal(SIGTERM);
      process_->wait();
    }
    process_ = tls_ ? s_.start({"--ssl-enabled", "1", "--ssl-cert", cert_,
                                "--ssl-key", s_.dir.file("tls.key")})
                    : s_.start();
    ASSERT_TRUE(wait_until_serving(s_, *process_, cert_)) << process_->err();
  }
  HttpResult valid_request() override {
    if (!tls_) return CrowdTest::valid_request();
    return http("POST",
                "https://127.0.0.1:" + std::to_string(s_.port) + "/v1/echo",
                {"X-API-Key: key-ann", "Content-Type: application/json"},
                R"({"message":"hi"})", cert_);
  }
  // The highest resident memory seen over `span` less `before`, in MiB.
  double growth_over(long before, std::chrono::milliseconds span) {
    long highest = before;
    for (auto end = std::chrono::steady_clock::now() + span;
         std::chrono::steady_clock::now() < end;) {
      highest = std::max(highest, load::memory_kib(process_->pid()));
      std::this_thread::sleep_for(100ms);
    }
    return (highest - before) / 1024.0;
  }

  bool tls_ = false;
  std::string cert_;
};

// Descriptors the process holds open.
long open_files(int pid) {
  long count = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(
           "/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// KORVANE_SOAK_PHASE, when set, runs only the phases whose name holds it.
bool phase_selected(const Phase& phase) {
  const char* only = std::getenv("KORVANE_SOAK_PHASE");
  return only == nullptr ||
         std::string(phase.name).find(only) != std::string::npos;
}

TEST_P(CrowdPhaseTest, EveryPhaseLeavesRoomAndMemory) {
  const char* over = tls_ ? "TLS" : "plain HTTP";
  const std::size_t crowd = full_run() ? 4000 : 100;
  const std::size_t watched = full_run() ? 4000 : 50;
  for (const Phase& phase : phases()) {
    if (!phase_selected(phase)) continue;
    SCOPED_TRACE(phase.name);
    // The short run shares one service among the phases.
    if (full_run() || !process_) restart();
    const load::CrowdStyle style{tls_ && !phase.silent, phase.repeat,
                                 phase.read};
    const long before = load::memory_kib(process_->pid());
    const long files_before = open_files(process_->pid());
    double growth = 0;
    long files = 0;
    {
      load::SlowClients slow(s_.port, watched, phase.head, phase.feed, style);
      ASSERT_TRUE(
          testutil::eventually([&] { return slow.opened() >= watched; }, 120s));
      growth = growth_over(before, full_run() ? 5s : 1s);
      files = open_files(process_->pid()) - files_before;
    }
    const double kib = growth * 1024 / static_cast<double>(watched);
    const double goal = (tls_ ? phase.tls_kib : phase.plain_kib) > 0
                            ? (tls_ ? phase.tls_kib : phase.plain_kib)
                            : kAnyKib;
    std::cout << "[soak] " << watched << " connections (" << over
              << ") in phase " << phase.name << ": memory grew by " << growth
              << " MiB (" << kib << " KiB a connection, goal " << goal
              << "), descriptors by " << files << " ("
              << static_cast<double>(files) / watched << " a connection); load "
              << load_average() << std::endl;
    if (full_run()) {
      EXPECT_LE(kib, goal) << phase.name;
    }
    const std::string what = std::to_string(crowd) + " connections (" + over +
                             ") in phase " + phase.name;
    load::SlowClients slow(s_.port, crowd, phase.head, phase.feed, style);
    ASSERT_TRUE(
        testutil::eventually([&] { return slow.opened() >= crowd; }, 120s));
    // A span on purpose: requests are timed against a crowd that has been
    // feeding a while, not one just connected; nothing marks that moment.
    std::this_thread::sleep_for(full_run() ? 3s : 500ms);
    const int within =
        time_valid_requests(what, slow.closed(), full_run() ? 20 : 3);
    if (full_run()) {
      EXPECT_EQ(within, 20) << what;
    }
    EXPECT_TRUE(process_->running());
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, CrowdPhaseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

// Clients without credentials declare 10 MiB bodies and send them as fast
// as the service takes them: refused from the header, they cost no body
// memory. Target: peak memory grows by less than 50 MiB.
TEST_F(CrowdTest, LargeBodiesWithoutCredentialsTakeNoMemory) {
  const std::size_t count = full_run() ? 1024 : 100;
  const long before = peak_kib();
  std::size_t closed = 0;
  {
    load::SlowClients crowd(s_.port, count,
                            kStalled + std::to_string(kTenMiB) + "\r\n\r\n",
                            64 * 1024);
    ASSERT_TRUE(testutil::eventually(
        [&] { return crowd.closed() >= 5 * count; }, 120s));
    // A span on purpose: the refusals go on for a while before memory is
    // read, so its peak covers a sustained flood, not just its start.
    std::this_thread::sleep_for(full_run() ? 10s : 1s);
    closed = crowd.closed();
    time_valid_requests(std::to_string(count) +
                            " connections sending 10 MiB bodies without "
                            "credentials",
                        closed);
  }
  const double growth = (peak_kib() - before) / 1024.0;
  std::cout << "[soak] " << count
            << " connections sending 10 MiB bodies without credentials: "
            << closed << " refused, peak memory grew by " << growth << " MiB"
            << std::endl;
  if (full_run()) {
    EXPECT_LT(growth, 50);
  }
  EXPECT_TRUE(process_->running());
}

// One authenticated upload of `size` bytes of JSON, sent in pieces with a
// pause between them; answers the status line, or what went wrong.
std::string slow_upload(int port, std::size_t size) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  auto send_all = [fd](const std::string& bytes) {
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  };
  const std::string open = R"({"message":")";
  const std::string close = R"("})";
  const std::string piece(64 * 1024, 'a');
  std::string outcome = "not connected";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    bool sent =
        send_all(kStalled + std::to_string(size) +
                 "\r\nX-API-Key: key-ann\r\nConnection: close\r\n\r\n" + open);
    for (std::size_t left = size - open.size() - close.size();
         sent && left > 0;) {
      const std::size_t n = std::min(left, piece.size());
      sent = send_all(piece.substr(0, n));
      left -= n;
      std::this_thread::sleep_for(5ms);
    }
    sent = sent && send_all(close);
    char head[12];
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_WAITALL);
    outcome = got > 0 ? std::string(head, static_cast<std::size_t>(got))
                      : (sent ? "no answer" : "send failed");
  }
  ::close(fd);
  return outcome;
}

// Authenticated clients each send a 10 MiB body slowly. Target: peak
// memory grows by no more than the body total plus 50 MiB.
TEST_F(CrowdTest, LargeUploadsStayWithinTheBodyTotal) {
  const int count = full_run() ? 64 : 8;
  const long before = peak_kib();
  std::vector<std::string> outcomes(static_cast<std::size_t>(count));
  std::vector<std::thread> clients;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      outcomes[static_cast<std::size_t>(i)] = slow_upload(s_.port, kTenMiB);
    });
  }
  for (std::thread& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  std::map<std::string, int> counts;
  for (const std::string& o : outcomes) ++counts[o];
  const double growth = (peak_kib() - before) / 1024.0;
  std::cout << "[soak] " << count << " slow authenticated 10 MiB uploads in "
            << seconds << " s:";
  for (const auto& [o, n] : counts) std::cout << " " << n << " x '" << o << "'";
  std::cout << "; peak memory grew by " << growth << " MiB (body total "
            << kBodyTotalMiB << " MiB)" << std::endl;
  // The parameter is far too long for its validator: each is answered 400.
  EXPECT_EQ(counts["HTTP/1.1 400"], count);
  if (full_run()) {
    EXPECT_LE(growth, kBodyTotalMiB + 50);
  }
  EXPECT_TRUE(process_->running());
}

// One request sent whole as fast as the service takes it; answers the
// status line's first 12 bytes, or what went wrong.
std::string send_whole(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string outcome = "not connected";
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char head[12];
    const ssize_t got = ::recv(fd, head, sizeof head, MSG_WAITALL);
    outcome = got > 0 ? std::string(head, static_cast<std::size_t>(got))
                      : (sent == request.size() ? "no answer" : "send failed");
  }
  ::close(fd);
  return outcome;
}

// CPU seconds a process has used so far.
double cpu_seconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command name, which ends at the last ')'.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() <= 12) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct BodyKind {
  const char* name;
  const char* alias;
  const char* content_type;
  std::string open, close;  // around the value of "message"
  const char* status;       // what each request is answered
  char fill = 'a';          // the value's bytes
  // Slow to handle: a body may wait out its turn and be closed unread.
  bool may_wait_out = false;
};

class LargeBodiesTest : public CrowdTest,
                        public ::testing::WithParamInterface<BodyKind> {};

// Authenticated clients each send a 10 MiB body at once, refused by the
// alias's validator or run: every copy the body makes on its way counts
// in the total. Target: peak memory grows by no more than the body total
// plus 50 MiB.
TEST_P(LargeBodiesTest, ConcurrentBodiesStayWithinTheBodyTotal) {
  const BodyKind& kind = GetParam();
  if (kind.may_wait_out && !full_run()) GTEST_SKIP() << "full runs only";
  const std::size_t count = full_run() ? 40 : 2;
  std::string body = kind.open;
  body.append(kTenMiB - kind.open.size() - kind.close.size(), kind.fill);
  body += kind.close;
  const std::string request =
      std::string("POST /v1/") + kind.alias +
      " HTTP/1.1\r\nHost: x\r\nX-API-Key: key-ann\r\nConnection: "
      "close\r\nContent-Type: " +
      kind.content_type + "\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  const long before = peak_kib();
  const double cpu_before = cpu_seconds(process_->pid());
  std::vector<std::string> outcomes(count);
  std::vector<std::thread> clients;
  const auto begin = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    clients.emplace_back(
        [&, i] { outcomes[i] = send_whole(s_.port, request); });
  }
  for (std::thread& t : clients) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin)
          .count();
  std::map<std::string, int> counts;
  for (const std::string& o : outcomes) ++counts[o];
  const double growth = (peak_kib() - before) / 1024.0;
  const double cpu = cpu_seconds(process_->pid()) - cpu_before;
  std::cout << "[soak] " << count << " concurrent authenticated 10 MiB "
            << kind.name << " bodies in " << seconds << " s (" << cpu
            << " s of service CPU):";
  for (const auto& [o, n] : counts) std::cout << " " << n << " x '" << o << "'";
  std::cout << "; peak memory grew by " << growth << " MiB (body total "
            << kBodyTotalMiB << " MiB)" << std::endl;
  const int answered = counts[std::string("HTTP/1.1 ") + kind.status];
  if (kind.may_wait_out) {
    EXPECT_EQ(answered + counts["send failed"] + counts["no answer"],
              static_cast<int>(count));
    EXPECT_GE(answered, static_cast<int>(count) / 2);
  } else {
    EXPECT_EQ(answered, static_cast<int>(count));
  }
  if (full_run()) {
    EXPECT_LE(growth, kBodyTotalMiB + 50);
  }
  EXPECT_TRUE(process_->running());
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LargeBodiesTest,
    ::testing::Values(
        BodyKind{"JSON string (refused)", "echo", "application/json",
                 R"({"message":")", R"("})", "400"},
        BodyKind{"form (refused)", "echo", "application/x-www-form-urlencoded",
                 "message=", "", "400"},
        BodyKind{"JSON string (run)", "keep", "application/json",
                 R"({"message":")", R"("})", "200"},
        BodyKind{"form (run)", "keep", "application/x-www-form-urlencoded",
                 "message=", "", "200"},
        // Each byte that is no UTF-8 grows to three as U+FFFD.
        BodyKind{"multipart of invalid UTF-8 (run)", "keep",
                 "multipart/form-data; boundary=b",
                 "--b\r\nContent-Disposition: form-data; "
                 "name=\"message\"\r\n\r\n",
                 "\r\n--b--\r\n", "200", '\xff', true},
        BodyKind{"JSON number (refused)", "echo", "application/json",
                 R"({"message":1)", "}", "400", '0', true}),
    [](const auto& info) { return std::to_string(info.index); });

}  // namespace
}  // namespace korvane::e2e
