// An HTTP/1.1 server over TCP, optionally with TLS, that serves one
// Application.
//
// Threads: run() accepts connections on the calling thread. Every
// connection is served by events on a few event threads started by run()
// (the TLS handshake, reading headers and bodies, waiting between
// requests, writing answers): a connection that waits holds no thread,
// only its socket, its one descriptor. A request thread is taken once a
// request is complete, runs the application's hooks and handler, and is
// free again once the answer is handed back for writing; threads are
// started as requests need them. A long handler therefore holds only its
// own client. The server owns and joins every thread it starts.
//
// Limits (ServerLimits) keep a slow or large client from holding a thread
// or memory: a new connection must complete its first request header
// within first_header_timeout (short: such a connection has sent nothing
// complete yet), a later request its header within header_timeout, the
// body within body_timeout, an idle keep-alive connection is closed after
// idle_timeout, an answer must be taken within write_timeout; a header
// above max_header_size or of more than max_header_fields fields is
// answered 431, a body above max_body_size 413
// (before it is read), a malformed request or one whose length cannot be
// told (see RequestParser) 400. Those answers come from the server
// itself, without the application's hooks, and close the connection; a
// client that runs out of time is disconnected without an answer. An
// application's answer with one of those statuses or 401, 403, 404 or
// 405 closes the connection too: a refused client pays a connection for
// each try.
// Handlers run without a time limit.
//
// Bodies: once a header is complete the application is asked whether the
// body is needed (Application::wants_body); when it is not, the request is
// answered without reading it and the connection closed after the answer
// (a short lingering close drops what the client still sends). What a
// body holds beyond small_body_size draws on body_memory_total as its bytes
// arrive (see BodyBudget: shared fairly by the request's user, or its
// client address); a body waits unread while its next bytes have no room,
// within body_timeout, and one whose user holds its share while another
// waits is answered 503 (Retry-After) and closed. Room is never reserved
// from a declared length.
//
// Admission: at most max_connections connections are served at once.
// When a further client is waiting to be accepted, a connection is closed
// to make room: first one that has sent nothing (new, idle between
// requests, lingering after its last answer, or whose client has taken
// nothing of its answer for answer_patience), the longest waiting first,
// though one accepted less than a moment ago goes after a request that
// has been quiet for as long; then one whose request has not fully
// arrived, the one whose last byte came longest ago first (each KiB
// received counts as a millisecond later). A connection whose whole
// request is in (running its handler, sending an answer its client
// takes), or whose body is arriving after the route's body check vouched
// for its header (its credentials), is never closed for this. While every
// connection is such, further clients wait in the listen queue. Each
// connection closed so, each request that runs out of time and each
// answer not taken leaves an application log line, at most 20 a second
// with those held back counted.
//
// Shutdown: shutdown() stops accepting and makes run() return; requests in
// progress go on on their threads and are answered, each then closing its
// connection; every other connection (new, in its TLS handshake, sending
// a header or a body, idle, lingering) is closed at once, a request still
// arriving dropped with a log line.
//
// Thread safety: run() once on one thread; shutdown(), post(), port(),
// active_requests() and wait_idle() from any thread.

#ifndef KORVANE_API_HTTP_SERVER_H_
#define KORVANE_API_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_application.h"

namespace korvane::http {

struct ServerLimits {
  // From the opening of a connection (TLS handshake included) to the end
  // of its first request's header.
  std::chrono::milliseconds first_header_timeout{std::chrono::seconds(10)};
  // From the first byte of a later request to the end of its header.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(30)};
  // The whole body of one request.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // Wait for the next request on a keep-alive connection.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(15)};
  // Sending one answer.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // An answer of which the client takes nothing for this long makes its
  // connection one that may be closed for a newcomer (see Admission), and
  // its bytes count in answer_memory_total from then on. Short: the
  // socket takes the first 16 KiB of an answer at once.
  std::chrono::milliseconds answer_patience{250};
  // Memory of answers that have waited past answer_patience, across all
  // connections: an answer that does not fit is dropped and its
  // connection closed. As much as the runs' answer memory may hold (its
  // budget and one answer past it): a run's answer counts there until it
  // is written, so a smaller bound here would only drop answers that
  // clients read a moment late.
  std::size_t answer_memory_total = 320 * 1024 * 1024;
  std::size_t max_header_size = 32 * 1024;
  // Fields in one request header: clients send a dozen or two; each
  // field costs parsing time and memory until the answer is sent.
  std::size_t max_header_fields = 100;
  std::uint64_t max_body_size = 10 * 1024 * 1024;
  // Memory for request bodies across all connections: a body draws on it
  // as its bytes arrive, until the end of its request, counted at
  // body_cost_factor times its length (the copies that parsing makes);
  // raised to hold one body of max_body_size when below that.
  std::uint64_t body_memory_total = 320 * 1024 * 1024;
  std::uint64_t body_cost_factor = 5;
  // A body declared no longer than this is read without drawing on the
  // total: at most this much per connection.
  std::uint64_t small_body_size = 16 * 1024;
  // Connections served at once (see Admission above). 0: no limit. A
  // waiting connection costs a descriptor and a few KiB (TLS: some
  // 20 KiB), so this is bound by the open-files limit (65536 for the
  // service) less what runs need, and by memory: 8192 waiting TLS
  // connections hold some 160 MiB.
  std::size_t max_connections = 8192;
};

// PEM certificate (chain) file and PEM key file.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
};

class Server {
 public:
  // Listens on host:port at once (host: an address or a name; port 0: a
  // free port, see port()). With `tls` every connection speaks TLS (see
  // make_server_tls_context). `app` must outlive the server.
  // Throws std::runtime_error when the address cannot be resolved or bound
  // or the TLS files cannot be used; the text says which.
  Server(std::string_view host, int port, const Application& app,
         std::optional<TlsFiles> tls = std::nullopt, ServerLimits limits = {});
  // Shuts down, closes every connection, waits for handlers still running
  // and joins every thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until shutdown() is called from another thread (or a handler),
  // then returns. Returns at once when shutdown() came first. Throws
  // std::logic_error when called a second time while running.
  void run();

  // Stops accepting; run() returns on its thread. Blocks until run() is no
  // longer running (at once when it has not started or has ended, or when
  // called by a task on run()'s own thread, see post()). May be called any
  // number of times, from any thread.
  void shutdown();

  // Runs `task` on the thread in run(), between accepts (so no connection
  // is accepted while it runs); tasks posted before run() run when it
  // starts, tasks still queued when run() returns are dropped. A failure
  // of the task is logged at error level. Thread-safe.
  void post(std::function<void()> task);

  // The port listened on.
  uint16_t port() const;
  // Requests in progress: from the end of their body (or of their header,
  // when the body is not read) to the end of their teardown hook (after
  // the answer has been sent).
  std::size_t active_requests() const;
  // Waits until no request is in progress; false when `timeout` passed
  // first.
  bool wait_idle(std::chrono::milliseconds timeout) const;
  // Waits until every event and request thread has left its loop, its TLS
  // library state freed; false when `timeout` passed first. After
  // shutdown() they do once every connection has answered and closed.
  // Before the process exits: a thread still running then would meet the
  // libraries' exit handlers. Thread-safe.
  bool wait_connections_ended(std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace korvane::http

#endif  // KORVANE_API_HTTP_SERVER_H_
