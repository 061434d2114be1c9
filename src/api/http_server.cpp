#include "api/http_server.h"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "api/http_connection.h"
#include "api/tls.h"
#include "logger/logger.h"

namespace korvane::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using State = Server::State;

constexpr std::chrono::milliseconds kAcceptRetry{100};
constexpr int kAcceptBatch = 64;

void start_accept(State* state);

// Caller holds s.mu. Connections closed for a newcomer no longer count.
bool at_capacity(const State& s) {
  return s.limits.max_connections != 0 &&
         s.connections.size() - s.evicted >= s.limits.max_connections;
}

// Closes the connection that has waited longest among the idle ones, else
// among those whose request has not fully arrived; false when every
// connection is busy with a request. Caller holds s.mu.
bool evict_one(State& s) {
  std::list<Connection*>& queue = s.idle.empty() ? s.unfinished : s.idle;
  if (queue.empty()) return false;
  queue.front()->evict();
  ++s.evicted;
  return true;
}

// How long a thread that has served its connection waits for another.
constexpr std::chrono::seconds kIdleThreadTime{10};

// A connection handed to an idle thread by spawn(); nullptr when the
// server stops or none came in time.
Connection* next_connection(State& s) {
  std::unique_lock lock(s.mu);
  ++s.idle_threads;
  s.handed_over.wait_for(lock, kIdleThreadTime, [&] {
    return !s.handoff.empty() || s.stop_requested;
  });
  --s.idle_threads;
  if (s.handoff.empty()) return nullptr;
  Connection* conn = s.handoff.front();
  s.handoff.pop_front();
  return conn;
}

// Serves `first`, then whatever spawn() hands over; each connection is
// unregistered when it ends. The thread holds no reference to the state:
// its last step is the count that ~Server waits on, after the thread's
// own TLS library state is freed, so that nothing of it outlives the
// server.
void serve_connections(State* state, Connection* first) {
  for (Connection* raw = first; raw != nullptr; raw = next_connection(*state)) {
    std::unique_ptr<Connection> owned(raw);
    owned->serve();
    {
      std::lock_guard lock(state->mu);
      raw->enqueue(nullptr);
      state->connections.erase(raw);
      if (raw->evicted()) --state->evicted;
    }
    owned.reset();
    std::lock_guard lock(state->mu);
    resume_accept(*state);
    state->changed.notify_all();
  }
  OPENSSL_thread_stop();
  std::lock_guard lock(state->mu);
  --state->threads;
  state->changed.notify_all();
}

// Runs the connection on a thread that has ended its last one, or on a new
// thread: starting a thread for each connection would cap how fast clients
// can be accepted, and so how fast a crowd is worked through.
void spawn(State* state, std::unique_ptr<Connection> conn) {
  Connection* raw = conn.release();
  {
    std::lock_guard lock(state->mu);
    state->connections.insert(raw);
    raw->enqueue(&state->unfinished);
    if (state->idle_threads > state->handoff.size()) {
      state->handoff.push_back(raw);
      state->handed_over.notify_one();
      return;
    }
    ++state->threads;
  }
  try {
    std::thread([state, raw] { serve_connections(state, raw); }).detach();
  } catch (const std::system_error& e) {
    std::lock_guard lock(state->mu);
    raw->enqueue(nullptr);
    state->connections.erase(raw);
    --state->threads;
    delete raw;
    logger::error(std::string("Cannot start a connection thread: ") + e.what());
  }
}

// Accept handlers hold the state by plain pointer: they live in its
// io_context, so they never outlive it.
void retry_later(State* state, const boost::system::error_code& ec) {
  // Out of descriptors and the like: try again shortly.
  logger::error("Accepting a connection failed: " + ec.message());
  state->retry_timer.expires_after(kAcceptRetry);
  state->retry_timer.async_wait([state](boost::system::error_code e) {
    if (!e && state->acceptor.is_open()) start_accept(state);
  });
}

// Room for one more connection: there is room, or a waiting connection is
// closed to make it. Pauses accepting when there is none.
bool make_room(State* state) {
  std::lock_guard lock(state->mu);
  if (state->stop_requested) return false;
  if (at_capacity(*state) && !evict_one(*state)) {
    state->accept_paused = true;
    return false;
  }
  return true;
}

// Whether a further client waits in the listen queue, without waiting.
bool client_waiting(State& s) {
  pollfd listener{s.acceptor.native_handle(), POLLIN, 0};
  return ::poll(&listener, 1, 0) > 0;
}

// A client waits in the listen queue: it is accepted only when there is
// room, so that with every connection busy further clients keep waiting
// there. The clients waiting are taken a batch at a time: how fast a crowd
// is accepted decides how long a newcomer queued behind it waits.
void on_client_waiting(State* state, boost::system::error_code ec) {
  if (ec == asio::error::operation_aborted || !state->acceptor.is_open()) {
    return;
  }
  if (ec) return retry_later(state, ec);
  for (int i = 0; i < kAcceptBatch; ++i) {
    if (i > 0 && !client_waiting(*state)) break;
    if (!make_room(state)) return;
    auto conn = std::make_unique<Connection>(*state);
    const int fd = ::accept4(state->acceptor.native_handle(), nullptr, nullptr,
                             SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
          errno == ECONNABORTED) {
        break;  // the client gave up
      }
      return retry_later(state, boost::system::error_code(
                                    errno, boost::system::system_category()));
    }
    conn->adopt(fd);
    spawn(state, std::move(conn));
  }
  asio::post(state->accept_context, [state] { start_accept(state); });
}

