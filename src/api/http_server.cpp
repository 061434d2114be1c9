#include "api/http_server.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "api/arrival.h"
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

// Connections closed for a newcomer no longer count.
bool at_capacity(const State& s) REQUIRES(s.mu) {
  return s.limits.max_connections != 0 &&
         s.connections.size() - s.evicted >= s.limits.max_connections;
}

// `conn`, one of s's connections, keeps its admission state under s.mu.
void assert_admission_held([[maybe_unused]] const State& s,
                           [[maybe_unused]] Connection* conn) REQUIRES(s.mu)
    ASSERT_CAPABILITY(conn->admission_mutex()) {
  assert(&conn->admission_mutex() == &s.mu);
}

// Ranks `conn`, ranked silent, as partial when bytes wait unread in its
// socket: by when the newest of them came.
bool rank_if_sent(State& s, Connection* conn) REQUIRES(s.mu) {
  const std::optional<Clock::time_point> sent = conn->sent_at();
  if (!sent) return false;
  assert_admission_held(s, conn);
  s.admission.set(conn, conn->place(), Admission::Rank::kPartial, *sent);
  return true;
}

// Before a partial connection is closed: those ranked silent a moment ago
// (see Admission::next) may have sent before it, unread yet. Looks at up
// to `*looks` of them; true when one was ranked partial.
bool rank_young_senders(State& s, int* looks) REQUIRES(s.mu) {
  std::vector<Connection*> young;
  for (auto it = s.admission.silent.begin();
       it != s.admission.silent.end() && *looks > 0; ++it, --*looks) {
    young.push_back(it->second);
  }
  bool ranked = false;
  for (Connection* conn : young) ranked = rank_if_sent(s, conn) || ranked;
  return ranked;
}

// The connection a newcomer closes; false when every connection is busy
// with a request. Connections found silent that have bytes waiting in
// their sockets are ranked by those bytes first, within a bound of looks
// per newcomer.
bool evict_one(State& s) REQUIRES(s.mu) {
  int looks = 64;
  while (true) {
    Connection* conn = s.admission.next(Clock::now());
    if (conn == nullptr) return false;
    assert_admission_held(s, conn);
    bool ranked = false;
    if (looks > 0 && conn->place().rank == Admission::Rank::kSilent) {
      --looks;
      ranked = rank_if_sent(s, conn);
    } else if (looks > 0) {
      ranked = rank_young_senders(s, &looks);
    }
    if (!ranked) {
      conn->evict();
      return true;
    }
  }
}

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

// The client's address as text; "" when unknown.
std::string peer_text(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &in.sin_addr, bytes.size());
    return address_text(asio::ip::address_v4(bytes));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
    return address_text(asio::ip::address_v6(bytes));
  }
  return std::string();
}

// Registers the connection and starts it on its strand.
void spawn(State* state, int fd, std::string peer) {
  auto conn = std::make_shared<Connection>(*state, fd, std::move(peer));
  // Asked of the kernel before the lock that every connection's step takes.
  const Clock::time_point made = made_at(fd);
  {
    MutexLock lock(state->mu);
    // Accepted as the server stopped: the loops may have run out of work
    // and ended, and nothing would close it. The descriptor is closed with
    // the connection, once the lock is given up.
    if (state->stop_requested) return;
    state->connections.insert(conn.get());
    assert_admission_held(*state, conn.get());
    // Ranked silent from its start: from when the kernel made it, as it
    // may have waited in the listen queue as long as those accepted
    // before it.
    state->admission.set(conn.get(), conn->place(), Admission::Rank::kSilent,
                         made);
  }
  conn->start();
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
  MutexLock lock(state->mu);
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
    sockaddr_storage peer{};
    socklen_t peer_size = sizeof peer;
    const int fd = ::accept4(state->acceptor.native_handle(),
                             reinterpret_cast<sockaddr*>(&peer), &peer_size,
                             SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ||
          errno == ECONNABORTED) {
        break;  // the client gave up
      }
      return retry_later(state, boost::system::error_code(
                                    errno, boost::system::system_category()));
    }
    spawn(state, fd, peer_text(peer));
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

void Admission::set(Connection* conn, Place& place, Rank rank,
                    Clock::time_point key) {
  if (place.rank != Rank::kNone) {
    (place.rank == Rank::kSilent ? silent : partial).erase(place.at);
  }
  place.rank = rank;
  if (rank == Rank::kNone) return;
  Queue& queue = rank == Rank::kSilent ? silent : partial;
  place.at = queue.emplace(key, conn);
}

