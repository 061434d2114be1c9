#include "api/http_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string_view>
#include <utility>

#include "api/arrival.h"
#include "logger/logger.h"

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using beast::error_code;

constexpr std::size_t kReadChunk = 16 * 1024;
// Reads of a header: small, since thousands of connections may be in them
// at once.
constexpr std::size_t kHeaderChunk = 4 * 1024;
// Bytes of answers a connection's socket may hold unsent: a client that
// reads takes them in a moment, one that does not costs no more.
constexpr int kUnsentLimit = 16 * 1024;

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

}  // namespace

Connection::Connection(Server::State& state, int fd, std::string peer)
    : state_(state),
      strand_(asio::make_strand(state.loop_for_connection())),
      socket_(strand_),
      timer_(strand_),
      fd_(fd),
      peer_(std::move(peer)) {}

Connection::~Connection() {
  if (phase_ != Phase::kClosed) {
    // Ended without end() (a step threw): what it holds of the shared
    // room is given back and it is unregistered, so that no one is left
    // holding its address or waiting on its room.
    state_.body_budget.leave(this);
    give_back_body_memory();
    MutexLock lock(state_.mu);
    if (answer_waited_) state_.answer_bytes -= stalled_bytes_;
    state_.admission.set(this, place_, Admission::Rank::kNone, {});
    if (state_.connections.erase(this) != 0 && evicted_) --state_.evicted;
    release_events_when_done(state_);
    state_.changed.notify_all();
  }
  // Closed once no one can look at it, so the number is not reused early.
  if (!adopted_) ::close(fd_);
}

std::optional<Clock::time_point> Connection::sent_at() const {
  return newest_waiting(fd_);
}

void Connection::request_close(bool force) {
  std::shared_ptr<Connection> self = weak_from_this().lock();
  if (self == nullptr) return;  // ending already
  asio::post(strand_, [self, force] { self->on_close_request(force); });
}

void Connection::evict() {
  const bool partial = place_.rank == Admission::Rank::kPartial;
  state_.admission.set(this, place_, Admission::Rank::kNone, {});
  evicted_ = true;
  ++state_.evicted;
  if (partial) {
    drop("closed to admit a newcomer");
  } else {
    log_limited(logger::Level::kInfo, "Closed a waiting connection from " +
                                          peer() + " to admit a newcomer");
  }
  request_close(true);
}

void Connection::on_close_request(bool force) {
  if (phase_ == Phase::kClosed) return;
  // A request runs from its dispatch until its answer has gone out; a
  // connection that waits for its client (handshake, header, body, the
  // next request) has nothing owed to it and ends now.
  if (!force && counted_) {
    close_after_answer_ = true;  // ends after the answer in progress
    return;
  }
  closing_ = true;
  if (phase_ == Phase::kRun) return;  // ends when the answer comes back
  if (reading()) {
    bool evicted;
    {
      MutexLock lock(state_.mu);
      evicted = evicted_;
    }
    if (!evicted) drop("closed at shutdown");  // else told at eviction
  }
  end();
}

void Connection::wait(bool for_write, Step next) {
  socket_.async_wait(
      for_write ? asio::socket_base::wait_write : asio::socket_base::wait_read,
      [self = shared_from_this(), next](error_code ec) {
        if (self->phase_ == Phase::kClosed) return;
        if (ec) return self->end();
        (self.get()->*next)();
      });
}

void Connection::arm(Clock::time_point at, Step on_expiry) {
  on_due_ = on_expiry;
  due_ = at;
  if (!timer_waiting_ || at < timer_at_) timer_wait(at);
}

void Connection::timer_wait(Clock::time_point at) {
  const std::uint64_t generation = ++timer_generation_;
  timer_waiting_ = true;
  timer_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](error_code ec) {
    if (generation != self->timer_generation_) return;  // replaced
    self->timer_waiting_ = false;
    if (ec || self->phase_ == Phase::kClosed || self->on_due_ == nullptr) {
      return;
    }
    if (Clock::now() < self->due_) return self->timer_wait(self->due_);
    const Step due = std::exchange(self->on_due_, nullptr);
    (self.get()->*due)();
  });
}

