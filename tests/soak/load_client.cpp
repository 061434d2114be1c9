/*
 * Drives HTTP load at a local server and holds crowds of slow connections against it. run() starts
 * one thread per connection, each running work() on its own Connection; the threads share a
 * deadline, a counter of claimed requests and a mutex-guarded total. Each exchange sends the fixed
 * request, parses the answer against one deadline and is classified by record() into the worker's
 * own Outcome, which is merged once at the end. SlowClients keeps a fixed array of pollfd slots on
 * its own thread, reopening empty slots, optionally feeding bytes each turn and closing slots the
 * server hangs up. Two helpers read a process's memory figures from /proc.
 */
#include "tests/soak/load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace korvane::load {
namespace {

using Clock = std::chrono::steady_clock;

// How one exchange ended.
enum class Ending { kAnswer, kUnanswered, kBroken, kHung };

// ending starts as kBroken, so a parse that stops early reports a broken exchange; close_after
// tells work() to drop the connection.
struct Answer {
  Ending ending = Ending::kBroken;
  int status = 0;
  std::string body;
  bool close_after = false;
};

// Lowercases the answer head so header names match whatever case the server writes them in.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(c));
  return text;
}

// One connection of one worker; reads with a deadline.
class Connection {
 public:
  // options_ is kept by reference, so the Options must outlive the Connection.
  explicit Connection(const Options& options) : options_(options) {}
  ~Connection() { drop(); }

  // 0, or the errno of the failed connect.
  int open() {
    // Dropping first discards any earlier socket and leftover bytes, so open() can be called again
    // to reconnect.
    drop();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return errno;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(options_.port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved before drop(), since close() may overwrite it.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      drop();
      return err;
    }
    // Without TCP_NODELAY a small request could wait behind Nagle's algorithm and add to every
    // latency.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return 0;
  }
  bool is_open() const { return fd_ >= 0; }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

