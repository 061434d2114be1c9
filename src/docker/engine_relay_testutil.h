// For tests only: a loopback TCP port that carries bytes to and from the
// local engine's Unix socket unchanged, so that the client can be tried
// over plain TCP against the real engine (the engine itself offers TCP
// only with TLS). It lives as long as the object. A test may intercept
// what a client sends, to hold a request or to make one call fail while
// the engine itself stays reachable.

#ifndef KORVANE_DOCKER_ENGINE_RELAY_TESTUTIL_H_
#define KORVANE_DOCKER_ENGINE_RELAY_TESTUTIL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::docker::testing {

// A TCP socket listening on 127.0.0.1 on a port of the system's choice,
// which goes to `*port`; -1 when none could be made. The caller owns it.
int listen_on_loopback(uint16_t* port);

// Moves what `from` has to `to`, never raising SIGPIPE; false at the end of
// `from` or on an error.
bool pass_on(int from, int to);

// What the relay does with a piece a client sent.
struct Interception {
  enum class Action {
    kPassOn,  // on to the engine unchanged
    kHangUp,  // the client's connection is closed at once
    kAnswer,  // `answer` (a whole HTTP response) goes back to the client
  };
  Action action = Action::kPassOn;
  std::string answer;
};
// Asked with each piece a client sends (a request's head arrives whole in
// one piece); may wait before it answers, and the connection waits with
// it. Runs on the connection's thread.
using Interceptor = std::function<Interception(std::string_view piece)>;

class EngineRelay {
 public:
  // Listens on 127.0.0.1 on a port of the system's choice; each connection
  // is joined to a new connection to `socket_path`. port() is 0 when the
  // listener could not be made. `intercept`, when set, decides about every
  // piece a client sends; it must return within the test's patience.
  explicit EngineRelay(std::string socket_path = "/var/run/docker.sock",
                       Interceptor intercept = {});
  // Closes the listener and every relayed connection, and joins them.
  ~EngineRelay();
  EngineRelay(const EngineRelay&) = delete;
  EngineRelay& operator=(const EngineRelay&) = delete;

  uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:<port>".
  std::string host() const;
  // How many connections were relayed so far.
  size_t connections();

 private:
  void accept_loop();
  void relay(int client);
  // Moves what `client` sent to `engine` as intercept_ decides; false at
  // the end of `client`, on an error or after hanging up.
  bool pass_request(int client, int engine);

  std::string socket_path_;
  Interceptor intercept_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;  // guards connections_
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvane::docker::testing

#endif  // KORVANE_DOCKER_ENGINE_RELAY_TESTUTIL_H_