void Connection::disarm() { on_due_ = nullptr; }

void Connection::stop_timer() {
  on_due_ = nullptr;
  ++timer_generation_;
  timer_waiting_ = false;
  timer_.cancel();
}

void Connection::start() {
  asio::post(strand_, [self = shared_from_this()] { self->open(); });
}

void Connection::open() {
  if (phase_ != Phase::kStart) return;  // closed already
  error_code ec;
  socket_.assign(state_.protocol, fd_, ec);
  if (ec) {
    closing_ = true;
    return end();  // the descriptor is closed with the connection
  }
  adopted_ = true;
  stamp_arrivals(fd_);
  socket_.non_blocking(true, ec);
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The kernel holds little of an answer the client does not read: a
  // write waits, and so shows as waiting, once that much is unsent.
  const int unsent = kUnsentLimit;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  buffer_.max_size(state_.limits.max_header_size + 4 * kReadChunk);
  wait_first_bytes(Clock::now() + state_.limits.first_header_timeout);
}

// The first request's deadline runs from the opening of the connection,
// TLS handshake included; a later one's from its first byte.
void Connection::wait_first_bytes(Clock::time_point deadline) {
  phase_ = Phase::kFirstBytes;
  deadline_ = deadline;
  arm(deadline, &Connection::on_deadline);
  // With TLS, bytes OpenSSL holds already are read at once.
  if (tls_ && tls_->pending()) return on_first_bytes();
  wait(false, &Connection::on_first_bytes);
}

void Connection::on_first_bytes() {
  if (close_after_answer_) return end();  // stopping: no new request
  // Ranked before reading, by when the bytes came: the accepting thread
  // ranks by the bytes it finds in the socket, and these are about to
  // leave it. Bytes TLS holds already came with the last read.
  const std::optional<Clock::time_point> waiting = newest_waiting(fd_);
  rank(Admission::Rank::kPartial, waiting ? *waiting
                                  : tls_  ? tls_->last_arrival()
                                          : Clock::now());
  if (!tls_ && state_.tls) {
    // The TLS state is made once the client has sent its first bytes: a
    // connection that sends nothing costs what a plain one does.
    tls_ = std::make_unique<TlsChannel>(state_.tls->native_handle(), fd_);
    phase_ = Phase::kHandshake;
    return handshake();
  }
  if (later_) {
    // A later request's header gets its own time from its first byte.
    deadline_ = Clock::now() + state_.limits.header_timeout;
    arm(deadline_, &Connection::on_deadline);
  }
  phase_ = Phase::kHeader;
  parser_ = std::make_unique<RequestParser>();
  prepare_parser(*parser_, state_.limits);
  // The socket is readable, or bytes of the request are here already.
  if (buffer_.size() == 0) return header_bytes();
  read_header();
}

void Connection::handshake() {
  switch (tls_->handshake()) {
    case TlsChannel::Want::kNothing:
      phase_ = Phase::kFirstBytes;
      if (tls_->pending()) return on_first_bytes();
      return wait(false, &Connection::on_first_bytes);
    case TlsChannel::Want::kRead:
      return wait(false, &Connection::handshake);
    case TlsChannel::Want::kWrite:
      return wait(true, &Connection::handshake);
    default:
      closing_ = true;  // a failed handshake has nothing to linger for
      return end();
  }
}

// Bytes already here are parsed at once; the socket is waited for only
// when more are needed. A TLS read waits for the socket first unless
// bytes are held already: OpenSSL takes a record buffer for a read that
// finds the socket empty.
void Connection::read_header() {
  while (true) {
    parse(true);
    if (phase_ != Phase::kHeader) return;
    if (parser_->is_header_done()) return on_header();
    if (tls_ && !tls_->pending()) {
      return wait(false, &Connection::header_bytes);
    }
    if (!take_bytes(kHeaderChunk, &Connection::header_bytes)) return;
  }
}

void Connection::header_bytes() {
  if (take_bytes(kHeaderChunk, &Connection::header_bytes)) read_header();
}

