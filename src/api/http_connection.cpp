#include "api/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <string_view>

#include "api/http_parse.h"
#include "api/thread_stack.h"
#include "logger/logger.h"

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

// Wait for the peer's side of an orderly close, and how much to read then.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1024 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// Reads of a header, and of what a lingering close drops: small, since
// thousands of connections may wait in them at once.
constexpr std::size_t kHeaderChunk = 4 * 1024;
// Bytes of answers a connection's socket may hold unsent: a client that
// reads takes them in a moment, one that does not costs no more.
constexpr int kUnsentLimit = 16 * 1024;
// How long a wait lasts before the thread gives back its unused stack.
constexpr long long kMoment = 10;

// Completion handler of await(): stores the outcome.
struct Completion {
  std::pair<error_code, std::size_t>* out;
  void operator()(error_code ec) const { *out = {ec, 0}; }
  void operator()(error_code ec, std::size_t n) const { *out = {ec, n}; }
};

std::string address_text(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6())
        .to_string();
  }
  return address.to_string();
}

// IMF-fixdate without the locale's names; made once a second per thread.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed",
                                          "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr",
                                            "May", "Jun", "Jul", "Aug",
                                            "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t made_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                  kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buffer;
    made_at = now;
  }
  return text;
}

// The status the server answers a failed read with; 0: close silently (a
// time-out has closed the socket already).
int refusal_status(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream ||
      ec == bhttp::error::partial_message) {
    return 0;
  }
  return ec.category() ==
                 bhttp::make_error_code(bhttp::error::bad_method).category()
             ? 400
             : 0;
}

// The status line and fields of an answer: the handler's fields in their
// order, then the server's Date, Content-Length and Connection. An interim
// answer carries the status line only.
std::string header_block(const Response& response, bool keep_alive) {
  const int status = response.status();
  std::string reason = response.reason();
  if (reason.empty()) {
    reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  }
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  out.append(reason).append("\r\n");
  if (status >= 200) {
    for (const auto& [name, value] : response.headers()) {
      out.append(name).append(": ").append(value).append("\r\n");
    }
    out.append("Date: ").append(http_date()).append("\r\n");
    if (Response::allows_body(status)) {
      out.append("Content-Length: ")
          .append(std::to_string(response.body().size()))
          .append("\r\n");
    }
    if (!keep_alive) out.append("Connection: close\r\n");
  }
  out.append("\r\n");
  return out;
}

// Sends what the socket takes now without waiting; answers the count.
std::size_t send_now(int fd, const std::string& header,
                     const std::string& body) {
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = body.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Refusals end their connection, so that a client without credentials
// pays a connection for each guess.
bool ends_connection(int status) {
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 431:
      return true;
    default:
      return false;
  }
}

bool expects_continue(const bhttp::request<bhttp::string_body>& message) {
  auto it = message.find(bhttp::field::expect);
  return message.version() >= 11 && it != message.end() &&
         beast::iequals(it->value(), "100-continue");
}

// Counts a request in for its lifetime and runs the teardown hook last.
class RequestScope {
 public:
  RequestScope(Server::State& state, Request& request)
      : state_(state), request_(request) {
    std::lock_guard lock(state_.requests_mu);
    ++state_.active_requests;
  }
  ~RequestScope() {
    state_.app.finish(request_);
    std::lock_guard lock(state_.requests_mu);
    --state_.active_requests;
    state_.requests_changed.notify_all();
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  Server::State& state_;
  Request& request_;
};

}  // namespace

