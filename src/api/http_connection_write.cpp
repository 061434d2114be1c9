// The writing half of a connection: answers, the patience given a client
// that does not take its answer, refusals and the lingering close.

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <ctime>

#include "api/http_connection.h"
#include "logger/logger.h"

namespace korvane::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

// Wait for the peer's side of an orderly close, and how much to read then.
constexpr std::chrono::seconds kLingerTime{1};
constexpr std::size_t kLingerBytes = 1024 * 1024;
// A TLS answer up to this size goes out as one record.
constexpr std::size_t kOneRecord = 16 * 1024;
// What a lingering close reads at a time.
constexpr std::size_t kDropChunk = 4 * 1024;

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

}  // namespace

void Connection::write(Response& response, bool head, bool keep_alive,
                       Step then) {
  phase_ = Phase::kWrite;
  out_head_ = header_block(response, keep_alive);
  out_body_.clear();
  if (!head && response.status() >= 200 &&
      Response::allows_body(response.status())) {
    out_body_ = response.release_body();
  }
  // A small answer goes out as one TLS record.
  if (tls_ && out_head_.size() + out_body_.size() <= kOneRecord) {
    out_head_ += out_body_;
    out_body_.clear();
  }
  if (tls_) tls_->fit_records(out_head_.size() + out_body_.size());
  out_sent_ = 0;
  out_status_ = response.status();
  after_write_ = then;
  write_end_ = Clock::now() + state_.limits.write_timeout;
  progress_ = Clock::now();
  write_more();
}

void Connection::write_more() {
  const std::size_t total = out_head_.size() + out_body_.size();
  while (out_sent_ < total) {
    const bool in_head = out_sent_ < out_head_.size();
    const std::string& part = in_head ? out_head_ : out_body_;
    const std::size_t from = in_head ? out_sent_ : out_sent_ - out_head_.size();
    std::size_t n = 0;
    if (tls_) {
      const TlsChannel::Want want =
          tls_->write(part.data() + from, part.size() - from, &n);
      out_sent_ += n;
      if (n > 0) progress_ = Clock::now();
      if (want == TlsChannel::Want::kNothing) continue;
      if (want != TlsChannel::Want::kRead && want != TlsChannel::Want::kWrite) {
        return end();
      }
      return wait_to_write(want == TlsChannel::Want::kWrite);
    } else {
      iovec parts[2] = {
          {const_cast<char*>(part.data() + from), part.size() - from},
          {const_cast<char*>(out_body_.data()), out_body_.size()}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = in_head && !out_body_.empty() ? 2 : 1;
      const ssize_t sent =
          ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK &&
          errno != EINTR) {
        return end();
      }
      if (sent <= 0) return wait_to_write(true);
      out_sent_ += static_cast<std::size_t>(sent);
      progress_ = Clock::now();
    }
  }
  // An interim answer is part of reading the body, under its deadline.
  if (out_status_ < 200) {
    arm(deadline_, &Connection::on_deadline);
  } else {
    disarm();
  }
  answer_taken();
  out_head_.clear();
  out_head_.shrink_to_fit();
  out_body_.clear();
  out_body_.shrink_to_fit();
  (this->*after_write_)();
}

// An answer of which the client takes nothing for a while makes the
// connection one that may be closed for a newcomer.
void Connection::wait_to_write(bool for_write) {
  const bool patient = out_status_ >= 200 && !answer_waited_;
  arm(patient ? std::min(write_end_, progress_ + state_.limits.answer_patience)
              : write_end_,
      &Connection::on_write_timer);
  wait(for_write, &Connection::write_more);
}

void Connection::on_write_timer() {
  if (Clock::now() >= write_end_ || answer_waited_) {
    not_taken();
    closing_ = true;  // timed out: closed without lingering
    return end();
  }
  // The client has taken nothing for answer_patience: the connection may
  // be closed for a newcomer, and its answer counts in the total for
  // answers waiting, or is dropped when the total has no room.
  const std::size_t bytes = out_head_.size() + out_body_.size();
  {
    MutexLock lock(state_.mu);
    if (!evicted_ &&
        state_.answer_bytes + bytes <= state_.limits.answer_memory_total) {
      answer_waited_ = true;
      state_.answer_bytes += bytes;
      stalled_bytes_ = bytes;
      state_.admission.set(this, place_, Admission::Rank::kSilent,
                           Clock::now());
      resume_accept(state_);
    }
  }
  if (!answer_waited_) {
    logger::set_correlation_id(correlation_);
    log_limited(logger::Level::kInfo,
                "Answer " + std::to_string(out_status_) + " to " + peer() +
                    " not taken: dropped, no room for answers "
                    "waiting");
    logger::set_correlation_id(std::nullopt);
    closing_ = true;
    return end();
  }
  arm(write_end_, &Connection::on_write_timer);
}

void Connection::not_taken() {
  const std::size_t total = out_head_.size() + out_body_.size();
  logger::set_correlation_id(correlation_);
  log_limited(logger::Level::kInfo,
              "Answer " + std::to_string(out_status_) + " to " + peer() +
                  " not taken: " + std::to_string(total - out_sent_) + " of " +
                  std::to_string(total) + " bytes unsent");
  logger::set_correlation_id(std::nullopt);
  answer_taken();  // counted out
}

void Connection::answer_taken() {
  if (!answer_waited_) return;
  answer_waited_ = false;
  MutexLock lock(state_.mu);
  state_.answer_bytes -= stalled_bytes_;
  stalled_bytes_ = 0;
  state_.admission.set(this, place_, Admission::Rank::kNone, {});
}

void Connection::refuse(int status) {
  parser_.reset();
  if (status == 0) return linger();
  logger::debug("Refused a request from " + peer() + ": " +
                std::to_string(status));
  Response response;
  response.set_status(status);
  // The server's own 503 is a want of room that passes.
  if (status == 503) response.set_header("Retry-After", "1");
  response.set_body(response.reason());
  keep_alive_ = false;
  write(response, false, false, &Connection::linger);
}

// Lingering close: let the client read the answer before unread request
// bytes could make the kernel reset the connection. Nothing is owed to
// the client any more: it may be closed for a newcomer.
void Connection::linger() {
  finish_request();
  phase_ = Phase::kLinger;
  parser_.reset();
  request_.reset();
  rank(Admission::Rank::kSilent, Clock::now());
  if (tls_) tls_->shutdown();  // close_notify, without waiting for the peer's
  error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  buffer_.clear();
  buffer_.shrink_to_fit();
  linger_bytes_ = 0;
  arm(Clock::now() + kLingerTime, &Connection::end);
  wait(false, &Connection::linger_read);
}

void Connection::linger_read() {
  char drop_room[kDropChunk];
  while (linger_bytes_ < kLingerBytes) {
    const ssize_t n = ::recv(fd_, drop_room, sizeof drop_room, MSG_DONTWAIT);
    if (n > 0) {
      linger_bytes_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return wait(false, &Connection::linger_read);
    }
    break;
  }
  end();
}

}  // namespace korvane::http
