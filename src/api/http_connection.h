// Internals of Server: its shared state and one served connection. Only
// http_server.cpp and http_connection.cpp include this header.

#ifndef KORVANE_API_HTTP_CONNECTION_H_
#define KORVANE_API_HTTP_CONNECTION_H_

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
#include <boost/beast/ssl/ssl_stream.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "api/http_parse.h"
#include "api/http_server.h"

namespace korvane::http {

class Connection;

struct Server::State {
  State(const Application& app, ServerLimits limits)
      : app(app), limits(limits) {}

  const Application& app;
  const ServerLimits limits;
  std::optional<boost::asio::ssl::context> tls;

  // Used on the thread in run(); by other threads only while run() is not
  // running (shutdown() holding mu).
  boost::asio::io_context accept_context{1};
  boost::asio::ip::tcp::acceptor acceptor{accept_context};
  boost::asio::steady_timer retry_timer{accept_context};
  std::optional<
      boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
      work;
  uint16_t port = 0;
  std::weak_ptr<State> self;  // handed to connection threads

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
  std::size_t threads = 0;          // guarded by mu
  std::size_t active_requests = 0;  // guarded by mu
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

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Reads and answers requests until the connection ends. Never throws.
  void serve() noexcept;

  // Asks the connection to end: at once when it waits for a request or
  // `force` is set (pending reads and writes are cancelled), else after
  // the answer in progress. Thread-safe; the work runs on the
  // connection's thread.
  void request_close(bool force);

  // Admission (see Server); the caller holds state.mu. A connection may be
  // closed for a newcomer while it waits for a request header.
  bool evictable() const { return !busy_ && !evicted_; }
  bool evicted() const { return evicted_; }
  // Rank for closing: idle keep-alive connections first, then the longest
  // waiting. Smaller goes first.
  std::pair<bool, Clock::time_point> eviction_rank() const {
    return {!between_requests_, waiting_since_};
  }
  // Marks the connection closed and asks it to end at once.
  void evict();

 private:
  using TcpStream = boost::beast::tcp_stream;
  using TlsStream = boost::beast::ssl_stream<TcpStream>;

  template <typename Stream>
  void serve_stream(Stream& stream);
  template <typename Stream>
  bool read_request(Stream& stream, bool first);
  // Reads the first bytes of a request into buffer_, waiting at most until
  // `deadline`; false when the connection is to end instead.
  template <typename Stream>
  bool read_first_bytes(Stream& stream, Clock::time_point deadline);
  // The same for a plain socket, waiting in poll() on the socket and
  // wake_fd_ rather than in the event loop.
  bool read_first_bytes_plain(Clock::time_point deadline);
  // Waits for more bytes of the request until deadline_.
  template <typename Stream>
  boost::beast::error_code read_more(Stream& stream);
  // The request header is complete: the connection is busy from now on
  // unless it was closed for a newcomer (false).
  bool begin_request();
  // An answer is sent and the connection waits for the next request.
  void end_request();
  // The first bytes of the next request came.
  void next_request_started();
  template <typename Stream>
  bool handle(Stream& stream);
  template <typename Stream>
  bool write(Stream& stream, Response& response, bool head, bool keep_alive);
  template <typename Stream>
  void refuse(Stream& stream, int status);
  template <typename Stream>
  void close(Stream& stream);
  template <typename Initiate>
  std::pair<boost::beast::error_code, std::size_t> await(Initiate&& initiate);
  TcpStream& tcp();
  void on_close_request(bool force);

  Server::State& state_;
  // Made readable by request_close(), so that a wait outside the event
  // loop sees the request; -1 when none could be made.
  int wake_fd_ = -1;
  boost::asio::io_context context_{1};
  boost::asio::ip::tcp::socket socket_{context_};
  // The rest is touched only on the connection's thread.
  std::string peer_;
  std::optional<TcpStream> plain_;
  std::optional<TlsStream> secure_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // When the part of the request being read must be complete.
  Clock::time_point deadline_;
  bool idle_ = false;
  bool closing_ = false;
  // Admission state, guarded by state_.mu (read by the accepting thread):
  // a request header is complete and its answer not yet sent; idle
  // between requests; since when it waits (accepted or last answered);
  // closed for a newcomer.
  bool busy_ = false;
  bool between_requests_ = false;
  Clock::time_point waiting_since_ = Clock::now();
  bool evicted_ = false;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_CONNECTION_H_
