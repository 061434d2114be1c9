// Internals of Server: its shared state and one served connection. Only
// http_server.cpp and http_connection.cpp include this header.

#ifndef KORVANE_API_HTTP_CONNECTION_H_
#define KORVANE_API_HTTP_CONNECTION_H_

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api/body_budget.h"
#include "api/http_parse.h"
#include "api/http_server.h"
#include "api/tls_channel.h"
#include "logger/line_rate.h"
#include "logger/logger.h"

namespace korvane::http {

class Connection;

// An eventfd that wakes a connection's thread from a wait outside its
// event loop. notify() from any thread.
class WakeFd {
 public:
  WakeFd();
  ~WakeFd();
  WakeFd(const WakeFd&) = delete;
  WakeFd& operator=(const WakeFd&) = delete;
  int fd() const { return fd_; }  // -1 when none could be made
  void notify() const;
  // Clears what was signalled.
  void drain() const;

 private:
  int fd_;
};

// Room for one body in the shared total, taken step by step as its
// bytes arrive, all given back when destroyed.
class BodyMemory {
 public:
  explicit BodyMemory(BodyBudget& budget) : budget_(budget) {}
  ~BodyMemory() {
    if (bytes_ != 0) budget_.give_back(owner_, bytes_);
  }
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;
  // Whose share the body draws on; set before the first step.
  void set_owner(std::string owner) { owner_ = std::move(owner); }
  const std::string& owner() const { return owner_; }
  std::uint64_t held() const { return bytes_; }
  void add(std::uint64_t bytes) { bytes_ += bytes; }

 private:
  BodyBudget& budget_;
  std::string owner_;
  std::uint64_t bytes_ = 0;
};

struct Server::State {
  State(const Application& app, ServerLimits limits)
      : app(app),
        limits(limits),
        body_budget(std::max(limits.body_memory_total,
                             limits.max_body_size * limits.body_cost_factor)) {}

  const Application& app;
  const ServerLimits limits;
  std::optional<boost::asio::ssl::context> tls;
  BodyBudget body_budget;
  // Bounds the log lines of requests dropped before their answer: a flood
  // of them writes a few lines a second.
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

  std::atomic<bool> stopping{false};

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  bool stop_requested = false;  // guarded by mu
  bool running = false;         // guarded by mu
  std::thread::id run_thread;   // guarded by mu
  bool accept_paused = false;   // guarded by mu
  // Connections whose io_context is alive; guarded by mu.
  std::set<Connection*> connections;
  // Those of them closed to admit a newcomer, not yet ended; guarded by mu.
  std::size_t evicted = 0;
  // The connections that may be closed for a newcomer, each in the order
  // they began to wait: idle ones (between requests, or lingering after
  // their last answer) and those whose request has not fully arrived.
  // Guarded by mu.
  std::list<Connection*> idle;
  std::list<Connection*> unfinished;
  // Connection threads, and those of them waiting for a connection to
  // serve, handed over in `handoff`; guarded by mu.
  std::size_t threads = 0;
  std::size_t idle_threads = 0;
  std::deque<Connection*> handoff;
  std::condition_variable handed_over;
  // Requests in progress, beside a lock of their own: every request
  // counts itself in and out, and the accepting thread must not queue
  // behind that.
  mutable std::mutex requests_mu;
  mutable std::condition_variable requests_changed;
  std::size_t active_requests = 0;  // guarded by requests_mu
  // Bytes of answers that have waited past answer_patience for their
  // client and are still being written; guarded by mu.
  std::size_t answer_bytes = 0;
};

// Lets the accepting thread go on when it paused for want of room: called
// with state.mu held when a connection ends or finishes a request.
void resume_accept(Server::State& state);

// One accepted connection, served on its own thread by serve(). Its socket
// and timers live on an io_context of its own, run only by that thread.
class Connection {
 public:
  using Clock = boost::asio::steady_timer::clock_type;

