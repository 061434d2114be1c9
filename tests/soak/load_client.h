// A keep-alive HTTP/1.1 load client for the soak tests and the comparison
// benchmark: a fixed request sent over N connections (one thread each)
// until a request count or a duration is reached, with every answer
// classified and every latency kept.

#ifndef KORVANE_TESTS_SOAK_LOAD_CLIENT_H_
#define KORVANE_TESTS_SOAK_LOAD_CLIENT_H_

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvane::load {

// The whole request as it goes on the wire (head and body).
std::string post_request(const std::string& path,
                         const std::vector<std::string>& headers,
                         const std::string& body);

struct Options {
  int port = 0;  // on 127.0.0.1
  std::string request;
  int connections = 1;
  // Stops after this many requests in all (0: no count limit) or after
  // `duration` (0: no time limit), whichever comes first.
  uint64_t total_requests = 0;
  std::chrono::milliseconds duration{0};
  // When set, the run also stops once this turns true.
  const std::atomic<bool>* stop = nullptr;
  // A connection that is refused, or reset before the server accepted it
  // (its listener closed with the connection still queued), ends its worker
  // instead of counting an error (for runs that outlive the server on
  // purpose).
  bool end_on_refused = false;
  // When set, counts each full answer as it comes, for a caller waiting on
  // the run's progress.
  std::atomic<uint64_t>* answered = nullptr;
  // When non-empty, a 200 answer with another body counts as wrong_body.
  std::string expected_body;
  // An answer that takes longer counts as hung and closes its connection.
  std::chrono::milliseconds answer_limit{std::chrono::seconds(120)};
};

struct Outcome {
  std::map<int, uint64_t> statuses;  // full answers by status
  uint64_t wrong_body = 0;           // 200 with an unexpected body
  // Sent, but the connection closed before a byte of answer came back:
  // the server never took the request.
  uint64_t unanswered = 0;
  // Answer cut off or unparsable, a read/write error other than a plain
  // close, or a refused connection without end_on_refused.
  uint64_t broken = 0;
  uint64_t hung = 0;  // no full answer within answer_limit
  uint64_t connects = 0;
  std::vector<uint32_t> latencies_us;  // of full answers, sorted
  double seconds = 0;

  uint64_t answered() const;
  uint64_t count(int status) const;
  double per_second() const;
  // The latency at `fraction` (0.5: median) in microseconds; 0 when none.
  double percentile_us(double fraction) const;
  // One line: counts by status and the error counts.
  std::string summary() const;
};

// Runs the load and answers when every worker has ended. Thread-safe.
Outcome run(const Options& options);

// Peak resident memory (VmHWM) of a process in KiB; 0 when unknown.
long peak_memory_kib(int pid);

// The start of a request line, sent by SlowClients by default.
inline constexpr char kPartialRequestLine[] = "POST /v1/echo HTTP/1.1\r\n";

// Resident memory (VmRSS) of a process in KiB; 0 when unknown.
long memory_kib(int pid);

// How a crowd of SlowClients behaves.
struct CrowdStyle {
  // Each connection does a TLS handshake (certificates not checked) and
  // sends over TLS.
  bool tls = false;
  // Each turn's feed sends `head` again (pipelined requests) instead of
  // junk bytes.
  bool repeat_head = false;
  // False: answers are never read (a receive buffer of 4 KiB), only the
  // server's close is noticed.
  bool read_answers = true;
};

// Holds `count` connections to 127.0.0.1:port that each sent `head` (by
// default a partial request line) and then, when `feed` is above 0, send
// up to `feed` more bytes each turn (ten turns a second) as long as the
// server takes them; on a thread of its own, opening a new one whenever
// the server closes one, until destroyed. The caller's descriptor limit
// must leave room for `count` more.
class SlowClients {
 public:
  SlowClients(int port, std::size_t count,
              std::string head = kPartialRequestLine, std::size_t feed = 0,
              CrowdStyle style = {});
  ~SlowClients();
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Connections the server has closed so far, and those opened so far.
  // Thread-safe.
  std::size_t closed() const { return closed_; }
  std::size_t opened() const { return opened_; }

 private:
  struct Tls;
  int open_one(std::size_t slot);
  void close_one(std::size_t slot);
  void run();

  void feed_all();

  const int port_;
  const std::string head_;
  const std::size_t feed_;
  const CrowdStyle style_;
  std::vector<pollfd> fds_;  // touched by the thread only
  std::unique_ptr<Tls> tls_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

}  // namespace korvane::load

#endif  // KORVANE_TESTS_SOAK_LOAD_CLIENT_H_