  // The deadline is set once per exchange, so it bounds the whole read of the answer, not each
  // recv.
  Answer exchange() {
    Answer answer;
    deadline_ = Clock::now() + options_.answer_limit;
    received_any_ = false;
    const std::string& request = options_.request;
    for (size_t sent = 0; sent < request.size();) {
      ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent,
                         MSG_NOSIGNAL);
      // A reset or broken pipe while sending means the server closed before taking the request;
      // MSG_NOSIGNAL turns SIGPIPE into EPIPE here.
      if (n <= 0) {
        answer.ending = (errno == EPIPE || errno == ECONNRESET)
                            ? Ending::kUnanswered
                            : Ending::kBroken;
        return answer;
      }
      sent += static_cast<size_t>(n);
    }
    answer.ending = read_answer(&answer);
    return answer;
  }

 private:
  // Appends what arrives; kAnswer on data, else how the read ended.
  Ending fill() {
    // Does one successful recv per call and returns; callers loop until their own condition holds.
    char buf[16384];
    while (true) {
      // The time left is recomputed on each pass, so EINTR retries never extend the deadline;
      // under 1 ms left truncates to 0 and counts as hung.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline_ - Clock::now())
                      .count();
      if (left <= 0) return Ending::kHung;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return Ending::kHung;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        received_any_ = true;
        return Ending::kAnswer;
      }
      if (n < 0 && errno == EINTR) continue;
      // A close before any byte of this exchange means unanswered; a close after some bytes means
      // the answer was cut off.
      bool plain_close = n == 0 || errno == ECONNRESET;
      return plain_close && !received_any_ ? Ending::kUnanswered
                                           : Ending::kBroken;
    }
  }

  // Loops past interim answers: "HTTP/1.1 100 Continue" gives status 100, its head is erased and
  // reading goes on to the final answer.
  Ending read_answer(Answer* answer) {
    size_t head_end;
    while (true) {
      while ((head_end = pending_.find("\r\n\r\n")) == std::string::npos) {
        if (Ending e = fill(); e != Ending::kAnswer) return e;
      }
      if (pending_.compare(0, 9, "HTTP/1.1 ") != 0 &&
          pending_.compare(0, 9, "HTTP/1.0 ") != 0) {
        return Ending::kBroken;
      }
      // atoi reads the digits after "HTTP/1.x ", so "HTTP/1.1 200 OK" gives 200.
      answer->status = std::atoi(pending_.c_str() + 9);
      if (answer->status >= 200) break;
      pending_.erase(0, head_end + 4);  // an interim answer
    }
    const std::string head = lower(pending_.substr(0, head_end));
    pending_.erase(0, head_end + 4);
    // An HTTP/1.0 answer also ends the connection; the head is lowercased, hence "http/1.0".
    answer->close_after =
        head.find("\r\nconnection: close") != std::string::npos ||
        head.compare(0, 8, "http/1.0") == 0;
    // These statuses carry no body.
    if (answer->status == 204 || answer->status == 304) return Ending::kAnswer;
    if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      return read_chunked(&answer->body);
    }
    size_t at = head.find("\r\ncontent-length:");
    // With neither length nor chunking the body runs to the server's close, read until fill()
    // stops returning data.
    if (at == std::string::npos) {
      while (fill() == Ending::kAnswer) {
      }
      answer->body.swap(pending_);
      answer->close_after = true;
      return Ending::kAnswer;
    }
    // 17 is the length of "\r\ncontent-length:"; strtoul skips the spaces after the colon.
    size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    while (pending_.size() < length) {
      if (Ending e = fill(); e != Ending::kAnswer) {
        // A body cut short keeps kHung on timeout; any other end becomes kBroken.
        return e == Ending::kHung ? e : Ending::kBroken;
      }
    }
    answer->body = pending_.substr(0, length);
    pending_.erase(0, length);
    return Ending::kAnswer;
  }

  // Each chunk is a hex size line, the data and a CRLF: for "5\r\nhello\r\n" size is 5, seven
  // bytes are awaited, five appended and seven erased. strtoul stops at a ';' extension.
  Ending read_chunked(std::string* body) {
    while (true) {
      size_t line_end;
      while ((line_end = pending_.find("\r\n")) == std::string::npos) {
        // Any end mid-chunk, timeout included, counts as broken.
        if (Ending e = fill(); e != Ending::kAnswer) return Ending::kBroken;
      }
      size_t size = std::strtoul(pending_.c_str(), nullptr, 16);
      pending_.erase(0, line_end + 2);
      while (pending_.size() < size + 2) {
        if (Ending e = fill(); e != Ending::kAnswer) return Ending::kBroken;
      }
      if (size == 0) {
        // No trailers are expected: the last chunk ends with a blank line.
        pending_.erase(0, 2);
        return Ending::kAnswer;
      }
      body->append(pending_, 0, size);
      pending_.erase(0, size + 2);
    }
  }

  const Options& options_;
  int fd_ = -1;
  // Bytes received past the current answer stay here for the next exchange on the same connection.
  std::string pending_;
  Clock::time_point deadline_;
  bool received_any_ = false;
};

// end is fixed when the run starts; issued is claimed by all workers; mu guards only total.
struct Shared {
  const Options& options;
  Clock::time_point end;
  std::atomic<uint64_t> issued{0};
  std::mutex mu;
  Outcome total;
};

// A zero duration means no time limit, so end is then ignored.
bool should_stop(Shared& shared) {
  const Options& o = shared.options;
  if (o.stop != nullptr && o.stop->load()) return true;
  return o.duration.count() > 0 && Clock::now() >= shared.end;
}

// Only full answers enter statuses; the body is compared only for 200 answers and a non-empty
// expected body.
void record(const Answer& answer, const Options& o, Outcome* out) {
  switch (answer.ending) {
    case Ending::kAnswer:
      ++out->statuses[answer.status];
      if (o.answered != nullptr) ++*o.answered;
      if (answer.status == 200 && !o.expected_body.empty() &&
          answer.body != o.expected_body) {
        ++out->wrong_body;
      }
      break;
    case Ending::kUnanswered:
      ++out->unanswered;
      break;
    case Ending::kHung:
      ++out->hung;
      break;
    case Ending::kBroken:
      ++out->broken;
      break;
  }
}

