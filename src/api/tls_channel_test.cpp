/*
 * Tests TlsChannel against a plain OpenSSL client over an AF_UNIX socket pair, with both sides
 * stepped in turn on the test's one thread. The fixture builds the server context from a generated
 * certificate and creates the channel lazily on first use. Its helpers alternate server and client
 * steps and poll briefly for the socket between them. The tests cover two-way transfer under
 * back-pressure, record sizing, held bytes, both kinds of peer end, plain text sent to a TLS
 * server, and writing to a closed peer.
 */
#include "api/tls_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "api/http_testutil.h"

namespace korvane::http {
namespace {

using Want = TlsChannel::Want;

// A server channel and an OpenSSL client on the two ends of a socket
// pair, stepped in turn on one thread.
class TlsChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto files = testing::make_certificate(dir_, "server");
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx_,
                                                 files.cert_file.c_str()),
              1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx_, files.key_file.c_str(),
                                          SSL_FILETYPE_PEM),
              1);
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    // Both ends step in turn: the client never blocks either.
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    client_ = SSL_new(client_ctx_);
    SSL_set_fd(client_, fds_[1]);
    SSL_set_connect_state(client_);
  }
  void TearDown() override {
    channel_.reset();
    if (client_ != nullptr) SSL_free(client_);
    SSL_CTX_free(client_ctx_);
    SSL_CTX_free(server_ctx_);
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
    ERR_clear_error();
  }

  TlsChannel& channel() {
    // Lazy, so a test can write to the socket before the channel exists, and so a TearDown and
    // SetUp pair starts a fresh channel.
    if (!channel_) channel_.emplace(server_ctx_, fds_[0]);
    return *channel_;
  }

  // Steps both sides until the server's handshake ends.
  Want handshake() {
    for (int i = 0; i < 100; ++i) {
      const Want want = channel().handshake();
      // Only kRead means the server is waiting on the client; any other answer ends the loop, and
      // 100 rounds without one give kRead.
      if (want != Want::kRead) return want;
      client_step([&] { return SSL_do_handshake(client_); });
    }
    return Want::kRead;
  }

  // Runs one client step once its socket is ready.
  template <typename Step>
  int client_step(Step step) {
    pollfd ready{fds_[1], POLLIN | POLLOUT, 0};
    ::poll(&ready, 1, 100);
    const int n = step();
    // Client and server share this thread's OpenSSL error queue, so the client's entries are
    // cleared before the channel's outcome can see them.
    ERR_clear_error();
    return n;
  }

  // What the client reads within a short while.
  std::string client_reads(std::size_t want) {
    std::string got;
    char buf[16384];
    for (int i = 0; i < 1000 && got.size() < want; ++i) {
      pollfd ready{fds_[1], POLLIN, 0};
      // SSL_pending is checked first, because decrypted bytes held by the client do not make the
      // socket readable.
      if (SSL_pending(client_) == 0 && ::poll(&ready, 1, 100) <= 0) break;
      const int n = SSL_read(client_, buf, sizeof buf);
      if (n > 0) {
        got.append(buf, n);
      } else if (SSL_get_error(client_, n) != SSL_ERROR_WANT_READ) {
        break;
      }
      ERR_clear_error();
    }
    return got;
  }

  // Reads what the server channel has, waiting a little for the socket.
  Want server_reads(std::string* out, std::size_t room = 4096) {
    std::string buf(room, '\0');
    for (int i = 0; i < 50; ++i) {
      std::size_t n = 0;
      const Want want = channel().read(buf.data(), buf.size(), &n);
      // n is 0 on anything but kNothing, so the append adds nothing on retries.
      out->append(buf, 0, n);
      if (want != Want::kRead) return want;
      pollfd ready{fds_[0], POLLIN, 0};
      ::poll(&ready, 1, 100);
    }
    return Want::kRead;
  }

  testing::TempDir dir_;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* client_ = nullptr;
  int fds_[2] = {-1, -1};
  std::optional<TlsChannel> channel_;
};