template <typename Initiate>
std::pair<error_code, std::size_t> Connection::await(Initiate&& initiate) {
  std::pair<error_code, std::size_t> result{asio::error::operation_aborted, 0};
  initiate(Completion{&result});
  context_.restart();
  context_.run();
  return result;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::notify() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WakeFd::drain() const {
  if (fd_ < 0) return;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

Connection::Connection(Server::State& state)
    : state_(state), wake_(std::make_shared<WakeFd>()) {}

Connection::~Connection() {
  if (accepted_ >= 0) ::close(accepted_);
}

void Connection::request_close(bool force) {
  asio::post(context_, [this, force] { on_close_request(force); });
  wake_->notify();
}

void Connection::on_close_request(bool force) {
  if (!force && !idle_) return;  // ends after the answer in progress
  closing_ = true;
  if (plain_) tcp().cancel();
}

void Connection::serve() noexcept {
  try {
    error_code ec;
    asio::ip::tcp::socket socket(context_);
    socket.assign(state_.protocol, accepted_, ec);
    if (ec) return;
    accepted_ = -1;
    asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
    if (!ec) peer_ = address_text(peer.address());
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // The kernel holds little of an answer the client does not read: a
    // write waits, and so shows as waiting, once that much is unsent.
    const int unsent = kUnsentLimit;
    ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT,
                 &unsent, sizeof unsent);
    buffer_.max_size(state_.limits.max_header_size + 4 * kReadChunk);
    plain_.emplace(std::move(socket));
    deadline_ = Clock::now() + state_.limits.first_header_timeout;
    if (!state_.tls || start_tls()) serve_requests();
    close();
  } catch (const std::exception& e) {
    logger::error(std::string("HTTP connection failed: ") + e.what());
  } catch (...) {
    logger::error("HTTP connection failed");
  }
}

bool Connection::start_tls() {
  // The TLS state is made once the client has sent its first bytes: a
  // connection that sends nothing costs what a plain one does.
  if (!wait_io(POLLIN, deadline_, true)) {
    closing_ = true;
    return false;
  }
  tls_.emplace(state_.tls->native_handle(), tcp().socket().native_handle());
  while (true) {
    const TlsChannel::Want want = tls_->handshake();
    if (want == TlsChannel::Want::kNothing) return true;
    const bool waits =
        want == TlsChannel::Want::kRead || want == TlsChannel::Want::kWrite;
    if (!waits || !wait_io(want == TlsChannel::Want::kRead ? POLLIN : POLLOUT,
                           deadline_, false)) {
      closing_ = true;  // a failed handshake has nothing to linger for
      return false;
    }
  }
}

void Connection::serve_requests() {
  for (bool first = true; serve_request(first); first = false) {
  }
}

bool Connection::serve_request(bool first) {
  if (!read_header(first)) return false;
  // Declared first: the body's room is given back after the request.
  BodyMemory memory(state_.body_budget);
  const RequestParser::Message& message = parser_->get();
  bool keep_alive = message.keep_alive();
  Request request(std::string(message.method_string()), message.target(),
                  parser_->take_headers(), std::string(), peer_);
  if (!state_.app.wants_body(request)) {
    // Answered from the header alone; a body left unread ends the
    // connection, read off and dropped by the lingering close.
    keep_alive = keep_alive && parser_->is_done();
  } else {
    // The body draws on its user's share, or its address's.
    memory.set_owner(request.user().empty() ? "address " + peer_
                                            : "user " + request.user());
    if (!read_body(memory)) return false;
    request.set_body(std::move(parser_->get().body()));
  }
  parser_.reset();
  tcp().expires_never();
  return begin_request() && answer(request, keep_alive);
}

bool Connection::read_header(bool first) {
  const ServerLimits& limits = state_.limits;
  // An idle connection keeps no more than one read's room.
  if (buffer_.size() == 0 && buffer_.capacity() > kHeaderChunk) {
    buffer_.shrink_to_fit();
  }
  // The first request's deadline runs from the opening of the connection.
  const bool waits = buffer_.size() == 0;
  if (waits && !read_first_bytes(first ? deadline_
                                       : Clock::now() + limits.idle_timeout)) {
    return false;
  }
  if (!first) {
    // A request already buffered was queued so by end_request().
    if (waits) next_request_started();
    deadline_ = Clock::now() + limits.header_timeout;
  }
  parser_.emplace();
  prepare_parser(*parser_, limits);
  // Bytes already here are parsed at once; the event loop runs only when
  // more must be waited for.
  error_code ec = parse_buffered(*parser_, buffer_, true);
  while (!ec && !closing_ && !parser_->is_header_done()) {
    ec = read_more(kHeaderChunk);
    if (!ec) ec = parse_buffered(*parser_, buffer_, true);
  }
  return read_ended(ec);
}

bool Connection::read_body(BodyMemory& memory) {
  deadline_ = Clock::now() + state_.limits.body_timeout;
  if (parser_->is_done()) return true;
  if (expects_continue(parser_->get())) {
    Response go_on;
    go_on.set_status(100);
    if (!write(go_on, false, true)) return false;
  }
  // Body bytes that came with the header first.
  error_code ec = parse_buffered(*parser_, buffer_);
  if (!ec && !charge_body(memory)) return false;
  while (!ec && !closing_ && !parser_->is_done()) {
    ec = read_more(kReadChunk);
    if (!ec) ec = parse_buffered(*parser_, buffer_);
    if (!ec && !charge_body(memory)) return false;
  }
  return read_ended(ec);
}

bool Connection::read_ended(error_code ec) {
  if (closing_) {
    if (parser_ && parser_->got_some()) {
      bool evicted = false;
      {
        std::lock_guard lock(state_.mu);
        evicted = evicted_;
      }
      note_dropped(ec == beast::error::timeout ? "not complete in time"
                   : evicted                   ? "closed to admit a newcomer"
                                               : "closed at shutdown");
    }
    return false;
  }
  if (ec) {
    if (int status = refusal_status(ec); status != 0) refuse(status);
    return false;
  }
  return true;
}

bool Connection::charge_body(BodyMemory& memory) {
  const ServerLimits& limits = state_.limits;
  const std::uint64_t size = parser_->get().body().size();
  if (size <= limits.small_body_size || closing_) return !closing_;
  const std::uint64_t factor =
      std::max<std::uint64_t>(limits.body_cost_factor, 1);
  const std::uint64_t cost = (size - limits.small_body_size) * factor;
  if (cost <= memory.held()) return true;
  // A read's worth at a time, so that the shared lock is taken seldom, but
  // never more than the declared length costs: a small body that fits
  // passes a large one that waits.
  const boost::optional<std::uint64_t> declared = parser_->content_length();
  const std::uint64_t most =
      (std::max(std::min(limits.max_body_size,
                         declared.value_or(limits.max_body_size)),
                size) -
       limits.small_body_size) *
      factor;
  const std::uint64_t step =
      std::min(std::max(cost, memory.held() + kReadChunk * factor), most) -
      memory.held();
  BodyBudget& budget = state_.body_budget;
  while (true) {
    switch (budget.take(this, memory.owner(), step,
                        [wake = wake_] { wake->notify(); })) {
      case BodyBudget::Grant::kTaken:
        memory.add(step);
        return true;
      case BodyBudget::Grant::kShed:
        log_limited(logger::Level::kWarning,
                    "Refused a request body from " +
                        (peer_.empty() ? "-" : peer_) +
                        ": its user holds more than its share of body memory");
        refuse(503);
        return false;
      case BodyBudget::Grant::kWait:
        if (!wait_for_wake(deadline_)) {
          budget.leave(this);
          note_dropped("no body room in time, or closed meanwhile");
          return false;
        }
    }
  }
}

bool Connection::wait_for_wake(Clock::time_point deadline) {
  release_unused_stack();  // the wait for body room may be long
  while (!closing_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    if (left <= 0) {
      closing_ = true;  // timed out: closed without lingering
      break;
    }
    pollfd fd{wake_->fd(), POLLIN, 0};
    const int wait = static_cast<int>(std::min<long long>(left, 60'000));
    // Without an eventfd, look again now and then.
    const int ready = fd.fd >= 0 ? ::poll(&fd, 1, wait)
                                 : ::poll(nullptr, 0, std::min(wait, 20));
    if (ready < 0 && errno != EINTR) {
      closing_ = true;
      break;
    }
    if (ready == 0 && fd.fd >= 0) continue;
    wake_->drain();
    context_.restart();
    context_.poll();  // runs the close requests posted
    return !closing_;
  }
  return false;
}

bool Connection::read_first_bytes(Clock::time_point deadline) {
  std::size_t got = 0;
  // Between requests a keep-alive connection mostly waits: poll() and one
  // read cost two system calls where the event loop with its timer costs
  // five or six on every request.
  const error_code ec =
      receive(buffer_.prepare(kHeaderChunk), deadline, true, &got);
  if (ec || closing_) return false;
  buffer_.commit(got);
  return true;
}

bool Connection::wait_io(short events, Clock::time_point deadline, bool idle) {
  idle_ = idle;
  bool ready = false;
  // A wait that outlasts a moment gives back the stack pages the thread
  // is not using, once: a slow or idle client then costs few of them.
  bool released = false;
  const int wake = wake_->fd();
  while (!closing_ && !ready) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now())
            .count();
    if (left <= 0) break;
    pollfd fds[2] = {{tcp().socket().native_handle(), events, 0},
                     {wake, POLLIN, 0}};
    // Without an eventfd, look for close requests now and then.
    const long long most = wake < 0 ? 20 : released ? 60'000 : kMoment;
    const int n = ::poll(fds, wake >= 0 ? 2 : 1,
                         static_cast<int>(std::min<long long>(left, most)));
    if (n < 0 && errno != EINTR) {
      closing_ = true;
      break;
    }
    if (n == 0 && !released) {
      release_unused_stack();
      released = true;
    }
    if (wake < 0 || fds[1].revents != 0) {
      wake_->drain();
      context_.restart();
      context_.poll();  // runs the close requests posted
    }
    ready = n > 0 && fds[0].revents != 0;
  }
  idle_ = false;
  return ready && !closing_;
}

error_code Connection::receive(asio::mutable_buffer room,
                               Clock::time_point deadline, bool idle,
                               std::size_t* got) {
  *got = 0;
  // OpenSSL takes a record buffer (some 17 KiB) for a read that finds the
  // socket empty, and keeps it while the client is silent: a TLS read
  // waits for the socket first unless bytes are held already.
  bool wait = tls_ && !tls_->pending();
  short events = POLLIN;
  while (true) {
    if (wait && !wait_io(events, deadline, idle)) {
      if (closing_) return asio::error::operation_aborted;
      closing_ = true;  // timed out: closed without lingering
      return beast::error::timeout;
    }
    wait = true;
    events = POLLIN;
    if (tls_) {
      switch (tls_->read(room.data(), room.size(), got)) {
        case TlsChannel::Want::kNothing:
          return {};
        case TlsChannel::Want::kClosed:
          return asio::error::eof;
        case TlsChannel::Want::kFailed:
          return asio::error::connection_reset;
        case TlsChannel::Want::kWrite:
          events = POLLOUT;
          break;
        case TlsChannel::Want::kRead:
          break;
      }
    } else {
      const ssize_t n = ::recv(tcp().socket().native_handle(), room.data(),
                               room.size(), MSG_DONTWAIT);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return {};
      }
      if (n == 0) return asio::error::eof;
      if (errno != EAGAIN && errno != EINTR) {
        return error_code(errno, boost::system::system_category());
      }
    }
  }
}