void work(Shared& shared) {
  const Options& o = shared.options;
  Outcome mine;
  Connection conn(o);
  while (!should_stop(shared)) {
    // The slot is claimed before connecting, so failed connects use up the count too; with total
    // 10 exactly ten fetch_add calls return below 10, whatever the worker count.
    if (o.total_requests != 0 && shared.issued.fetch_add(1) >= o.total_requests)
      break;
    if (!conn.is_open()) {
      int err = conn.open();
      if ((err == ECONNREFUSED || err == ECONNRESET) && o.end_on_refused) {
        break;
      }
      if (err != 0) {
        ++mine.broken;
        // The pause keeps a worker from spinning on a server that refuses connections.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      ++mine.connects;
    }
    // Latency runs from the send to the full answer and leaves out connect time.
    const Clock::time_point start = Clock::now();
    Answer answer = conn.exchange();
    if (answer.ending == Ending::kAnswer) {
      mine.latencies_us.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                start)
              .count()));
    }
    record(answer, o, &mine);
    // Any ending but a full answer leaves the stream unusable, so the next turn reconnects.
    if (answer.ending != Ending::kAnswer || answer.close_after) conn.drop();
  }
  // Merging once per worker keeps the lock off the request path.
  std::lock_guard lock(shared.mu);
  Outcome& t = shared.total;
  for (const auto& [status, n] : mine.statuses) t.statuses[status] += n;
  t.wrong_body += mine.wrong_body;
  t.unanswered += mine.unanswered;
  t.broken += mine.broken;
  t.hung += mine.hung;
  t.connects += mine.connects;
  t.latencies_us.insert(t.latencies_us.end(), mine.latencies_us.begin(),
                        mine.latencies_us.end());
}

}  // namespace

// Host and Content-Length are written here; each entry of headers is one line without its CRLF.
std::string post_request(const std::string& path,
                         const std::vector<std::string>& headers,
                         const std::string& body) {
  std::string text = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& h : headers) text += h + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return text + body;
}

uint64_t Outcome::answered() const {
  uint64_t n = 0;
  for (const auto& [status, count] : statuses) n += count;
  return n;
}

uint64_t Outcome::count(int status) const {
  auto it = statuses.find(status);
  return it == statuses.end() ? 0 : it->second;
}

double Outcome::per_second() const {
  return seconds > 0 ? static_cast<double>(answered()) / seconds : 0;
}

// Needs latencies_us sorted, as run() leaves it; the index truncates: five values with 0.5 give
// index 2, with 0.99 index 3.
double Outcome::percentile_us(double fraction) const {
  if (latencies_us.empty()) return 0;
  size_t at = static_cast<size_t>(fraction *
                                  static_cast<double>(latencies_us.size() - 1));
  return latencies_us[at];
}

std::string Outcome::summary() const {
  std::ostringstream out;
  out << "answers:";
  for (const auto& [status, n] : statuses) out << " " << status << "=" << n;
  out << " wrong_body=" << wrong_body << " unanswered=" << unanswered
      << " broken=" << broken << " hung=" << hung << " connects=" << connects;
  return out.str();
}

// Workers capture shared by reference, so all are joined before the total is moved out; seconds is
// wall time for the whole run.
Outcome run(const Options& options) {
  Shared shared{options, Clock::now() + options.duration};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> workers;
  for (int i = 0; i < options.connections; ++i) {
    workers.emplace_back([&shared] { work(shared); });
  }
  for (std::thread& t : workers) t.join();
  Outcome out = std::move(shared.total);
  out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(out.latencies_us.begin(), out.latencies_us.end());
  return out;
}

// atol skips the spaces after the colon and stops at " kB"; a missing file or line gives 0.
long peak_memory_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