  explicit Connection(Server::State& state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes the accepted descriptor `fd` (closed with the connection); the
  // connection's thread makes its socket, so that accepting stays cheap.
  void adopt(int fd) { accepted_ = fd; }

  // Reads and answers requests until the connection ends. Never throws.
  void serve() noexcept;

  // Asks the connection to end: at once when it waits for a request or
  // `force` is set (pending reads and writes are cancelled), else after
  // the answer in progress. Thread-safe; the work runs on the
  // connection's thread.
  void request_close(bool force);

  // Admission (see Server); the caller holds state.mu.
  bool evicted() const { return evicted_; }
  // Moves the connection to the tail of `queue` (nullptr: none, it is
  // busy); an evicted connection joins none.
  void enqueue(std::list<Connection*>* queue);
  // Marks the connection closed, takes it off its queue and asks it to
  // end at once.
  void evict();

 private:
  using TcpStream = boost::beast::tcp_stream;

  // Makes the TLS state once the client has sent its first bytes, and
  // shakes hands; false when the connection is to end.
  bool start_tls();
  void serve_requests();
  // One request: header, body when the application wants it, answer.
  // False when the connection is to end.
  bool serve_request(bool first);
  // Reads until the request header is complete; false when the
  // connection is to end (refused, timed out, closed).
  bool read_header(bool first);
  // Reads the rest of the body, its room charged to `memory` as it comes.
  bool read_body(BodyMemory& memory);
  // Ends a read: refuses what the parser found malformed.
  bool read_ended(boost::beast::error_code ec);
  // Charges the body bytes read so far to the shared total, waiting
  // (evictable) for room when there is none; false when the connection is
  // to end instead (timed out, closed, or refused its share: answered 503).
  bool charge_body(BodyMemory& memory);
  // Waits until wake_ is signalled or the connection is to end; runs the
  // close requests posted. False when it is to end or `deadline` passed.
  bool wait_for_wake(Clock::time_point deadline);
  // Reads the first bytes of a request into buffer_, waiting at most until
  // `deadline`; false when the connection is to end instead.
  bool read_first_bytes(Clock::time_point deadline);
  // Waits in poll() until the socket is ready for `events` (or closed),
  // running the close requests posted; while it waits the connection is
  // idle when `idle` is set. False when the connection is to end or
  // `deadline` passed (closing_ tells which).
  bool wait_io(short events, Clock::time_point deadline, bool idle);
  // Reads at most `room` bytes from the socket or the TLS channel, waiting
  // until `deadline`. A time-out ends the connection without lingering.
  boost::beast::error_code receive(boost::asio::mutable_buffer room,
                                   Clock::time_point deadline, bool idle,
                                   std::size_t* got);
  // Waits for more bytes of the request, at most `chunk`, until deadline_.
  boost::beast::error_code read_more(std::size_t chunk);
  // The whole request is in: the connection is busy from now on unless it
  // was closed for a newcomer (false).
  bool begin_request();
  // An answer is sent: the connection waits for the next request, or
  // reads it when its first bytes came already.
  void end_request();
  // The first bytes of the next request came.
  void next_request_started();
  bool answer(Request& request, bool keep_alive);
  bool write(Response& response, bool head, bool keep_alive);
  // Sends what the socket did not take at once: an answer with `status`.
  template <typename Buffers>
  bool send_rest(Buffers& rest, int status);
  // The same over TLS: the whole answer.
  bool send_tls(const std::string& header, const std::string& body, int status);
  // Ends the accounting of an answer that waited for its client.
  void answer_ended(int status, std::size_t unsent, std::size_t sent,
                    bool taken);
  // The answer in progress has waited answer_patience for the client:
  // counts its `bytes` in the total for answers waiting and lets the
  // connection be closed for a newcomer, or ends it when the total has no
  // room.
  void answer_stalled(std::size_t bytes);
  void refuse(int status);
  // Logs `text` within state_.drop_lines, with a line for those held back.
  void log_limited(logger::Level level, const std::string& text);
  // Logs that the request in progress is dropped unanswered, and `why`.
  void note_dropped(std::string_view why);
  void close();
  template <typename Initiate>
  std::pair<boost::beast::error_code, std::size_t> await(Initiate&& initiate);
  TcpStream& tcp() { return *plain_; }
  void on_close_request(bool force);

  Server::State& state_;
  // Signalled by request_close() and by the body total, so that a wait
  // outside the event loop sees them; shared with wake-ups in flight.
  std::shared_ptr<WakeFd> wake_;
  boost::asio::io_context context_{1};
  int accepted_ = -1;  // until serve() makes the socket
  // The rest is touched only on the connection's thread.
  std::string peer_;
  // The socket; with TLS, OpenSSL reads and writes it through tls_.
  std::optional<TcpStream> plain_;
  std::optional<TlsChannel> tls_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // When the part of the request being read must be complete.
  Clock::time_point deadline_;
  bool idle_ = false;
  bool closing_ = false;
  // The answer being written has waited past answer_patience; its bytes
  // counted in state_.answer_bytes (0: not counted).
  bool answer_waited_ = false;
  std::size_t stalled_bytes_ = 0;
  // Admission state, guarded by state_.mu (read by the accepting thread):
  // the queue the connection is on and its place there; closed for a
  // newcomer.
  std::list<Connection*>* queue_ = nullptr;
  std::list<Connection*>::iterator queue_pos_;
  bool evicted_ = false;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_CONNECTION_H_