void start_accept(State* state) {
  if (!state->acceptor.is_open()) return;
  state->acceptor.async_wait(
      tcp::acceptor::wait_read,
      [state](boost::system::error_code ec) { on_client_waiting(state, ec); });
}

}  // namespace

// Admission steps of a connection, here beside the accepting that reads
// them: the first three take state_.mu, enqueue() and evict() run with it
// held.

bool Connection::begin_request() {
  std::lock_guard lock(state_.mu);
  if (evicted_) {
    closing_ = true;  // closed for a newcomer: no lingering
    return false;
  }
  enqueue(nullptr);
  return true;
}

void Connection::end_request() {
  std::lock_guard lock(state_.mu);
  // With the next request's bytes already here it is no idle one.
  enqueue(buffer_.size() > 0 ? &state_.unfinished : &state_.idle);
  resume_accept(state_);
}

void Connection::next_request_started() {
  std::lock_guard lock(state_.mu);
  enqueue(&state_.unfinished);
}

void Connection::enqueue(std::list<Connection*>* queue) {
  if (queue_ != nullptr) {
    queue_->erase(queue_pos_);
    queue_ = nullptr;
  }
  if (queue == nullptr || evicted_) return;
  queue_ = queue;
  queue_pos_ = queue->insert(queue->end(), this);
}

void Connection::evict() {
  enqueue(nullptr);
  evicted_ = true;
  request_close(true);
}

void resume_accept(State& s) {
  if (s.accept_paused && !s.stop_requested) {
    s.accept_paused = false;
    State* raw = &s;
    asio::post(s.accept_context, [raw] { start_accept(raw); });
  }
}

namespace {

void close_acceptor(State& s) {
  boost::system::error_code ignored;
  s.acceptor.close(ignored);
  s.retry_timer.cancel();
  s.work.reset();
}

tcp::endpoint resolve(std::string_view host, int port) {
  asio::io_context context;
  tcp::resolver resolver(context);
  auto results =
      resolver.resolve(host, std::to_string(port),
                       tcp::resolver::passive | tcp::resolver::numeric_service);
  return results.begin()->endpoint();
}

void listen(State& s, std::string_view host, int port) {
  std::string where = std::string(host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) {
    throw std::runtime_error("Cannot listen on " + where + ": bad port");
  }
  try {
    tcp::endpoint endpoint = resolve(host, port);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen(asio::socket_base::max_listen_connections);
    s.acceptor.non_blocking(true);
    s.port = s.acceptor.local_endpoint().port();
    s.protocol = endpoint.protocol();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error("Cannot listen on " + where + ": " +
                             e.code().message());
  }
}

}  // namespace

Server::Server(std::string_view host, int port, const Application& app,
               std::optional<TlsFiles> tls, ServerLimits limits)
    : state_(std::make_shared<State>(app, limits)) {
  if (tls) {
    state_->tls.emplace(make_server_tls_context(tls->cert_file, tls->key_file));
  }
  listen(*state_, host, port);
}

Server::~Server() {
  shutdown();
  std::unique_lock lock(state_->mu);
  for (Connection* conn : state_->connections) conn->request_close(true);
  state_->changed.wait(lock, [&] { return state_->threads == 0; });
}

void Server::run() {
  {
    std::lock_guard lock(state_->mu);
    if (state_->running) throw std::logic_error("Server::run is running");
    if (state_->stop_requested) return;
    state_->running = true;
    state_->run_thread = std::this_thread::get_id();
  }
  state_->work.emplace(state_->accept_context.get_executor());
  start_accept(state_.get());
  try {
    state_->accept_context.run();
  } catch (...) {
    std::lock_guard lock(state_->mu);
    state_->running = false;
    state_->changed.notify_all();
    throw;
  }
  std::lock_guard lock(state_->mu);
  state_->running = false;
  state_->changed.notify_all();
}

void Server::shutdown() {
  std::unique_lock lock(state_->mu);
  state_->stopping = true;
  if (!state_->stop_requested) {
    state_->stop_requested = true;
    state_->handed_over.notify_all();
    for (Connection* conn : state_->connections) conn->request_close(false);
    if (state_->running) {
      asio::post(state_->accept_context,
                 [state = state_.get()] { close_acceptor(*state); });
    } else {
      close_acceptor(*state_);
    }
  }
  // A task posted to run()'s own thread cannot wait for run() to end.
  if (state_->running && state_->run_thread == std::this_thread::get_id()) {
    return;
  }
  state_->changed.wait(lock, [&] { return !state_->running; });
}

void Server::post(std::function<void()> task) {
  asio::post(state_->accept_context, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      logger::error(std::string("Task on the server thread failed: ") +
                    e.what());
    } catch (...) {
      logger::error("Task on the server thread failed");
    }
  });
}

uint16_t Server::port() const { return state_->port; }

std::size_t Server::active_requests() const {
  std::lock_guard lock(state_->requests_mu);
  return state_->active_requests;
}

bool Server::wait_idle(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->requests_mu);
  return state_->requests_changed.wait_for(
      lock, timeout, [&] { return state_->active_requests == 0; });
}

bool Server::wait_connections_ended(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout,
                                  [&] { return state_->threads == 0; });
}

}  // namespace korvane::http
