// The two sides of a flood at the front door: a crowd of new connections
// that send nothing, opened at a steady rate with a bound on how many are
// open, and a well-behaved client whose request arrives slowly, in pieces
// at set times, over plain TCP or TLS.

#ifndef KORVANE_TESTS_SOAK_FLOOD_CLIENT_H_
#define KORVANE_TESTS_SOAK_FLOOD_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace korvane::load {

// How a flood opens its connections.
struct FloodPace {
  std::size_t burst = 0;  // opened at once, as fast as they connect
  std::size_t rate = 0;   // then this many a second
  std::size_t keep = 0;   // open at most; the oldest closes for the next
};

// Opens connections to 127.0.0.1:port that send nothing, at `pace`, on a
// thread of its own until destroyed. The server may close any of them;
// the pace goes on regardless. The caller's descriptor limit must leave
// room for `pace.keep` more. Counters are thread-safe.
class Flood {
 public:
  Flood(int port, FloodPace pace);
  ~Flood();
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  std::size_t opened() const { return opened_; }
  // Open now, as the flood sees them.
  std::size_t held() const { return held_; }
  // Closed by the server (a hang-up seen by the flood).
  std::size_t server_closed() const { return server_closed_; }

 private:
  void run();
  bool open_one();
  void reap();

  const int port_;
  const FloodPace pace_;
  std::deque<int> fds_;  // oldest first; touched by the thread only
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> server_closed_{0};
  std::thread thread_;
};

// One piece of a request and when to send it, counted from the connect.
struct TimedPiece {
  std::string bytes;
  std::chrono::microseconds at{0};
};

struct PacedOutcome {
  // The whole answer (the request asks to close), or empty.
  std::string answer;
  std::string error;  // what went wrong, when no answer came
  // From the connect to the first byte of the answer, and from the last
  // piece sent to it.
  double seconds = 0;
  double seconds_after_last = 0;
};

// Sends `pieces` on a new connection to 127.0.0.1:port, each at its time
// (TLS when `tls`, the certificate not checked), and reads the answer
// until the server closes. Every wait is bounded by two minutes.
// Thread-safe.
PacedOutcome send_paced(int port, bool tls,
                        const std::vector<TimedPiece>& pieces);

// `head` (ending in its blank line) and `body` spread evenly over
// `seconds`, in pieces of at most `piece` bytes; the head goes first.
std::vector<TimedPiece> spread(const std::string& head, const std::string& body,
                               double seconds, std::size_t piece);

}  // namespace korvane::load

#endif  // KORVANE_TESTS_SOAK_FLOOD_CLIENT_H_