bool Connection::take_bytes(std::size_t chunk, Step again) {
  const int got = receive(chunk);
  if (got > 0) return true;
  if (got == 0) {
    wait(want_write_, again);
  } else {
    refuse(refusal_status(ended_ec_));
  }
  return false;
}

void Connection::on_header() {
  const RequestParser::Message& message = parser_->get();
  keep_alive_ = message.keep_alive();
  request_ = std::make_unique<Request>(
      std::string(message.method_string()), message.target(),
      parser_->take_headers(), std::string(), peer_);
  head_ = request_->method() == "HEAD";
  const Application::BodyNeed need = state_.app.body_need(*request_);
  if (need == Application::BodyNeed::kNone) {
    // Answered from the header alone; a body left unread ends the
    // connection, read off and dropped by the lingering close.
    keep_alive_ = keep_alive_ && parser_->is_done();
    return dispatch();
  }
  vouched_ = need == Application::BodyNeed::kVouched;
  // The body draws on its user's share, or its address's.
  body_owner_ = request_->user().empty() ? "address " + peer_
                                         : "user " + request_->user();
  // A vouched request is never closed for a newcomer.
  if (vouched_) rank(Admission::Rank::kNone, {});
  read_body();
}

void Connection::read_body() {
  deadline_ = Clock::now() + state_.limits.body_timeout;
  arm(deadline_, &Connection::on_deadline);
  if (parser_->is_done()) return dispatch();
  phase_ = Phase::kBody;
  if (expects_continue(parser_->get())) {
    Response go_on;
    go_on.set_status(100);
    return write(go_on, false, true, &Connection::read_body_bytes);
  }
  read_body_bytes();
}

void Connection::read_body_bytes() {
  phase_ = Phase::kBody;
  // Body bytes that came with the header first.
  while (true) {
    parse(false);
    if (phase_ != Phase::kBody || !charge_body()) return;
    if (parser_->is_done()) {
      request_->set_body(std::move(parser_->get().body()));
      return dispatch();
    }
    if (tls_ && !tls_->pending()) return wait(false, &Connection::body_bytes);
    if (!take_bytes(kReadChunk, &Connection::body_bytes)) return;
  }
}

bool Connection::charge_body() {
  const ServerLimits& limits = state_.limits;
  const std::uint64_t size = parser_->get().body().size();
  if (size <= limits.small_body_size) return true;
  const std::uint64_t factor =
      std::max<std::uint64_t>(limits.body_cost_factor, 1);
  const std::uint64_t cost = (size - limits.small_body_size) * factor;
  if (cost <= body_memory_) return true;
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
      std::min(std::max(cost, body_memory_ + kReadChunk * factor), most) -
      body_memory_;
  std::weak_ptr<Connection> weak = weak_from_this();
  switch (state_.body_budget.take(this, body_owner_, step, [weak] {
    if (auto self = weak.lock()) {
      asio::post(self->strand_, [self] {
        if (self->phase_ != Phase::kBodyWait) return;
        // The client's own time goes on where the wait stopped it.
        self->deadline_ = Clock::now() + self->body_time_left_;
        self->arm(self->deadline_, &Connection::on_deadline);
        self->read_body_bytes();
      });
    }
  })) {
    case BodyBudget::Grant::kTaken:
      body_memory_ += step;
      return true;
    case BodyBudget::Grant::kShed:
      give_back_body_memory();
      log_limited(logger::Level::kWarning,
                  "Refused a request body from " + peer() +
                      ": its user holds more than its share of body memory");
      refuse(503);
      return false;
    case BodyBudget::Grant::kWait:
      break;
  }
  // Unread until woken. Waiting for room is the service's delay, not the
  // client's: the wait has a bound of its own, and the body's time left
  // is kept for when reading resumes.
  const Clock::time_point now = Clock::now();
  body_time_left_ = std::max(deadline_ - now, Clock::duration::zero());
  deadline_ = now + limits.body_timeout;
  arm(deadline_, &Connection::on_deadline);
  phase_ = Phase::kBodyWait;
  return false;
}

