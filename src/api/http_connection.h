// Internals of Server: its shared state and one served connection. Only
// http_server.cpp and http_connection.cpp include this header.
//
// A connection is a chain of events on the server's event threads: each
// step starts a wait on the socket (or the body total) and returns, so a
// connection that waits holds no thread. A request thread is taken only
// for the application's respond(), once the request is complete.

#ifndef KORVANE_API_HTTP_CONNECTION_H_
#define KORVANE_API_HTTP_CONNECTION_H_

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/body_budget.h"
#include "api/http_parse.h"
#include "api/http_server.h"
#include "api/request_workers.h"
#include "api/tls_channel.h"
#include "core/mutex.h"
#include "logger/line_rate.h"
#include "logger/logger.h"

namespace korvane::http {

class Connection;
using Clock = std::chrono::steady_clock;

// Which connections a newcomer may close, and in which order (see
// Admission in http_server.h): first those that have sent nothing (new,
// idle between requests, lingering, or whose answer waits for its
// client), the longest waiting first, though one accepted less than a
// moment ago goes after a request that has been quiet for as long; then those
// whose request is arriving without a vouched header, the one whose last byte
// came longest ago first, each KiB received counting as a millisecond later.
// Not thread-safe: held in Server::State, guarded by its mu.
class Admission {
 public:
  enum class Rank { kNone, kSilent, kPartial };
  using Queue = std::multimap<Clock::time_point, Connection*>;
  struct Place {
    Rank rank = Rank::kNone;
    Queue::iterator at;
  };

  // Puts `conn` (whose place is `place`) in `rank` with `key`; kNone
  // takes it out.
  void set(Connection* conn, Place& place, Rank rank, Clock::time_point key);
  // The next connection to close at `now`, nullptr when none may be.
  Connection* next(Clock::time_point now) const;

  Queue silent;
  Queue partial;
};

// Event threads: enough to spread TLS handshakes and answers over a few
// cores.
std::size_t event_thread_count();

struct Server::State {
  State(const Application& app, ServerLimits limits)
      : app(app),
        limits(limits),
        body_budget(std::max(limits.body_memory_total,
                             limits.max_body_size * limits.body_cost_factor)) {
    for (std::size_t i = event_thread_count(); i > 0; --i) {
      loops.push_back(std::make_unique<EventLoop>());
      // A timer makes the loop's reactor (epoll, timer and wake-up
      // descriptors) now rather than when a first connection reaches it,
      // so that the service holds as many descriptors from its start.
      boost::asio::steady_timer(loops.back()->context);
    }
    loop_work.resize(loops.size());
  }

  const Application& app;
  const ServerLimits limits;
  std::optional<boost::asio::ssl::context> tls;
  BodyBudget body_budget;
  RequestWorkers workers;
  // Bounds the log lines of connections and requests dropped, refused or
  // whose answers were not taken: a flood of them writes a few a second.
  logger::LineRate drop_lines{20, std::chrono::seconds(1)};

  // Used on the thread in run(); by other threads only while run() is not
  // running (shutdown() holding mu).
  boost::asio::io_context accept_context{1};
  boost::asio::ip::tcp::acceptor acceptor{accept_context};
  boost::asio::steady_timer retry_timer{accept_context};
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work;
  uint16_t port = 0;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();

  // Each event thread runs a loop of its own, and a connection keeps to
  // the loop it was given: threads sharing one loop hand every step to
  // each other through its lock, which cost more than the steps.
  struct EventLoop {
    boost::asio::io_context context{1};
  };
  // Made with the state and fixed from then on.
  std::vector<std::unique_ptr<EventLoop>> loops;
  // How many of them have a thread (set by run(), before any connection).
  std::atomic<std::size_t> loops_running{0};
  std::atomic<std::size_t> next_loop{0};
  // The loop for a new connection: the running ones in turn.
  boost::asio::io_context& loop_for_connection();

  std::atomic<bool> stopping{false};