Connection* Admission::next(Clock::time_point now) const {
  if (silent.empty())
    return partial.empty() ? nullptr : partial.begin()->second;
  // A connection accepted a moment ago has had no time to send: one whose
  // request has been quiet as long goes before it. One that sent in that
  // moment does not: in a burst of newcomers every silent one is young,
  // and some were accepted after its bytes came, being queued before it.
  constexpr std::chrono::milliseconds kGrace{200};
  if (now - silent.begin()->first < kGrace && !partial.empty() &&
      now - partial.begin()->first >= kGrace) {
    return partial.begin()->second;
  }
  return silent.begin()->second;
}

void release_events_when_done(State& s) {
  if (!s.stop_requested || !s.connections.empty()) return;
  for (auto& work : s.loop_work) work.reset();
  s.workers.stop();
}

std::size_t event_thread_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

asio::io_context& State::loop_for_connection() {
  const std::size_t running = std::max<std::size_t>(loops_running.load(), 1);
  return loops[next_loop.fetch_add(1, std::memory_order_relaxed) % running]
      ->context;
}

namespace {

// Runs one loop's connection events until the server stops and no
// connection is left. A failure in a step (none is expected) is logged and
// the loop goes on.
void run_events(State* s, asio::io_context* loop) {
  while (true) {
    try {
      loop->run();
      break;
    } catch (const std::exception& e) {
      logger::error(std::string("HTTP connection step failed: ") + e.what());
    } catch (...) {
      logger::error("HTTP connection step failed");
    }
  }
  OPENSSL_thread_stop();
  MutexLock lock(s->mu);
  --s->event_threads_alive;
  s->changed.notify_all();
}

}  // namespace

void start_event_threads(State& s) {
  for (std::size_t i = 0; i < s.loops.size(); ++i) {
    State::EventLoop& loop = *s.loops[i];
    s.loop_work[i].emplace(loop.context.get_executor());
    try {
      s.event_threads.emplace_back([state = &s, context = &loop.context] {
        run_events(state, context);
      });
      ++s.event_threads_alive;
    } catch (const std::system_error& e) {
      s.loop_work[i].reset();
      if (i == 0) throw;
      logger::error(std::string("Cannot start an event thread: ") + e.what());
      break;
    }
  }
  // Connections go only to loops that have a thread.
  s.loops_running = s.event_threads.size();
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
    // Accepted sockets inherit the stamping, and the kernel, which turns
    // stamping on a moment after it is first asked, stamps from here on.
    stamp_arrivals(s.acceptor.native_handle());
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
  std::vector<std::thread> event_threads;
  {
    MutexLock lock(state_->mu);
    for (Connection* conn : state_->connections) conn->request_close(true);
    // Requests still running are waited for.
    while (!state_->connections.empty()) state_->changed.wait(state_->mu);
    for (auto& work : state_->loop_work) work.reset();
    // No thread starts after shutdown(): run() returns at once from here.
    event_threads.swap(state_->event_threads);
  }
  state_->workers.stop();
  state_->workers.join();
  for (std::thread& t : event_threads) t.join();
}

void Server::run() {
  {
    MutexLock lock(state_->mu);
    if (state_->running) throw std::logic_error("Server::run is running");
    if (state_->stop_requested) return;
    state_->running = true;
    state_->run_thread = std::this_thread::get_id();
    if (state_->event_threads.empty()) start_event_threads(*state_);
  }
  state_->work.emplace(state_->accept_context.get_executor());
  start_accept(state_.get());
  try {
    state_->accept_context.run();
  } catch (...) {
    MutexLock lock(state_->mu);
    state_->running = false;
    state_->changed.notify_all();
    throw;
  }
  MutexLock lock(state_->mu);
  state_->running = false;
  state_->changed.notify_all();
}

void Server::shutdown() {
  MutexLock lock(state_->mu);
  state_->stopping = true;
  if (!state_->stop_requested) {
    state_->stop_requested = true;
    for (Connection* conn : state_->connections) conn->request_close(false);
    release_events_when_done(*state_);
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
  while (state_->running) state_->changed.wait(state_->mu);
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
  MutexLock lock(state_->requests_mu);
  return state_->active_requests;
}

bool Server::wait_idle(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(state_->requests_mu);
  while (state_->active_requests != 0) {
    if (!state_->requests_changed.wait_until(state_->requests_mu, until)) {
      return state_->active_requests == 0;
    }
  }
  return true;
}

bool Server::wait_connections_ended(std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  {
    MutexLock lock(state_->mu);
    while (state_->event_threads_alive != 0) {
      if (!state_->changed.wait_until(state_->mu, until)) {
        if (state_->event_threads_alive != 0) return false;
        break;
      }
    }
  }
  return state_->workers.wait_ended(
      std::chrono::ceil<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
}

}  // namespace korvane::http