void Connection::body_bytes() {
  if (take_bytes(kReadChunk, &Connection::body_bytes)) read_body_bytes();
}

void Connection::parse(bool header_only) {
  const error_code ec = parse_buffered(*parser_, buffer_, header_only);
  if (ec) refuse(refusal_status(ec));
}

int Connection::receive(std::size_t chunk) {
  const bool header = chunk <= kHeaderChunk;
  // Over TLS a header read takes all that the record OpenSSL decrypted
  // holds: the library then gives its record buffer (some 16 KiB) back at
  // once, rather than holding it while the record's pipelined requests
  // are served.
  if (tls_ && header) chunk = kReadChunk;
  const std::size_t room = read_room(buffer_, chunk);
  if (room == 0) {
    ended_ec_ = bhttp::error::buffer_overflow;
    return -1;
  }
  want_write_ = false;
  // Header bytes come through the stack, so that a connection holds what
  // came and no more: a waiting partial header costs its own bytes.
  std::array<char, kReadChunk> staging;
  const bool staged = header && room <= staging.size();
  void* const data = staged ? staging.data() : buffer_.prepare(room).data();
  std::size_t got = 0;
  Clock::time_point arrival;
  const int status = read_some(data, room, &got, &arrival);
  if (status <= 0) return status;
  if (staged) std::memcpy(buffer_.prepare(got).data(), staging.data(), got);
  buffer_.commit(got);
  received(got, arrival);
  return 1;
}

int Connection::read_some(void* data, std::size_t size, std::size_t* got,
                          Clock::time_point* arrival) {
  if (tls_) {
    switch (tls_->read(data, size, got)) {
      case TlsChannel::Want::kNothing:
        break;
      case TlsChannel::Want::kRead:
        return 0;
      case TlsChannel::Want::kWrite:
        want_write_ = true;
        return 0;
      case TlsChannel::Want::kClosed:
        ended_ec_ = parse_end(*parser_);
        return -1;
      case TlsChannel::Want::kFailed:
        ended_ec_ = asio::error::connection_reset;
        return -1;
    }
    *arrival = tls_->last_arrival();
    return 1;
  }
  const ssize_t n = receive_stamped(fd_, data, size, arrival);
  if (n == 0) {
    ended_ec_ = parse_end(*parser_);
    return -1;
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    ended_ec_ = error_code(errno, boost::system::system_category());
    return -1;
  }
  *got = static_cast<std::size_t>(n);
  return 1;
}