long memory_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The client side of a TLS crowd: one context, a session per slot.
struct SlowClients::Tls {
  // SIGPIPE is ignored for the whole process. Partial writes let SSL_write on a nonblocking socket
  // return part of the data, and a retried write may pass a different buffer.
  Tls() : ctx(SSL_CTX_new(TLS_client_method())) {
    ::signal(SIGPIPE, SIG_IGN);  // the library writes without MSG_NOSIGNAL
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  // close_one sets a freed session to nullptr, so no session is freed twice here.
  ~Tls() {
    for (SSL* s : sessions) SSL_free(s);
    SSL_CTX_free(ctx);
  }
  SSL_CTX* ctx;
  std::vector<SSL*> sessions;
};

// Every slot starts at -1, which poll skips; slots that never read wait only for the peer's
// hang-up. The thread starts last, once every member is set.
SlowClients::SlowClients(int port, std::size_t count, std::string head,
                         std::size_t feed, CrowdStyle style)
    : port_(port),
      head_(std::move(head)),
      feed_(feed),
      style_(style),
      fds_(count,
           pollfd{-1,
                  static_cast<short>(style.read_answers ? POLLIN : POLLRDHUP),
                  0}) {
  if (style_.tls) {
    tls_ = std::make_unique<Tls>();
    tls_->sessions.assign(count, nullptr);
  }
  thread_ = std::thread([this] { run(); });
}

// The thread is joined before closing, since only it touches fds_ while it runs.
SlowClients::~SlowClients() {
  stop_ = true;
  thread_.join();
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    if (fds_[i].fd >= 0) close_one(i);
  }
}

void SlowClients::close_one(std::size_t slot) {
  if (tls_ && tls_->sessions[slot] != nullptr) {
    SSL_free(tls_->sessions[slot]);
    tls_->sessions[slot] = nullptr;
  }
  ::close(fds_[slot].fd);
  fds_[slot].fd = -1;
}

// Returns the new descriptor, or -1 after closing whatever was opened.
int SlowClients::open_one(std::size_t slot) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{2, 0};  // bounds connect() and the handshake too
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!style_.read_answers) {
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok && tls_) {
    SSL* ssl = SSL_new(tls_->ctx);
    tls_->sessions[slot] = ssl;
    ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
         (head_.empty() ||
          SSL_write(ssl, head_.data(), static_cast<int>(head_.size())) ==
              static_cast<int>(head_.size()));
  } else if (ok) {
    ok = ::send(fd, head_.data(), head_.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(head_.size());
  }
  // The descriptor is stored before checking ok so close_one can close it and free its session.
  // TLS sockets go nonblocking only after the handshake and head are written; plain sends use
  // MSG_DONTWAIT instead.
  fds_[slot].fd = fd;
  if (ok && tls_) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (!ok) {
    close_one(slot);
    return -1;
  }
  return fd;
}

// Each turn refills empty slots, feeds, then waits at most 100 ms, about ten turns a second.
void SlowClients::run() {
  while (!stop_) {
    for (std::size_t i = 0; i < fds_.size() && !stop_; ++i) {
      if (fds_[i].fd < 0 && open_one(i) >= 0) ++opened_;
    }
    if (feed_ > 0) feed_all();
    if (::poll(fds_.data(), fds_.size(), 100) <= 0) continue;
    for (std::size_t i = 0; i < fds_.size(); ++i) {
      pollfd& p = fds_[i];
      if (p.fd < 0 || p.revents == 0) continue;
      char sink[512];
      // Unread answers: only the server's close ends the connection.
      if ((!style_.read_answers &&
           (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) ||
          (style_.read_answers &&
           ::recv(p.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)) {
        close_one(i);
        ++closed_;
      }
      // Cleared so a slot that saw nothing next turn is not handled on stale events.
      p.revents = 0;
    }
  }
}

// The size is capped by the source: with junk a feed of 100,000 sends 65,536 bytes. With
// repeat_head a 24-byte head and a feed of 100 build 120 bytes and send 100, four heads and four
// bytes of a fifth.
void SlowClients::feed_all() {
  static const std::string kJunk(64 * 1024, 'x');
  std::string repeated;
  if (style_.repeat_head) {
    while (repeated.size() < feed_) repeated += head_;
  }
  const std::string& bytes = style_.repeat_head ? repeated : kJunk;
  const std::size_t size = std::min(feed_, bytes.size());
  for (std::size_t i = 0; i < fds_.size(); ++i) {
    const int fd = fds_[i].fd;
    if (fd < 0) continue;
    // What the server does not take now is not sent.
    if (tls_) {
      // A write cut short is taken up again on the next turn.
      SSL_write(tls_->sessions[i], bytes.data(), static_cast<int>(size));
    } else {
      ::send(fd, bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  }
}

}  // namespace korvane::load
