/*
 * Tests the Docker transport against bare Unix sockets that never answer, and the client against
 * remote engines reached over TLS or plain TCP. BareSocket binds a fresh socket path per instance.
 * For kHold and kHangUp it runs an acceptor thread that reads each request and then keeps or
 * closes the connection. Its destructor shuts the listening socket down before joining that
 * thread, and only then closes the held connections. The transport tests check that a time-out, a
 * cancellation, a close and a hang-up each come back as their own error kind and message.
 */
#include "docker/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "docker/client.h"
#include "docker/engine_relay_testutil.h"
#include "docker/test_engine.h"
#include "testing/eventually.h"

namespace korvane::docker {
namespace {

using ::korvane::testing::eventually;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// A Unix socket standing for a peer that never answers.
class BareSocket {
 public:
  enum class Peer {
    kBacklog,  // connections wait in the backlog, never accepted
    kHold,     // each request is read, counted and never answered
    kHangUp,   // each connection is closed once its request has come
  };
  explicit BareSocket(Peer peer) {
    // The pid and a per-process counter keep the paths apart across test processes and across
    // sockets in one process, e.g. korvane-transport-1234-0.sock, then -1.sock.
    path_ = (std::filesystem::temp_directory_path() /
             ("korvane-transport-" + std::to_string(getpid()) + "-" +
              std::to_string(counter_++) + ".sock"))
                .string();
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // At most sizeof sun_path - 1 bytes are copied, so the last byte of the zeroed address stays a
    // terminating NUL.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // With kBacklog nothing calls accept(): a client's connect still completes into this backlog,
    // and its request then waits for an answer that never comes.
    EXPECT_EQ(listen(fd_, 16), 0);
    if (peer != Peer::kBacklog) {
      acceptor_ = std::thread([this, peer] { serve(peer); });
    }
  }
  ~BareSocket() {
    // Shutting the listening socket down makes the acceptor's blocked accept() return an error, so
    // its loop ends and the join below can finish.
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (acceptor_.joinable()) acceptor_.join();
    // Held connections are closed only after the join, because serve() appends to held_ without a
    // lock.
    for (int conn : held_) ::close(conn);
    std::filesystem::remove(path_);
  }
  const std::string& path() const { return path_; }
  // How many requests a kHold peer has read.
  int requests() const { return requests_.load(); }

 private:
  void serve(Peer peer) {
    for (int conn; (conn = accept(fd_, nullptr, nullptr)) >= 0;) {
      // A close before the request has come may read as a connection
      // never made.
      char request[4096];
      (void)::recv(conn, request, sizeof request, 0);
      if (peer == Peer::kHangUp) {
        ::close(conn);
        continue;
      }
      held_.push_back(conn);  // only this thread, until the join
      ++requests_;
    }
  }

