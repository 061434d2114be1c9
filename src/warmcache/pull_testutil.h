// Helpers for the image policy tests: registry-only images, a registry
// port that never answers, DOCKER_HOST switching and log inspection.

#ifndef KORVANE_WARMCACHE_PULL_TESTUTIL_H_
#define KORVANE_WARMCACHE_PULL_TESTUTIL_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "docker/client.h"
#include "logger/logger.h"

namespace korvane::testutil {

// A name no other test run uses.
std::string unique_name(std::string_view stem);

// References that exist only in the loopback registry: the test image
// pushed under a fresh repository, with the local name removed again.
// Every name made is removed from the engine on destruction.
class RegistryImages {
 public:
  explicit RegistryImages(std::shared_ptr<docker::Client> client)
      : client_(std::move(client)) {}
  ~RegistryImages();
  std::string make(std::string_view stem);
  bool present(const std::string& reference) const;
  // Removes a local copy that a test pulled.
  void forget(const std::string& reference);

 private:
  std::shared_ptr<docker::Client> client_;
  std::vector<std::string> references_;
};

// A TCP port on 127.0.0.1 that accepts connections into its backlog and
// never answers, so a pull from it hangs until close().
class StalledRegistry {
 public:
  StalledRegistry();
  ~StalledRegistry() { close(); }
  std::string reference() const;
  // Takes the connections made so far off the backlog and holds them,
  // unanswered, then stops listening: pulls under way keep hanging while
  // new ones are refused at once, as from a registry that is back to a
  // quick answer.
  void refuse_new();
  void close();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
};

// Points DOCKER_HOST somewhere (or nowhere) and empties the image policy's
// client slot; both are restored on destruction.
class ScopedDockerHost {
 public:
  explicit ScopedDockerHost(std::optional<std::string> host);
  ~ScopedDockerHost();
  static std::string unreachable();

 private:
  std::optional<std::string> saved_;
};

// A container alias mapping.
Value container_alias(
    const std::string& image,
    std::initializer_list<std::pair<Value, Value>> extra = {});

// Texts of the captured lines at `level` that start with `prefix`.
std::vector<std::string> lines(const logger::CaptureSink& sink,
                               logger::Level level,
                               std::string_view prefix = "");

}  // namespace korvane::testutil

#endif  // KORVANE_WARMCACHE_PULL_TESTUTIL_H_
