// A Docker Engine of the test's own: a dockerd with its own data and
// state folders and socket, holding only the offline test image, that
// the test may stop and start again without disturbing the engine other
// tests share. Needs root and dockerd.

#ifndef KORVANE_TESTS_SOAK_PRIVATE_ENGINE_H_
#define KORVANE_TESTS_SOAK_PRIVATE_ENGINE_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace korvane::soak {

class PrivateEngine {
 public:
  // Makes the folders under `root` (short: the socket path must fit);
  // starts nothing yet.
  explicit PrivateEngine(std::string root);
  // Stops the daemon when it runs and removes the folders.
  ~PrivateEngine();
  PrivateEngine(const PrivateEngine&) = delete;
  PrivateEngine& operator=(const PrivateEngine&) = delete;

  // Why this machine cannot run one ("" when it can).
  static std::string unavailable_reason();

  // Starts the daemon and waits until it answers (30 s at most); false
  // with `error` set when it does not.
  bool start(std::string* error);
  // Stops it with SIGTERM and waits for its end.
  void stop();
  // Imports korvane-test/busybox:latest from the static busybox.
  bool import_test_image(std::string* error);

  // DOCKER_HOST value for a client of this engine.
  std::string host() const { return "unix://" + socket_; }
  bool answers() const;
  // Ids of every container it holds, running or not; empty when it does
  // not answer.
  std::vector<std::string> containers() const;
  // Ids of the running ones.
  std::vector<std::string> running_containers() const;

 private:
  std::vector<std::string> list(bool all) const;

  std::string root_;
  std::string socket_;
  pid_t pid_ = 0;
};

}  // namespace korvane::soak

#endif  // KORVANE_TESTS_SOAK_PRIVATE_ENGINE_H_