error_code Connection::read_more(std::size_t chunk) {
  const std::size_t room = read_room(buffer_, chunk);
  if (room == 0) return bhttp::error::buffer_overflow;
  std::size_t got = 0;
  const error_code ec = receive(buffer_.prepare(room), deadline_, false, &got);
  if (ec == asio::error::eof) return parse_end(*parser_);
  if (!ec) buffer_.commit(got);
  return ec;
}

bool Connection::answer(Request& request, bool keep_alive) {
  const bool head = request.method() == "HEAD";
  RequestScope scope(state_, request);
  Response response = state_.app.respond(request);
  keep_alive = keep_alive && !state_.stopping.load() &&
               response.status() >= 200 && !ends_connection(response.status());
  if (!write(response, head, keep_alive) || !keep_alive ||
      state_.stopping.load()) {
    return false;
  }
  // Waiting for the next request from here on, before the request is
  // counted out: a server seen idle has no connection still marked busy.
  end_request();
  return true;
}

bool Connection::write(Response& response, bool head, bool keep_alive) {
  const std::string header = header_block(response, keep_alive);
  std::string body;
  if (!head && response.status() >= 200 &&
      Response::allows_body(response.status())) {
    body = response.release_body();
  }
  if (tls_) return send_tls(header, body, response.status());
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(
      std::array<asio::const_buffer, 2>{asio::buffer(header),
                                        asio::buffer(body)});
  // A plain socket usually takes the whole answer at once; the event loop
  // and the write deadline are needed only when it does not.
  rest.consume(send_now(tcp().socket().native_handle(), header, body));
  if (beast::buffer_bytes(rest) == 0) return !closing_;
  return send_rest(rest, response.status());
}