  mutable Mutex mu;
  mutable CondVar changed;
  // Keeps each loop running until the server stops and its connections
  // have ended; one per loop.
  std::vector<std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>>
      loop_work GUARDED_BY(mu);
  bool stop_requested GUARDED_BY(mu) = false;
  bool running GUARDED_BY(mu) = false;
  std::thread::id run_thread GUARDED_BY(mu);
  bool accept_paused GUARDED_BY(mu) = false;
  // Started by run(), joined by ~Server; the count of those still in
  // their loop.
  std::vector<std::thread> event_threads GUARDED_BY(mu);
  std::size_t event_threads_alive GUARDED_BY(mu) = 0;
  // Open connections.
  std::unordered_set<Connection*> connections GUARDED_BY(mu);
  // Those of them closed to admit a newcomer, not yet ended.
  std::size_t evicted GUARDED_BY(mu) = 0;
  Admission admission GUARDED_BY(mu);
  // Bytes of answers that have waited past answer_patience for their
  // client and are still being written.
  std::size_t answer_bytes GUARDED_BY(mu) = 0;
  // Requests in progress, beside a lock of their own: every request
  // counts itself in and out, and the accepting thread must not queue
  // behind that.
  mutable Mutex requests_mu;
  mutable CondVar requests_changed;
  std::size_t active_requests GUARDED_BY(requests_mu) = 0;
};

// Lets the accepting thread go on when it paused for want of room: called
// when a connection ends or may be closed.
void resume_accept(Server::State& state) REQUIRES(state.mu);
// After shutdown, lets the event threads end once no connection is left.
void release_events_when_done(Server::State& state) REQUIRES(state.mu);
// Starts the event threads.
void start_event_threads(Server::State& state) REQUIRES(state.mu);

// One accepted connection. Its steps run on its strand, one at a time, on
// the thread of the loop it was given; respond() runs on a request thread.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Serves the accepted descriptor `fd` (owned from here) of a client at
  // `peer` (its address, for logs).
  Connection(Server::State& state, int fd, std::string peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the accepted descriptor and starts serving. Once only.
  void start();

  // Asks the connection to end: after the answer in progress when a
  // request runs (from the end of its reading to its answer's last byte)
  // and `force` is not set, else at once; a request still arriving is
  // then dropped with a log line. Thread-safe.
  void request_close(bool force);

  // Admission (see Server), under the server's lock, which is the one
  // admission_mutex() returns.
  Mutex& admission_mutex() const RETURN_CAPABILITY(state_.mu) {
    return state_.mu;
  }
  Admission::Place& place() REQUIRES(state_.mu) { return place_; }
  // When the newest byte the socket holds unread arrived; nullopt when it
  // holds none. A connection that starts reading ranks itself first, so
  // bytes never leave the socket unranked. The descriptor is open while
  // the connection is registered.
  std::optional<Clock::time_point> sent_at() const;
  // Marks the connection closed for a newcomer, takes it out of the
  // admission queues and asks it to end at once.
  void evict() REQUIRES(state_.mu);

 private:
  enum class Phase {
    kStart,
    kFirstBytes,
    kHandshake,
    kHeader,
    kBodyWait,
    kBody,
    kRun,
    kWrite,
    kLinger,
    kClosed
  };
  using Step = void (Connection::*)();

  void open();
  // Waiting for the socket.
  void wait(bool for_write, Step next);
  // `on_expiry` runs at `at`, in place of what was armed before. The
  // timer itself is only moved earlier: a later time (each phase of a
  // keep-alive connection sets one) waits for the pending expiry, which
  // then sleeps again until it, so that most phases cost no timer change.
  void arm(Clock::time_point at, Step on_expiry);
  // Nothing runs at the pending expiry (it may still wake the strand).
  void disarm();
  // Cancels the pending expiry, letting go of the connection.
  void stop_timer();
  void timer_wait(Clock::time_point at);
  void on_close_request(bool force);

  void wait_first_bytes(Clock::time_point deadline);
  void on_first_bytes();
  void handshake();
  void read_header();
  void header_bytes();
  // Reads once: true when bytes came; else it waits for the socket (then
  // `again` runs) or the request has ended.
  bool take_bytes(std::size_t chunk, Step again);
  void on_header();
  void read_body();
  // Charges the body bytes read so far to the body total: true when they
  // are; false when the body waits unread for room (woken on the strand)
  // or its owner was refused its share (answered 503).
  bool charge_body();
  void read_body_bytes();
  void body_bytes();
  void dispatch();
  void run_request() noexcept;
  void on_answer();
  void answer_written();
  // Sends the answer (its body moved out), then runs `then`.
  void write(Response& response, bool head, bool keep_alive, Step then);
  void write_more();
  void wait_to_write(bool for_write);
  void on_write_timer();
  // Ends the accounting of an answer that waited for its client.
  void answer_taken();
  // Logs an answer that waited and was not taken, and counts it out.
  void not_taken();
  void refuse(int status);
  void linger();
  void linger_read();
  void end();
  void on_deadline();

  // Reads what the socket holds into buffer_ (at most `chunk`): 1 bytes
  // came, 0 must wait (want_write_ says for what), -1 the stream ended or
  // failed (ended_ec_ says how).
  int receive(std::size_t chunk);
  // One read from the socket or the TLS channel into `data`, as receive()
  // answers; sets `got` and the newest byte's `arrival` when bytes came.
  int read_some(void* data, std::size_t size, std::size_t* got,
                Clock::time_point* arrival);
  // Parses buffer_; with `header_only` up to the end of the header.
  void parse(bool header_only);
  // Counts what came (its newest byte arrived at `arrival`) and ranks the
  // connection accordingly.
  void received(std::size_t bytes, Clock::time_point arrival);
  void rank(Admission::Rank rank, Clock::time_point key);
  void finish_request();
  void give_back_body_memory();
  // Whether a request is arriving (or its TLS handshake).
  bool reading() const;
  // Logs `text` within state_.drop_lines, with a line for those held back.
  void log_limited(logger::Level level, const std::string& text);
  // Logs that the request arriving is dropped unanswered, and `why`.
  void drop(const std::string& why);
  const std::string& peer() const;

  Server::State& state_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const int fd_;
  const std::string peer_;
  bool adopted_ = false;  // socket_ owns fd_
  // The rest is touched only on the strand (or by the request thread
  // while phase_ is kRun).
  Phase phase_ = Phase::kStart;
  std::uint64_t timer_generation_ = 0;
  Step on_due_ = nullptr;       // what runs at due_; null: nothing
  Clock::time_point due_;       // when on_due_ runs
  bool timer_waiting_ = false;  // a wait for timer_at_ is pending
  Clock::time_point timer_at_;  // the pending wait's expiry, <= due_
  std::unique_ptr<TlsChannel> tls_;
  boost::beast::flat_buffer buffer_;
  std::unique_ptr<RequestParser> parser_;
  std::unique_ptr<Request> request_;
  std::unique_ptr<Response> response_;
  Clock::time_point deadline_;
  // While waiting for body room: what was left of the body's time.
  Clock::duration body_time_left_{};
  std::uint64_t request_bytes_ = 0;  // received of the request being read
  std::uint64_t body_memory_ = 0;    // taken from the body total
  std::string body_owner_;           // whose share body_memory_ draws on
  bool vouched_ = false;
  bool later_ = false;  // a request was answered before
  bool keep_alive_ = false;
  bool head_ = false;
  bool counted_ = false;  // in active_requests, finish() owed
  bool closing_ = false;  // to end without lingering
  bool close_after_answer_ = false;
  bool want_write_ = false;
  boost::beast::error_code ended_ec_;
  // The answer being written.
  std::string out_head_;
  std::string out_body_;
  std::size_t out_sent_ = 0;
  int out_status_ = 0;
  Step after_write_ = nullptr;
  Clock::time_point write_end_;
  Clock::time_point progress_;
  bool answer_waited_ = false;
  std::size_t stalled_bytes_ = 0;
  std::size_t linger_bytes_ = 0;
  // The request's correlation id from its run, for the lines about its
  // answer written on an event thread.
  std::string correlation_;
  // Admission state.
  Admission::Place place_ GUARDED_BY(state_.mu);
  bool evicted_ GUARDED_BY(state_.mu) = false;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_CONNECTION_H_