TEST_F(TlsChannelTest, CarriesBytesBothWays) {
  ASSERT_EQ(handshake(), Want::kNothing);
  ASSERT_EQ(SSL_write(client_, "GET / HTTP/1.1\r\n\r\n", 18), 18);
  std::string got;
  ASSERT_EQ(server_reads(&got), Want::kNothing);
  EXPECT_EQ(got, "GET / HTTP/1.1\r\n\r\n");

  // An answer larger than the socket takes: kWrite until the client reads,
  // then the rest, each byte once and in order.
  std::string answer(2 * 1024 * 1024, '\0');
  // The answer is more than the socket pair buffers, so the write must answer kWrite at least
  // once; the i*7 pattern makes any lost or reordered byte show.
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = char(i * 7);
  channel().fit_records(answer.size());
  std::string_view left = answer;
  std::string received;
  bool waited = false;
  while (!left.empty()) {
    std::size_t n = 0;
    const Want want = channel().write(left.data(), left.size(), &n);
    // Bytes taken before a kWrite are dropped from what is offered next; the rest is offered again
    // unchanged, as the header requires.
    left.remove_prefix(n);
    if (want == Want::kWrite) {
      waited = true;
      received += client_reads(64 * 1024);
    } else {
      ASSERT_EQ(want, Want::kNothing);
    }
  }
  received += client_reads(answer.size() - received.size());
  EXPECT_TRUE(waited);
  EXPECT_EQ(received, answer);
}

TEST_F(TlsChannelTest, SmallAnswersGoInSmallRecords) {
  ASSERT_EQ(handshake(), Want::kNothing);
  channel().fit_records(100);
  std::size_t n = 0;
  const std::string answer(3000, 'a');
  ASSERT_EQ(channel().write(answer.data(), answer.size(), &n), Want::kNothing);
  // fit_records(100) rounds to 512 and partial writes stop after one record, so only 512 of the
  // 3000 bytes are taken.
  EXPECT_EQ(n, 512u);  // one record at a time
  EXPECT_EQ(client_reads(512), answer.substr(0, 512));
}

TEST_F(TlsChannelTest, HeldBytesArePending) {
  ASSERT_EQ(handshake(), Want::kNothing);
  ASSERT_EQ(SSL_write(client_, "0123456789", 10), 10);
  std::string got;
  // One 10-byte record read into 4 bytes of room leaves 6 decrypted bytes held in the channel.
  ASSERT_EQ(server_reads(&got, 4), Want::kNothing);
  EXPECT_EQ(got, "0123");
  EXPECT_TRUE(channel().pending());
  std::size_t n = 0;
  char rest[16];
  ASSERT_EQ(channel().read(rest, sizeof rest, &n), Want::kNothing);
  EXPECT_EQ(std::string(rest, n), "456789");
  EXPECT_FALSE(channel().pending());
}

TEST_F(TlsChannelTest, PeerEndsAreClosed) {
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify ? "close_notify" : "bare EOF");
    TearDown();
    SetUp();
    ASSERT_EQ(handshake(), Want::kNothing);
    if (notify) client_step([&] { return SSL_shutdown(client_); });
    ::shutdown(fds_[1], SHUT_WR);
    std::string got;
    // The client's half-close makes the server read EOF; without close_notify,
    // SSL_OP_IGNORE_UNEXPECTED_EOF still turns that EOF into kClosed.
    EXPECT_EQ(server_reads(&got), Want::kClosed);
  }
}

TEST_F(TlsChannelTest, PlainTextFailsTheHandshake) {
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // Written before channel() first runs, so the very first handshake step already sees a non-TLS
  // record.
  ASSERT_EQ(::write(fds_[1], text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  EXPECT_EQ(channel().handshake(), Want::kFailed);
}

TEST_F(TlsChannelTest, WritingToAGonePeerFailsWithoutSignal) {
  ASSERT_EQ(handshake(), Want::kNothing);
  SSL_free(client_);
  client_ = nullptr;
  ::close(fds_[1]);
  fds_[1] = -1;
  // SIGPIPE's default action would end the test process.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // SIG_DFL is installed so that any SIGPIPE would end the process, whatever the disposition was
  // before; the old one is restored afterwards.
  sigaction(SIGPIPE, &dfl, &old);
  const std::string answer(64 * 1024, 'x');
  Want want = Want::kNothing;
  // Writes repeat while they succeed, at most 10 times, until the closed peer makes one fail.
  for (int i = 0; i < 10 && want == Want::kNothing; ++i) {
    std::size_t n = 0;
    want = channel().write(answer.data(), answer.size(), &n);
  }
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(want, Want::kFailed);
}

}  // namespace
}  // namespace korvane::http