template <typename Buffers>
bool Connection::send_rest(Buffers& rest, int status) {
  const std::size_t unsent = beast::buffer_bytes(rest);
  std::size_t sent = 0;
  error_code ec;
  // An answer of which the client takes nothing for a while makes the
  // connection one that may be closed, and its bytes count in the total
  // for answers waiting. An interim answer is part of reading a request.
  asio::steady_timer patience(context_);
  tcp().expires_after(state_.limits.write_timeout);
  while (!ec && !closing_ && beast::buffer_bytes(rest) > 0) {
    if (status >= 200 && !answer_waited_) {
      patience.expires_after(state_.limits.answer_patience);
      patience.async_wait([this, unsent](error_code e) {
        if (!e) answer_stalled(unsent);
      });
    }
    auto [e, n] = await([&](Completion done) {
      tcp().async_write_some(rest,
                             [&patience, done](error_code e, std::size_t n) {
                               patience.cancel();
                               done(e, n);
                             });
    });
    rest.consume(n);
    sent += n;
    ec = e;
  }
  tcp().expires_never();
  answer_ended(status, unsent, sent, !ec && !closing_);
  return !ec && !closing_;
}

bool Connection::send_tls(const std::string& header, const std::string& body,
                          int status) {
  // A small answer goes out as one record.
  std::string joined;
  std::array<std::string_view, 2> parts{header, body};
  if (header.size() + body.size() <= kReadChunk) {
    joined = header + body;
    parts = {joined, std::string_view()};
  }
  const std::size_t unsent = header.size() + body.size();
  tls_->fit_records(unsent);
  std::size_t sent = 0;
  const Clock::time_point end = Clock::now() + state_.limits.write_timeout;
  Clock::time_point progress = Clock::now();
  bool failed = false;
  for (std::string_view part : parts) {
    while (!part.empty() && !failed && !closing_) {
      std::size_t n = 0;
      const TlsChannel::Want want = tls_->write(part.data(), part.size(), &n);
      part.remove_prefix(n);
      sent += n;
      if (n > 0) progress = Clock::now();
      if (want == TlsChannel::Want::kNothing) continue;
      if (want != TlsChannel::Want::kRead && want != TlsChannel::Want::kWrite) {
        failed = true;
        break;
      }
      // As on a plain socket: an answer the client takes nothing of for a
      // while lets the connection be closed for a newcomer.
      const bool patient = status >= 200 && !answer_waited_;
      const Clock::time_point until =
          patient ? std::min(end, progress + state_.limits.answer_patience)
                  : end;
      if (wait_io(want == TlsChannel::Want::kRead ? POLLIN : POLLOUT, until,
                  false) ||
          closing_) {
        continue;
      }
      if (patient && Clock::now() < end) {
        answer_stalled(unsent);
        continue;
      }
      failed = closing_ = true;  // timed out: closed without lingering
    }
  }
  answer_ended(status, unsent, sent, !failed && !closing_);
  return !failed && !closing_;
}

