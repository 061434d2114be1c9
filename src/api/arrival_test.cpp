#include "api/arrival.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>
#include <thread>

namespace korvane::http {
namespace {

// A listening loopback socket that stamps what its connections receive.
class ArrivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener_, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address_), size),
              0);
    ASSERT_EQ(::listen(listener_, 8), 0);
    ASSERT_EQ(
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size),
        0);
    stamp_arrivals(listener_);
  }
  void TearDown() override { ::close(listener_); }

  // A connected pair: the client's end, then the server's.
  struct Pair {
    int client = -1;
    int server = -1;
    ~Pair() {
      ::close(client);
      ::close(server);
    }
  };
  void connect(Pair& pair) {
    pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address_),
                        sizeof address_),
              0);
    pair.server = ::accept(listener_, nullptr, nullptr);
    ASSERT_GE(pair.server, 0);
  }
  static void send(const Pair& pair, std::string_view bytes) {
    ASSERT_EQ(::send(pair.client, bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
  }
  static int waiting(const Pair& pair) {
    int n = 0;
    ::ioctl(pair.server, FIONREAD, &n);
    return n;
  }

  int listener_ = -1;
  sockaddr_in address_{};
};

// Bytes are ranked by when they came, not by when they are looked at:
// the later sender, looked at first, still comes out later. The kernel
// turns stamping on a moment after the listener asks, so a few tries
// may pass before it does.
TEST_F(ArrivalTest, StampsKeepTheOrderOfArrivalWhateverTheOrderOfReading) {
  bool ordered = false;
  for (int attempt = 0; attempt < 200 && !ordered; ++attempt) {
    Pair early, late;
    connect(early);
    connect(late);
    send(early, "first");
    send(late, "second");
    const std::optional<ArrivalClock::time_point> late_at =
        newest_waiting(late.server);
    const std::optional<ArrivalClock::time_point> early_at =
        newest_waiting(early.server);
    ASSERT_TRUE(late_at && early_at);
    ordered = *early_at < *late_at;
    if (!ordered) continue;
    // A peek takes nothing; the read gives the bytes with their stamp.
    EXPECT_EQ(waiting(late), 6);
    char data[16];
    ArrivalClock::time_point read_at;
    EXPECT_EQ(receive_stamped(late.server, data, sizeof data, &read_at), 6);
    EXPECT_EQ(std::string_view(data, 6), "second");
    EXPECT_LE(read_at, ArrivalClock::now());
    EXPECT_GT(read_at, *early_at);
  }
  EXPECT_TRUE(ordered);
}

TEST_F(ArrivalTest, NothingWaitingHasNoStamp) {
  Pair pair;
  connect(pair);
  EXPECT_FALSE(newest_waiting(pair.server));
  char data[4];
  ArrivalClock::time_point at{};
  EXPECT_EQ(receive_stamped(pair.server, data, sizeof data, &at), -1);
  EXPECT_EQ(at, ArrivalClock::time_point{});  // untouched
}

// A connection's making is stamped by the kernel, not by its accept: one
// that waited to be accepted is as old as it is.
TEST_F(ArrivalTest, AConnectionIsAsOldAsWhenItWasMade) {
  using namespace std::chrono_literals;
  // The kernel counts in ticks of up to 10 ms.
  constexpr auto kTick = 10ms;
  const ArrivalClock::time_point before = ArrivalClock::now();
  Pair pair;
  pair.client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(pair.client, reinterpret_cast<sockaddr*>(&address_),
                      sizeof address_),
            0);
  const ArrivalClock::time_point connected = ArrivalClock::now();
  std::this_thread::sleep_for(300ms);  // waiting in the listen queue
  pair.server = ::accept(listener_, nullptr, nullptr);
  ASSERT_GE(pair.server, 0);
  const ArrivalClock::time_point accepted = ArrivalClock::now();
  const ArrivalClock::time_point made = made_at(pair.server);
  EXPECT_GE(made, before - kTick);
  EXPECT_LE(made, connected + kTick);
  EXPECT_LT(made, accepted - 300ms + kTick);
}

}  // namespace
}  // namespace korvane::http
