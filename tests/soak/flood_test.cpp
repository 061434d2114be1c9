// A flood of new connections without credentials that send nothing, over
// plain HTTP and TLS, while a second client sends valid requests slowly:
// a 2 MiB upload at 1 MiB/s and a header in three parts over 0.6 s. Each
// slow request must be answered, however many silent connections come;
// when the flood passes the service's connection bound, silent ones are
// closed to admit newcomers, never the slow requests. Short counts by
// default (part of the test run, no time goals); KORVANE_SOAK_FULL=1 runs
// the full flood (`make soak`).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "korvane/testutil.h"
#include "tests/service_testutil.h"
#include "tests/soak/flood_client.h"
#include "tests/soak/soak_run.h"

namespace korvane::e2e {
namespace {

using soak::full_run;

using namespace std::chrono_literals;

// The service's bound on connections served at once (see the README).
constexpr std::size_t kConnectionBound = 8192;

double load_average() {
  double load[1] = {-1};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

struct FloodCase {
  const char* what;
  load::FloodPace pace;
};

std::vector<FloodCase> floods() {
  if (!full_run()) {
    return {{"8,600 at once, then 200 a second", {8600, 200, 8600}}};
  }
  return {{"1,000 a second, up to 6,000 open", {0, 1000, 6000}},
          {"9,000 at once, then 1,000 a second", {9000, 1000, 9000}}};
}

// One kind of slow valid request.
struct SlowKind {
  std::string what;
  std::vector<load::TimedPiece> pieces;
};

std::vector<SlowKind> slow_kinds() {
  // The upload: 2 MiB at 1 MiB/s (short runs: 256 KiB in 0.25 s).
  const std::size_t size = full_run() ? 2u << 20 : 256u << 10;
  const std::string body =
      R"({"message":")" + std::string(size - 14, 'a') + R"("})";
  const std::string upload_head =
      "POST /v1/keep HTTP/1.1\r\nHost: x\r\nX-API-Key: key-ann\r\n"
      "Content-Type: application/json\r\nConnection: close\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  const std::string upload_what =
      full_run() ? "2 MiB uploads at 1 MiB/s" : "256 KiB uploads at 1 MiB/s";
  const double upload_seconds = static_cast<double>(size) / (1 << 20);
  return {
      {"headers in three parts over 0.6 s",
       {{"POST /v1/echo HTTP/1.1\r\nHost: x\r\n", 0ms},
        {"X-API-Key: key-ann\r\nContent-Type: application/json\r\n", 300ms},
        {"Connection: close\r\nContent-Length: 16\r\n\r\n"
         R"({"message":"hi"})",
         600ms}}},
      {upload_what, load::spread(upload_head, body, upload_seconds, 64 * 1024)},
  };
}

class FloodTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const rlim_t files = soak::raise_descriptor_limit();
    // The flood must fill the service's connection bound; a machine that
    // allows fewer descriptors cannot run it.
    if (files < 9600u && !full_run()) {
      GTEST_SKIP() << "needs 9,600 descriptors, the hard limit is " << files;
    }
    ASSERT_GE(files, 9600u) << "too few descriptors for the test";
    s_.dir.write("auth/users.yaml",
                 user_file("ann", "[echo, keep]", "key-ann"));
    s_.dir.write("aliases/a.yaml",
                 "echo:\n  type: process\n  mode: inline\n  parameters:\n"
                 "    message:\n      validator: '[a-z]{1,20}'\n"
                 "  command: echo {message}\n  timeout: 30\n" +
                     std::string(kStdoutOutput) +
                     "keep:\n  type: process\n  mode: inline\n"
                     "  parameters:\n    message: {}\n"
                     "  command: echo kept\n  timeout: 30\n" +
                     std::string(kStdoutOutput));
    std::string cert;
    if (GetParam()) {
      const std::string key = testutil::make_key_pem();
      cert = s_.dir.write(
          "tls.crt", testutil::make_cert_pem(key, "127.0.0.1", -60, 86400));
      s_.dir.write("tls.key", key);
      process_ = s_.start({"--ssl-enabled", "1", "--ssl-cert", cert,
                           "--ssl-key", s_.dir.file("tls.key")});
    } else {
      process_ = s_.start();
    }
    ASSERT_TRUE(wait_until_serving(s_, *process_, cert)) << process_->err();
  }

  ServiceDir s_;
  std::unique_ptr<testutil::Process> process_;
};

// Answered requests of one kind, and the seconds from each one's last
// byte to its answer, sorted.
struct Tally {
  int answered = 0;
  std::vector<double> after_last;
};

std::string figures(const std::string& what, const Tally& t, int tries) {
  std::ostringstream out;
  out << what << " " << t.answered << "/" << tries << " answered";
  if (!t.after_last.empty()) {
    out << " (after the last byte: median "
        << t.after_last[t.after_last.size() / 2] << " s, worst "
        << t.after_last.back() << " s)";
  }
  return out.str();
}

TEST_P(FloodTest, SlowValidRequestsAreAnsweredThroughAFlood) {
  const char* over = GetParam() ? "TLS" : "plain HTTP";
  const int tries = full_run() ? 20 : 2;
  for (const FloodCase& flood_case : floods()) {
    SCOPED_TRACE(flood_case.what);
    const load::FloodPace& pace = flood_case.pace;
    const std::size_t log_before = s_.app_log().size();
    load::Flood flood(s_.port, pace);
    ASSERT_TRUE(testutil::eventually(
        [&] { return flood.opened() >= pace.keep; }, kPatience));
    const bool past_bound = pace.burst > kConnectionBound;
    if (past_bound) {
      // Silent connections make room for newcomers.
      ASSERT_TRUE(testutil::eventually(
          [&] {
            return s_.app_log().find("to admit a newcomer", log_before) !=
                   std::string::npos;
          },
          kPatience));
    }
    const std::vector<SlowKind> kinds = slow_kinds();
    std::vector<Tally> tallies(kinds.size());
    for (int i = 0; i < tries; ++i) {
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        const load::PacedOutcome o =
            load::send_paced(s_.port, GetParam(), kinds[k].pieces);
        const bool ok = o.answer.starts_with("HTTP/1.1 200 ");
        EXPECT_TRUE(ok) << "kind " << k << ", try " << i << ": " << o.error
                        << " " << o.answer.substr(0, 200);
        if (!ok) continue;
        ++tallies[k].answered;
        tallies[k].after_last.push_back(o.seconds_after_last);
      }
    }
    for (Tally& t : tallies)
      std::sort(t.after_last.begin(), t.after_last.end());
    std::cout << "[soak] flood (" << over << ") of " << flood_case.what
              << ", no credentials, sending nothing: "
              << figures(kinds[0].what, tallies[0], tries) << "; "
              << figures(kinds[1].what, tallies[1], tries) << "; "
              << flood.opened() << " flood connections opened, "
              << flood.server_closed() << " closed by the service; load "
              << load_average() << std::endl;
    if (past_bound) {
      EXPECT_GT(flood.server_closed(), 0u);
    }
  }
  EXPECT_TRUE(process_->running());
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, FloodTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Tls" : "Plain";
                         });

}  // namespace
}  // namespace korvane::e2e