void Connection::answer_ended(int status, std::size_t unsent, std::size_t sent,
                              bool taken) {
  if (!answer_waited_) return;
  answer_waited_ = false;
  if (!taken) {
    log_limited(logger::Level::kInfo,
                "Answer " + std::to_string(status) + " to " +
                    (peer_.empty() ? "-" : peer_) +
                    " not taken: " + std::to_string(unsent - sent) + " of " +
                    std::to_string(unsent) + " bytes unsent");
  }
  std::lock_guard lock(state_.mu);
  state_.answer_bytes -= stalled_bytes_;
  stalled_bytes_ = 0;
}

void Connection::answer_stalled(std::size_t bytes) {
  release_unused_stack();
  std::lock_guard lock(state_.mu);
  if (evicted_ || closing_) return;
  answer_waited_ = true;
  if (state_.answer_bytes + bytes > state_.limits.answer_memory_total) {
    closing_ = true;  // no room to keep it: the answer is dropped
    tcp().cancel();
    return;
  }
  state_.answer_bytes += bytes;
  stalled_bytes_ = bytes;
  enqueue(&state_.idle);
  resume_accept(state_);
}

void Connection::log_limited(logger::Level level, const std::string& text) {
  std::uint64_t held_back = 0;
  if (!state_.drop_lines.admit(std::chrono::steady_clock::now(), &held_back)) {
    return;
  }
  if (held_back != 0) {
    logger::warning(std::to_string(held_back) +
                    " more lines of dropped or refused requests not logged");
  }
  logger::log(level, text);
}

