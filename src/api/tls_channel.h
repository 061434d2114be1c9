// One server-side TLS connection driven by OpenSSL directly on its socket.
// OpenSSL reads and writes the descriptor itself, so the connection holds
// no buffers beyond the library's record buffers, which it frees whenever
// they are empty: an idle TLS connection costs little more than a plain
// one. The caller waits for the socket (poll) when a step answers kRead or
// kWrite, and then repeats the step.
//
// Not thread-safe: one thread drives a channel. Writes never raise
// SIGPIPE.

#ifndef KORVANE_API_TLS_CHANNEL_H_
#define KORVANE_API_TLS_CHANNEL_H_

#include <openssl/ssl.h>

#include <cstddef>

#include "api/arrival.h"

namespace korvane::http {

class TlsChannel {
 public:
  // The socket as the channel's BIO sees it: its descriptor, and the
  // arrival of the newest byte read from it.
  struct Socket {
    int fd;
    ArrivalClock::time_point arrival;
  };

  // What a step needs before it can go on.
  enum class Want {
    kNothing,  // done
    kRead,     // the socket readable
    kWrite,    // the socket writable
    kClosed,   // the peer ended the connection (close_notify or EOF)
    kFailed,   // a protocol or socket error: the connection is lost
  };

  // Serves `fd` (not owned; it must outlive the channel, and be
  // non-blocking) with `ctx`. Never throws; a channel whose state could
  // not be made fails every step.
  TlsChannel(SSL_CTX* ctx, int fd);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  int fd() const { return socket_.fd; }
  // The arrival of the newest byte read from the socket so far.
  ArrivalClock::time_point last_arrival() const { return socket_.arrival; }
  // Whether bytes the socket gave are held unread: then a read may
  // answer without the socket becoming readable.
  bool pending() const { return ssl_ != nullptr && SSL_has_pending(ssl_) == 1; }

  // One step of the server handshake.
  Want handshake();
  // Reads at most `size` bytes into `data`: the count in `*done` (more
  // than 0 only with kNothing).
  Want read(void* data, std::size_t size, std::size_t* done);
  // Writes at most `size` bytes of `data` (a record at a time): the count
  // taken in `*done`. After kWrite the same bytes must be offered again.
  Want write(const void* data, std::size_t size, std::size_t* done);
  // Sizes the records of the next write for an answer of `bytes`: OpenSSL
  // sizes its write buffer by the largest record, and a client that does
  // not read leaves that buffer full.
  void fit_records(std::size_t bytes);
  // Sends close_notify without waiting for the peer's.
  Want shutdown();

 private:
  Want outcome(int result);

  Socket socket_;
  SSL* ssl_;
};

}  // namespace korvane::http

#endif  // KORVANE_API_TLS_CHANNEL_H_
