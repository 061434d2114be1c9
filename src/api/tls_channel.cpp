/*
 * Wires an SSL object to a custom socket BIO so that OpenSSL reads and writes the non-blocking
 * descriptor itself. The BIO's data pointer is the channel's Socket member, so each read can
 * record the arrival of its bytes there. Every step passes OpenSSL's result through outcome, which
 * maps it to a Want and also empties the thread's error queue. When the SSL object or the BIO
 * could not be made, ssl_ stays null and every step answers kFailed.
 */
#include "api/tls_channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace korvane::http {
namespace {

int socket_of(BIO* bio) {
  return static_cast<const TlsChannel::Socket*>(BIO_get_data(bio))->fd;
}

bool retryable(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A socket BIO whose writes use MSG_NOSIGNAL: a client gone mid-answer
// must not end the process with SIGPIPE.
int socket_write(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  // MSG_DONTWAIT keeps the send from blocking; a would-block or interrupted send sets the retry
  // flag, which SSL_get_error reports as SSL_ERROR_WANT_WRITE.
  const ssize_t n = ::send(socket_of(bio), data, static_cast<size_t>(size),
                           MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  auto* record = static_cast<TlsChannel::Socket*>(BIO_get_data(bio));
  const ssize_t n = receive_stamped(record->fd, data, static_cast<size_t>(size),
                                    &record->arrival);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(bio);
  // A zero-byte read marks EOF, which socket_ctrl reports back for BIO_CTRL_EOF.
  if (n == 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  return static_cast<int>(n);
}

// OpenSSL asks BIO_CTRL_EOF to tell a peer's end from a failed read.
long socket_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Writes go straight to the socket, so there is nothing to flush.
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

int socket_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and kept for the life of the process.
const BIO_METHOD* socket_method() {
  // A function-local static is initialised once even when first calls run at the same time; if
  // BIO_meth_new fails, null is kept and every channel built afterwards fails.
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
        "korvane socket");
    if (m == nullptr) return m;
    BIO_meth_set_write(m, socket_write);
    BIO_meth_set_read(m, socket_read);
    BIO_meth_set_ctrl(m, socket_ctrl);
    BIO_meth_set_create(m, socket_create);
    return m;
  }();
  return method;
}

int clamp(std::size_t size) {
  // SSL_read and SSL_write take int sizes; a larger request is served in part, and the count comes
  // back through done.
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

TlsChannel::TlsChannel(SSL_CTX* ctx, int fd)
    : socket_{fd, ArrivalClock::now()}, ssl_(SSL_new(ctx)) {
  const BIO_METHOD* method = socket_method();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (ssl_ == nullptr || bio == nullptr) {
    BIO_free(bio);
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return;
  }
  // The BIO keeps the address of socket_, so the channel must stay where it was built; copying is
  // deleted.
  BIO_set_data(bio, &socket_);
  SSL_set_bio(ssl_, bio, bio);  // one reference, taken by ssl_
  // Partial writes let SSL_write return after one record. A moving write buffer lets a write
  // retried after kWrite come from a different address, as long as it holds the same bytes.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                         SSL_MODE_RELEASE_BUFFERS);
  // A client that closes without close_notify ends its requests like a
  // plain one: what it sent is judged by the HTTP parser.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_set_accept_state(ssl_);
}

TlsChannel::~TlsChannel() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

TlsChannel::Want TlsChannel::outcome(int result) {
  if (result > 0) return Want::kNothing;
  const int error = SSL_get_error(ssl_, result);
  // SSL_get_error reads the error queue, so the queue is cleared only after it has answered.
  ERR_clear_error();
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Want::kClosed;
    default:
      return Want::kFailed;
  }
}

TlsChannel::Want TlsChannel::handshake() {
  if (ssl_ == nullptr) return Want::kFailed;
  return outcome(SSL_do_handshake(ssl_));
}

TlsChannel::Want TlsChannel::read(void* data, std::size_t size,
                                  std::size_t* done) {
  *done = 0;
  if (ssl_ == nullptr) return Want::kFailed;
  const int n = SSL_read(ssl_, data, clamp(size));
  if (n > 0) *done = static_cast<std::size_t>(n);
  return outcome(n);
}

TlsChannel::Want TlsChannel::write(const void* data, std::size_t size,
                                   std::size_t* done) {
  *done = 0;
  if (ssl_ == nullptr) return Want::kFailed;
  const int n = SSL_write(ssl_, data, clamp(size));
  if (n > 0) *done = static_cast<std::size_t>(n);
  return outcome(n);
}

void TlsChannel::fit_records(std::size_t bytes) {
  if (ssl_ == nullptr) return;
  // TLS allows records of 512 bytes to 16 KiB.
  constexpr std::size_t kStep = 512;
  // Rounds up to a multiple of 512 within 512 to 16384: 100 gives 512, 3000 gives 3072, and 2 MiB
  // gives 16384.
  const std::size_t size = std::clamp<std::size_t>(
      (bytes + kStep - 1) / kStep * kStep, kStep, SSL3_RT_MAX_PLAIN_LENGTH);
  SSL_set_max_send_fragment(ssl_, static_cast<long>(size));
}

TlsChannel::Want TlsChannel::shutdown() {
  if (ssl_ == nullptr) return Want::kFailed;
  const int result = SSL_shutdown(ssl_);
  // 0: close_notify sent, the peer's not awaited.
  return result >= 0 ? Want::kNothing : outcome(result);
}

}  // namespace korvane::http