void Connection::received(std::size_t bytes, Clock::time_point arrival) {
  request_bytes_ += bytes;
  if (vouched_ || phase_ == Phase::kRun || phase_ == Phase::kWrite) return;
  // Later bytes weigh a little more: each KiB counts as a millisecond.
  const auto credit = std::chrono::milliseconds(
      std::min<std::uint64_t>(request_bytes_ / 1024, 60'000));
  rank(Admission::Rank::kPartial, arrival + credit);
}

void Connection::rank(Admission::Rank rank, Clock::time_point key) {
  MutexLock lock(state_.mu);
  if (evicted_) return;
  state_.admission.set(this, place_, rank, key);
  if (rank != Admission::Rank::kNone) resume_accept(state_);
}

void Connection::dispatch() {
  parser_.reset();
  // While the request runs, bytes of the next pipelined one are held at
  // their own size.
  if (buffer_.capacity() - buffer_.size() > kHeaderChunk) {
    buffer_.shrink_to_fit();
  }
  disarm();
  phase_ = Phase::kRun;
  rank(Admission::Rank::kNone, {});
  bool evicted;
  {
    MutexLock lock(state_.mu);
    evicted = evicted_;
  }
  if (evicted) {
    closing_ = true;  // closed for a newcomer: no lingering
    return end();
  }
  {
    MutexLock lock(state_.requests_mu);
    ++state_.active_requests;
  }
  counted_ = true;
  // The request thread holds the connection until it hands the answer
  // back to the strand.
  if (!state_.workers.submit(
          [self = shared_from_this()] { self->run_request(); })) {
    closing_ = true;
    end();
  }
}

void Connection::run_request() noexcept {
  try {
    response_ = std::make_unique<Response>(state_.app.respond(*request_));
  } catch (...) {
    response_.reset();
  }
  correlation_ = logger::get_correlation_id();
  // The next request on this thread starts without this one's id.
  logger::set_correlation_id(std::nullopt);
  state_.workers.release_current();
  asio::post(strand_, [self = shared_from_this()] { self->on_answer(); });
}

void Connection::on_answer() {
  if (closing_ || response_ == nullptr) return end();
  const int status = response_->status();
  keep_alive_ = keep_alive_ && !state_.stopping.load() &&
                !close_after_answer_ && status >= 200 &&
                !ends_connection(status);
  // Kept until its body has gone out: it may hold memory the body uses.
  write(*response_, head_, keep_alive_, &Connection::answer_written);
}

void Connection::answer_written() {
  response_.reset();
  finish_request();
  if (!keep_alive_ || state_.stopping.load() || close_after_answer_) {
    return linger();
  }
  // Waiting for the next request: an idle connection keeps no more than
  // what it holds of the next request.
  later_ = true;
  request_bytes_ = 0;
  vouched_ = false;
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  rank(
      buffer_.size() > 0 ? Admission::Rank::kPartial : Admission::Rank::kSilent,
      Clock::now());
  if (buffer_.size() > 0) {
    phase_ = Phase::kFirstBytes;
    return on_first_bytes();
  }
  wait_first_bytes(Clock::now() + state_.limits.idle_timeout);
}

void Connection::finish_request() {
  give_back_body_memory();
  if (!counted_) return;
  counted_ = false;
  if (request_) state_.app.finish(*request_);
  request_.reset();
  MutexLock lock(state_.requests_mu);
  --state_.active_requests;
  state_.requests_changed.notify_all();
}

void Connection::give_back_body_memory() {
  if (body_memory_ != 0)
    state_.body_budget.give_back(this, body_owner_, body_memory_);
  body_memory_ = 0;
}

void Connection::on_deadline() {
  if (phase_ == Phase::kBodyWait) {
    drop("no body room in time");
  } else if (reading()) {
    drop("not complete in time (" + std::to_string(request_bytes_) +
         " bytes received)");
  }
  closing_ = true;  // timed out: closed without lingering
  end();
}

void Connection::end() {
  if (phase_ == Phase::kClosed) return;
  state_.body_budget.leave(this);  // when it waits for room
  if (phase_ == Phase::kWrite && answer_waited_) not_taken();
  phase_ = Phase::kClosed;
  stop_timer();
  finish_request();
  give_back_body_memory();
  {
    MutexLock lock(state_.mu);
    state_.admission.set(this, place_, Admission::Rank::kNone, {});
    if (answer_waited_) state_.answer_bytes -= stalled_bytes_;
    answer_waited_ = false;
    if (state_.connections.erase(this) != 0 && evicted_) --state_.evicted;
    resume_accept(state_);
    release_events_when_done(state_);
    state_.changed.notify_all();
  }
  tls_.reset();
  parser_.reset();
  request_.reset();
  response_.reset();
  error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

bool Connection::reading() const {
  return phase_ == Phase::kHeader || phase_ == Phase::kBody ||
         phase_ == Phase::kBodyWait || phase_ == Phase::kHandshake;
}

void Connection::log_limited(logger::Level level, const std::string& text) {
  std::uint64_t held_back = 0;
  if (!state_.drop_lines.admit(Clock::now(), &held_back)) return;
  if (held_back != 0) {
    logger::warning(std::to_string(held_back) +
                    " more lines of dropped or refused requests not logged");
  }
  logger::log(level, text);
}

void Connection::drop(const std::string& why) {
  log_limited(logger::Level::kWarning,
              "Dropped a request from " + peer() + " unanswered: " + why);
}

const std::string& Connection::peer() const {
  static const std::string kUnknown = "-";
  return peer_.empty() ? kUnknown : peer_;
}

}  // namespace korvane::http