void Connection::note_dropped(std::string_view why) {
  log_limited(logger::Level::kWarning, "Dropped a request from " +
                                           (peer_.empty() ? "-" : peer_) +
                                           " unanswered: " + std::string(why));
}

void Connection::refuse(int status) {
  Response response;
  response.set_status(status);
  // The server's own 503 is a want of room that passes.
  if (status == 503) response.set_header("Retry-After", "1");
  response.set_body(response.reason());
  logger::debug("Refused a request from " + (peer_.empty() ? "-" : peer_) +
                ": " + std::to_string(status) + " " + response.reason());
  write(response, false, false);
}

void Connection::close() {
  error_code ignored;
  if (!closing_) {
    if (tls_) {
      const Clock::time_point until = Clock::now() + kLingerTime;
      for (TlsChannel::Want want = tls_->shutdown();
           (want == TlsChannel::Want::kRead ||
            want == TlsChannel::Want::kWrite) &&
           wait_io(want == TlsChannel::Want::kRead ? POLLIN : POLLOUT, until,
                   false);
           want = tls_->shutdown()) {
      }
    }
    // Lingering close: let the client read the answer before unread
    // request bytes could make the kernel reset the connection. Nothing
    // is owed to the client any more: it may be closed for a newcomer.
    {
      std::lock_guard lock(state_.mu);
      enqueue(&state_.idle);
      resume_accept(state_);
    }
    TcpStream& lowest = tcp();
    lowest.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    lowest.expires_after(kLingerTime);
    buffer_.clear();
    buffer_.shrink_to_fit();
    for (std::size_t total = 0; total < kLingerBytes && !closing_;) {
      buffer_.clear();  // what comes now is dropped
      auto [ec, n] = await([&](Completion done) {
        lowest.async_read_some(buffer_.prepare(kHeaderChunk), done);
      });
      if (ec) break;
      total += n;
    }
  }
  tcp().close();
}

}  // namespace korvane::http
