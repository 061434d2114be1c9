/*
 * Drives load against a server on the loopback. Flood runs its own thread that opens connections
 * at a burst-plus-rate pace, holds at most `keep` of them by resetting the oldest, and every 100
 * ms drops and counts those the server has closed. spread cuts a body into evenly sized pieces
 * with send times spread over a span, after a head sent at once. send_paced connects over plain
 * TCP or TLS, writes each piece at its time, then reads the answer until the connection ends. The
 * destructor joins the thread before closing the descriptors it holds.
 */
#include "tests/soak/flood_client.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace korvane::load {
namespace {

using Clock = std::chrono::steady_clock;

// A blocking TCP connection to 127.0.0.1:port whose every wait is bounded
// by `limit_seconds`; -1 when it cannot be made.
int connect_loopback(int port, long limit_seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{limit_seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect closes the socket itself, so callers close only descriptors they got back.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes with a reset, as a hostile client would: no TIME_WAIT is left on
// this side, so a long flood does not run out of local ports.
void abort_close(int fd) {
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
}

}  // namespace

Flood::Flood(int port, FloodPace pace) : port_(port), pace_(pace) {
  thread_ = std::thread([this] { run(); });
}

Flood::~Flood() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) abort_close(fd);
}

bool Flood::open_one() {
  // The emptiness check guards front() when keep is 0; then one connection is still held at a
  // time, each new one resetting the last.
  if (fds_.size() >= pace_.keep && !fds_.empty()) {
    abort_close(fds_.front());
    fds_.pop_front();
  }
  const int fd = connect_loopback(port_, 2);
  if (fd < 0) return false;
  fds_.push_back(fd);
  ++opened_;
  held_ = fds_.size();
  return true;
}

void Flood::reap() {
  std::vector<pollfd> polled;
  polled.reserve(fds_.size());
  for (int fd : fds_) polled.push_back(pollfd{fd, POLLRDHUP, 0});
  // A zero timeout makes this a check that never waits; with no event, or a poll error, the list
  // stays as it was.
  if (::poll(polled.data(), polled.size(), 0) <= 0) return;
  std::deque<int> kept;
  for (const pollfd& p : polled) {
    if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      ::close(p.fd);
      ++server_closed_;
    } else {
      kept.push_back(p.fd);
    }
  }
  // Survivors keep their order, so open_one still resets the oldest.
  fds_.swap(kept);
  held_ = fds_.size();
}

void Flood::run() {
  const Clock::time_point start = Clock::now();
  Clock::time_point reaped = start;
  std::size_t tried = 0;  // paces the opening, failed tries included
  while (!stop_) {
    const double elapsed =
        std::chrono::duration<double>(Clock::now() - start).count();
    // Tries owed so far: burst 100 and rate 50 a second give 100 at once and 350 after 5 s. Failed
    // connects count too, so a refusing server does not trigger a rush of catch-up attempts later.
    const auto due =
        pace_.burst +
        static_cast<std::size_t>(static_cast<double>(pace_.rate) * elapsed);
    for (; tried < due && !stop_; ++tried) {
      open_one();
      // Leaves a long burst early so the 100 ms reap is not starved.
      if (Clock::now() - reaped >= std::chrono::milliseconds(100)) break;
    }
    if (Clock::now() - reaped >= std::chrono::milliseconds(100)) {
      reap();
      reaped = Clock::now();
    }
    // Sleeps only once caught up; behind schedule, it loops straight back to open more.
    if (tried >= due) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::vector<TimedPiece> spread(const std::string& head, const std::string& body,
                               double seconds, std::size_t piece) {
  std::vector<TimedPiece> pieces{{head, {}}};
  // Ceiling of body size over piece, at least 1, with piece 0 read as 1. A 10-byte body and piece
  // 4 give 3 pieces, cut at 0, 3, 6 and 10, sent at a third, two thirds and all of `seconds`; an
  // empty body gives one empty piece at the end.
  const std::size_t count = std::max<std::size_t>(
      1, (body.size() + piece - 1) / std::max<std::size_t>(piece, 1));
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t from = body.size() * i / count;
    const std::size_t to = body.size() * (i + 1) / count;
    const double at =
        seconds * static_cast<double>(i + 1) / static_cast<double>(count);
    pieces.push_back(
        {body.substr(from, to - from),
         std::chrono::microseconds(static_cast<long long>(at * 1'000'000))});
  }
  return pieces;
}

namespace {

// One client connection, plain or TLS, with blocking calls.
class Channel {
 public:
  Channel(int fd, bool tls) : fd_(fd) {
    if (!tls) return;
    ::signal(SIGPIPE, SIG_IGN);  // the library writes without MSG_NOSIGNAL
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    // The handshake goes ahead whatever certificate the server shows.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_NONE, nullptr);
    ssl_.reset(SSL_new(ctx_.get()));
    // The handshake runs here, bounded by the socket's send and receive timeouts.
    if (SSL_set_fd(ssl_.get(), fd_) != 1 || SSL_connect(ssl_.get()) != 1) {
      ssl_.reset();
      failed_ = true;
    }
  }
  ~Channel() {
    ssl_.reset();
    ::close(fd_);
  }
  bool failed() const { return failed_; }

  bool write_all(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const std::size_t left = bytes.size() - sent;
      const long n =
          ssl_ ? SSL_write(
                     ssl_.get(), bytes.data() + sent,
                     static_cast<int>(std::min<std::size_t>(left, 1 << 20)))
               : ::send(fd_, bytes.data() + sent, left, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Some bytes, or 0 at the end (a close or an error).
  long read_some(char* buf, int size) {
    return ssl_ ? SSL_read(ssl_.get(), buf, size) : ::recv(fd_, buf, size, 0);
  }

 private:
  struct FreeCtx {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  struct FreeSsl {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  const int fd_;
  std::unique_ptr<SSL_CTX, FreeCtx> ctx_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  bool failed_ = false;
};

double since(Clock::time_point from) {
  return std::chrono::duration<double>(Clock::now() - from).count();
}

}  // namespace

PacedOutcome send_paced(int port, bool tls,
                        const std::vector<TimedPiece>& pieces) {
  PacedOutcome out;
  const Clock::time_point start = Clock::now();
  // Each blocking send and receive waits at most 120 s, which also ends a read from a server that
  // never answers or closes.
  const int fd = connect_loopback(port, 120);
  if (fd < 0) {
    out.error = std::string("connect: ") + std::strerror(errno);
    return out;
  }
  Channel channel(fd, tls);
  if (channel.failed()) {
    out.error = "TLS handshake failed";
    return out;
  }
  for (const TimedPiece& piece : pieces) {
    // Times count from before the connect and handshake; pieces already due return at once and go
    // out back to back.
    std::this_thread::sleep_until(start + piece.at);
    if (!channel.write_all(piece.bytes)) {
      out.error = "send failed after " + std::to_string(since(start)) + " s";
      break;  // what the server answered is still read
    }
  }
  // seconds_after_last counts from the end of writing, or from the write that failed.
  const Clock::time_point last = Clock::now();
  char buf[4096];
  // Any result of 0 or less ends the read, including a TLS error.
  for (long n; (n = channel.read_some(buf, sizeof buf)) > 0;) {
    if (out.answer.empty()) {
      out.seconds = since(start);
      out.seconds_after_last = since(last);
    }
    out.answer.append(buf, static_cast<std::size_t>(n));
  }
  // An earlier error is kept rather than overwritten.
  if (out.answer.empty() && out.error.empty()) out.error = "no answer";
  return out;
}

}  // namespace korvane::load
