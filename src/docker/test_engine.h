// For tests only: the local Docker Engine (on its socket, and on a
// loopback TCP port with TLS), the loopback registry and the test image
// that scripts/test-services provides.
//
// Tests that need them start with KORVANE_REQUIRE_ENGINE(client). Without
// them a test is skipped, except where the environment variable CI is
// "true": then it fails, so a CI run never passes by skipping.

#ifndef KORVANE_DOCKER_TEST_ENGINE_H_
#define KORVANE_DOCKER_TEST_ENGINE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "docker/client.h"

namespace korvane::docker::testing {

// Built offline from busybox-static; has sh, echo, cat, sleep, ls, env...
inline constexpr char kTestImage[] = "korvane-test/busybox:latest";
inline constexpr char kRegistry[] = "127.0.0.1:5000";
inline constexpr char kRegistryImage[] =
    "127.0.0.1:5000/korvane-test/busybox:latest";

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline bool port_open(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return open;
}

// Empty when everything is there, else what is missing.
inline std::string engine_problem(std::shared_ptr<Client>* client) {
  auto made = Client::create();
  if (!made.ok()) return "no Docker Engine: " + made.error().message;
  if (!made.value()->image_inspect(kTestImage).ok()) {
    return std::string("test image ") + kTestImage + " is missing";
  }
  if (!port_open(5000)) return "no registry on 127.0.0.1:5000";
  *client = made.value();
  return "";
}

// The engine's TLS listener that scripts/test-services sets up.
struct TlsEngine {
  std::string host;       // "tcp://127.0.0.1:<port>"
  std::string cert_path;  // ca.pem, cert.pem and key.pem of a client
};

// Empty when the local engine answers over TLS, else what is missing.
inline std::string tls_engine_problem(TlsEngine* engine) {
  const char* dir = std::getenv("KORVANE_SERVICES_DIR");
  std::string tls = std::string(dir != nullptr && *dir != '\0'
                                    ? dir
                                    : "/tmp/korvane-test-services") +
                    "/tls";
  std::ifstream host_file(tls + "/host");
  std::string host;
  if (!std::getline(host_file, host) || host.empty()) {
    return "no TLS listener of the test engine (" + tls + "/host)";
  }
  TlsEngine found{host, tls + "/client"};
  auto client = Client::create(
      {.host = host, .tls_verify = true, .cert_path = found.cert_path});
  if (!client.ok()) return "test engine over TLS: " + client.error().message;
  client.value()->close();
  *engine = found;
  return "";
}

}  // namespace korvane::docker::testing

// Skips the current test (fails it under CI=true) when `problem`, the
// text of what keeps the engine out of reach, is not empty.
#define KORVANE_REQUIRE_REACHABLE_(problem)                             \
  do {                                                                  \
    std::string problem_ = (problem);                                   \
    if (!problem_.empty()) {                                            \
      if (::korvane::docker::testing::in_ci()) {                        \
        FAIL() << problem_ << " (run scripts/test-services start)";     \
      }                                                                 \
      GTEST_SKIP() << problem_ << " (run scripts/test-services start)"; \
    }                                                                   \
  } while (0)

// Sets `engine` (a TlsEngine) to the local engine's TLS listener, or skips
// (fails under CI=true) the current test.
#define KORVANE_REQUIRE_TLS_ENGINE(engine) \
  KORVANE_REQUIRE_REACHABLE_(              \
      ::korvane::docker::testing::tls_engine_problem(&(engine)))

// Sets `client` (a std::shared_ptr<Client>) to a client of the local
// engine, or skips (fails under CI=true) the current test.
#define KORVANE_REQUIRE_ENGINE(client) \
  KORVANE_REQUIRE_REACHABLE_(          \
      ::korvane::docker::testing::engine_problem(&(client)))

#endif  // KORVANE_DOCKER_TEST_ENGINE_H_
