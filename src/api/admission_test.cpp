// Which waiting connection a newcomer closes: the order of Admission, and
// a server at its bound taking a burst of newcomers.

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/http_connection.h"
#include "api/http_testutil.h"

namespace korvane::http {
namespace {

using namespace std::chrono_literals;
using Rank = Admission::Rank;

// A connection of a case: its rank and its key, as an offset from the
// moment of the choice (the accept of a silent one, the last byte of a
// partial one, KiB credit included).
struct Waiting {
  Rank rank;
  Clock::duration key;
};

struct Case {
  const char* what;
  std::vector<Waiting> waiting;
  int chosen;  // index into waiting; -1: none may go
};

TEST(Admission, ChoosesWhomANewcomerCloses) {
  const Case cases[] = {
      {"nothing waits", {}, -1},
      {"a partial one alone", {{Rank::kPartial, -10ms}}, 0},
      {"a silent one alone, however young", {{Rank::kSilent, -1ms}}, 0},
      {"the oldest silent one first",
       {{Rank::kSilent, -50ms}, {Rank::kSilent, -300ms}},
       1},
      {"a silent one past the grace before a quieter partial one",
       {{Rank::kPartial, -5s}, {Rank::kSilent, -300ms}},
       1},
      {"a silent one at the grace's end before a quieter partial one",
       {{Rank::kPartial, -5s}, {Rank::kSilent, -200ms}},
       1},
      {"a partial one quiet for a moment, before a young silent one",
       {{Rank::kSilent, -50ms}, {Rank::kPartial, -1s}},
       1},
      {"a partial one quiet for the whole moment, before a young silent one",
       {{Rank::kSilent, -50ms}, {Rank::kPartial, -200ms}},
       1},
      {"a young silent one before a partial one sending since it came",
       {{Rank::kPartial, -10ms}, {Rank::kSilent, -50ms}},
       1},
      {"a young silent one, accepted after a partial one's recent bytes",
       {{Rank::kPartial, -100ms}, {Rank::kSilent, -50ms}},
       1},
      {"a young silent one before a partial one ahead by its KiB credit",
       {{Rank::kPartial, 900ms}, {Rank::kSilent, -150ms}},
       1},
      {"the partial one quiet longest, before young silent ones",
       {{Rank::kSilent, -20ms},
        {Rank::kPartial, -400ms},
        {Rank::kSilent, -100ms},
        {Rank::kPartial, -700ms}},
       3},
      {"the oldest of young silent ones when every partial one sends",
       {{Rank::kSilent, -20ms},
        {Rank::kPartial, -150ms},
        {Rank::kSilent, -100ms},
        {Rank::kPartial, -10ms}},
       2},
  };
  const Clock::time_point now = Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Never looked into: the queues only hold their addresses.
    std::array<std::max_align_t, 8> slots{};
    ASSERT_LE(c.waiting.size(), slots.size());
    std::vector<Admission::Place> places(c.waiting.size());
    Admission admission;
    for (std::size_t i = 0; i < c.waiting.size(); ++i) {
      admission.set(reinterpret_cast<Connection*>(&slots[i]), places[i],
                    c.waiting[i].rank, now + c.waiting[i].key);
    }
    Connection* expected =
        c.chosen < 0 ? nullptr
                     : reinterpret_cast<Connection*>(&slots[c.chosen]);
    EXPECT_EQ(admission.next(now), expected);
  }
}

// A connection taken out, or moved between ranks, is chosen by its new
// place only.
TEST(Admission, SetMovesAndRemoves) {
  std::array<std::max_align_t, 2> slots{};
  Connection* a = reinterpret_cast<Connection*>(&slots[0]);
  Connection* b = reinterpret_cast<Connection*>(&slots[1]);
  Admission::Place pa, pb;
  Admission admission;
  const Clock::time_point now = Clock::now();
  admission.set(a, pa, Rank::kSilent, now - 1s);
  admission.set(b, pb, Rank::kSilent, now - 2s);
  EXPECT_EQ(admission.next(now), b);
  admission.set(b, pb, Rank::kNone, {});
  EXPECT_EQ(admission.next(now), a);
  // Found to have sent: ranked by its bytes, long quiet, before a young
  // silent one.
  admission.set(a, pa, Rank::kPartial, now - 1s);
  admission.set(b, pb, Rank::kSilent, now - 1ms);
  EXPECT_EQ(admission.next(now), a);
  admission.set(a, pa, Rank::kNone, {});
  admission.set(b, pb, Rank::kNone, {});
  EXPECT_EQ(admission.next(now), nullptr);
  EXPECT_TRUE(admission.silent.empty());
  EXPECT_TRUE(admission.partial.empty());
}

// A burst of newcomers that send nothing, past the bound: every silent
// connection is a moment old, and they close each other, the oldest
// first, rather than a request that is arriving. Plain and TLS.
class BurstTest : public ::testing::TestWithParam<bool> {};

TEST_P(BurstTest, ASendingClientOutlastsSilentNewcomers) {
  testing::TempDir dir;
  std::optional<TlsFiles> files;
  if (GetParam()) files = testing::make_certificate(dir, "server");
  const std::string cert = files ? files->cert_file : std::string();
  constexpr int kBound = 16;
  ServerLimits limits;
  limits.max_connections = kBound;
  Application app = testing::echo_app();
  testing::ServerRunner runner(app, limits, files);
  // Silent ones send nothing, not even a TLS hello.
  std::vector<std::unique_ptr<testing::RawClient>> crowd;
  for (int i = 0; i < kBound - 1; ++i) {
    crowd.push_back(std::make_unique<testing::RawClient>(runner.port()));
  }
  // The kernel stamps a connection's making to a tick of a few
  // milliseconds: the crowd is made ticks before the newcomers.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  testing::RawClient sender(runner.port(), cert);
  ASSERT_TRUE(sender.send("GET /echo HTTP/1.1\r\n"));
  std::vector<std::unique_ptr<testing::RawClient>> newcomers;
  for (int i = 0; i < kBound - 1; ++i) {
    newcomers.push_back(std::make_unique<testing::RawClient>(runner.port()));
  }
  for (std::size_t i = 0; i < crowd.size(); ++i) {
    EXPECT_TRUE(crowd[i]->closed_within(korvane::testing::kPatience)) << i;
  }
  ASSERT_TRUE(sender.send("Host: x\r\n\r\n"));
  auto r = sender.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET ");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, BurstTest, ::testing::Bool());

}  // namespace
}  // namespace korvane::http