  // Shared by every BareSocket in the process and bumped once per constructor.
  static inline int counter_ = 0;
  std::string path_;
  int fd_ = -1;
  // Atomic because the acceptor thread increments it while the test thread polls requests().
  std::atomic<int> requests_{0};
  std::vector<int> held_;
  std::thread acceptor_;
};

Transport transport_for(const BareSocket& socket) {
  return Transport(Endpoint::unix_socket(socket.path()), 2s);
}

// The backlog peer never accepts, so only the call's own 300ms time-out can end it; the error must
// say kTimeout and name the socket path.
TEST(TransportTest, CallLimitEndsAHungCall) {
  BareSocket socket(BareSocket::Peer::kBacklog);
  Transport transport = transport_for(socket);
  auto response = transport.perform({.target = "/_ping", .timeout = 300ms});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::kTimeout);
  EXPECT_THAT(response.error().message, HasSubstr(socket.path()));
}

// Two calls are each left hanging on a kHold peer. The first is ended by its Cancellation, the
// second by closing the transport, and each gets its own message.
TEST(TransportTest, CloseAndCancelEndHungCalls) {
  BareSocket socket(BareSocket::Peer::kHold);
  Transport transport = transport_for(socket);
  Cancellation cancel;
  std::optional<Result<HttpResponse>> cancelled, closed;
  std::thread one([&] {
    cancelled.emplace(transport.perform({.target = "/a", .cancel = &cancel}));
  });
  // The result is asserted only after the join, so a failed wait still cancels and joins the
  // thread; a std::thread destroyed while joinable calls std::terminate.
  const bool first_sent = eventually([&] { return socket.requests() == 1; });
  cancel.cancel();
  one.join();
  ASSERT_TRUE(first_sent);
  ASSERT_FALSE(cancelled->ok());
  EXPECT_EQ(cancelled->error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(cancelled->error().message, "Docker call cancelled");

  // A second call on the same transport after the cancellation still reaches the peer, since the
  // count must reach 2.
  std::thread two([&] { closed.emplace(transport.perform({.target = "/b"})); });
  const bool second_sent = eventually([&] { return socket.requests() == 2; });
  // close() comes from the test thread while the call blocks on another thread.
  transport.close();
  two.join();
  ASSERT_TRUE(second_sent);
  ASSERT_FALSE(closed->ok());
  EXPECT_EQ(closed->error().kind, ErrorKind::kCancelled);
  EXPECT_EQ(closed->error().message, "Docker client is closed");
}

// The peer reads the request and closes without answering, which must read as kUnreachable rather
// than as a time-out.
TEST(TransportTest, HangUpWithoutAnswerIsUnreachable) {
  BareSocket socket(BareSocket::Peer::kHangUp);
  Transport transport = transport_for(socket);
  auto response = transport.perform({.target = "/_ping"});
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, ErrorKind::kUnreachable);
  EXPECT_THAT(response.error().message,
              HasSubstr("Lost the connection to the Docker Engine"));
}

// A short container run from start to removal; answers its output.
std::string run_echo(const Client& client, const std::string& word) {
  auto id =
      client.container_create({.image = testing::kTestImage,
                               .cmd = std::vector<std::string>{"echo", word},
                               .labels = {{"korvane-test", "docker"}}});
  EXPECT_TRUE(id.ok()) << id.error().message;
  // A failed create returns early, so no later call is made with an id that does not exist.
  if (!id.ok()) return "";
  EXPECT_TRUE(client.container_start(id.value()).ok());
  auto waited = client.container_wait(id.value());
  EXPECT_TRUE(waited.ok() && waited.value().status_code == 0);
  auto logs = client.container_logs(id.value(), true, true);
  EXPECT_TRUE(client.container_remove(id.value()).ok());
  // Output and error are joined, so the echoed word followed by its newline is what the callers
  // compare against.
  return logs.ok() ? logs.value().out + logs.value().err : "";
}

// A folder with the three files DOCKER_CERT_PATH names.
std::string cert_folder(const std::string& ca, const std::string& cert,
                        const std::string& key) {
  // Numbers the folders within this process, so each case gets its own directory.
  static int counter = 0;
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("korvane-certs-" + std::to_string(getpid()) +
                               "-" + std::to_string(counter++));
  std::filesystem::create_directories(dir);
  // An empty source path skips that file, which lets a case leave ca.pem, cert.pem or key.pem out.
  const std::pair<const char*, const std::string*> files[] = {
      {"ca.pem", &ca}, {"cert.pem", &cert}, {"key.pem", &key}};
  for (const auto& [name, source] : files) {
    if (!source->empty()) std::filesystem::copy_file(*source, dir / name);
  }
  return dir.string();
}

TEST(RemoteEngineTest, ContainerRunsOverTls) {
  testing::TlsEngine engine;
  KORVANE_REQUIRE_TLS_ENGINE(engine);
  auto client = Client::create(
      {.host = engine.host, .tls_verify = true, .cert_path = engine.cert_path});
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_EQ(client.value()->host(), engine.host);
  EXPECT_TRUE(client.value()->image_inspect(testing::kTestImage).ok());
  EXPECT_EQ(run_echo(*client.value(), "over-tls"), "over-tls\n");
}

TEST(RemoteEngineTest, TlsThatDoesNotMatchIsRefused) {
  testing::TlsEngine engine;
  KORVANE_REQUIRE_TLS_ENGINE(engine);
  const std::string ca = engine.cert_path + "/ca.pem";
  const std::string cert = engine.cert_path + "/cert.pem";
  const std::string key = engine.cert_path + "/key.pem";
  // Each case gives a label, a certificate folder, the tls_verify flag, the expected error kind
  // and a part of the expected message.
  struct Case {
    const char* what;
    std::string folder;
    bool tls;
    ErrorKind kind;
    const char* text;
  };
  // The client's own certificate did not issue the engine's: a wrong CA.
  const Case cases[] = {
      {"wrong CA", cert_folder(cert, cert, key), true, ErrorKind::kUnreachable,
       "TLS with the Docker Engine at "},
      // Missing files fail before any connection, naming the first one.
      {"empty folder", cert_folder("", "", ""), true, ErrorKind::kOther,
       "/ca.pem: no such file or directory"},
      {"no client certificate", cert_folder(ca, "", ""), true,
       ErrorKind::kOther, "/cert.pem: no such file or directory"},
      {"no client key", cert_folder(ca, cert, ""), true, ErrorKind::kOther,
       "/key.pem: no such file or directory"},
      {"plain HTTP to the TLS port", engine.cert_path, false, ErrorKind::kOther,
       "answered HTTP 400: Client sent an HTTP request to an HTTPS server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto client = Client::create(
        {.host = engine.host, .tls_verify = c.tls, .cert_path = c.folder});
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind, c.kind);
    EXPECT_THAT(client.error().message, HasSubstr(c.text));
    EXPECT_THAT(client.error().message, HasSubstr(engine.host));
    // Whatever fails, the error text must not include key material read from key.pem.
    EXPECT_THAT(client.error().message, Not(HasSubstr("PRIVATE KEY")));
    // Only the temporary folders are removed; the engine's own certificate folder is kept.
    if (c.folder != engine.cert_path) std::filesystem::remove_all(c.folder);
  }
}

TEST(RemoteEngineTest, PlainTcp) {
  std::shared_ptr<Client> local;
  KORVANE_REQUIRE_ENGINE(local);
  testing::EngineRelay relay;
  ASSERT_NE(relay.port(), 0);
  auto client = Client::create({.host = relay.host(), .tls_verify = false});
  ASSERT_TRUE(client.ok()) << client.error().message;
  EXPECT_EQ(client.value()->host(), relay.host());
  EXPECT_EQ(run_echo(*client.value(), "over-tcp"), "over-tcp\n");
  // More than one connection through the relay shows that the calls made by run_echo went through
  // it.
  EXPECT_GT(relay.connections(), 1u);

  // TLS asked of a port that speaks plain HTTP fails in the handshake.
  testing::TlsEngine engine;
  // The rest needs a TLS engine's certificates and returns early when tls_engine_problem reports a
  // problem.
  if (!testing::tls_engine_problem(&engine).empty()) return;
  auto tls = Client::create({.host = relay.host(),
                             .tls_verify = true,
                             .cert_path = engine.cert_path});
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().kind, ErrorKind::kUnreachable);
  EXPECT_THAT(tls.error().message, HasSubstr("TLS with the Docker Engine at " +
                                             relay.host() + " failed"));
}

}  // namespace
}  // namespace korvane::docker
