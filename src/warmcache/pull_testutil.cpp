/*
 * Helpers for the image policy tests: unique names from the process id and a counter,
 * registry-only images made by tagging, pushing and untagging the test image, a loopback listener
 * that never answers, a DOCKER_HOST switch that also empties the client slot, and a filter over
 * captured log lines. RegistryImages and ScopedDockerHost undo their effects in their destructors,
 * so their lifetime bounds what a test changes.
 */
#include "warmcache/pull_testutil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "docker/test_engine.h"
#include "warmcache/client.h"

namespace korvane::testutil {

std::string unique_name(std::string_view stem) {
  // Atomic so names made on concurrent threads differ; the pid separates concurrent test
  // processes, e.g. stem "img" in pid 4242 gives korvane-wc-4242-0-img, then
  // korvane-wc-4242-1-img.
  static std::atomic<int> counter{0};
  return "korvane-wc-" + std::to_string(getpid()) + "-" +
         std::to_string(counter++) + "-" + std::string(stem);
}

RegistryImages::~RegistryImages() {
  for (const std::string& reference : references_) {
    (void)client_->image_remove(reference, true);
  }
}

std::string RegistryImages::make(std::string_view stem) {
  std::string reference = std::string(docker::testing::kRegistry) + "/" +
                          unique_name(stem) + ":latest";
  // Recorded before the engine calls, so the destructor removes the name even when a step below
  // fails.
  references_.push_back(reference);
  // The tag must exist to be pushed, and removing it afterwards leaves the image only in the
  // registry, so a later pull has to fetch it.
  if (!client_->image_tag(docker::testing::kTestImage, reference).ok() ||
      !client_->image_push(reference).ok() ||
      !client_->image_remove(reference).ok()) {
    ADD_FAILURE() << "cannot make the registry image " << reference;
  }
  return reference;
}

bool RegistryImages::present(const std::string& reference) const {
  return client_->image_inspect(reference).ok();
}

void RegistryImages::forget(const std::string& reference) {
  (void)client_->image_remove(reference, true);
}

StalledRegistry::StalledRegistry() {
  // Close-on-exec: a service the test starts must not keep it listening.
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is zero from the value-initialization, so bind lets the kernel pick a free port,
  // which getsockname reads back.
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd_, 64) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

std::string StalledRegistry::reference() const {
  return "127.0.0.1:" + std::to_string(port_) + "/korvane/stalled:latest";
}

void StalledRegistry::refuse_new() {
  if (fd_ < 0) return;
  int flags = fcntl(fd_, F_GETFL);
  // Non-blocking so accept4 returns -1 once the backlog is drained instead of waiting; the
  // accepted sockets stay open and unanswered, and closing the listener makes new connects be
  // refused.
  fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  for (int c; (c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    held_.push_back(c);
  }
  ::close(fd_);
  fd_ = -1;
}

void StalledRegistry::close() {
  // Both descriptors are reset, so a second call, as from the destructor after an explicit close,
  // finds nothing left to close.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  for (int c : held_) ::close(c);
  held_.clear();
}

ScopedDockerHost::ScopedDockerHost(std::optional<std::string> host) {
  // Saved before the change, so the destructor restores an earlier value, or unsets it when there
  // was none.
  if (const char* now = getenv("DOCKER_HOST")) saved_ = now;
  if (host) {
    setenv("DOCKER_HOST", host->c_str(), 1);
  } else {
    unsetenv("DOCKER_HOST");
  }
  // Emptied at both ends so get_client builds a fresh client from the current DOCKER_HOST instead
  // of returning one made under another value.
  reset_client_slot_for_tests();
}

ScopedDockerHost::~ScopedDockerHost() {
  if (saved_) {
    setenv("DOCKER_HOST", saved_->c_str(), 1);
  } else {
    unsetenv("DOCKER_HOST");
  }
  reset_client_slot_for_tests();
}

std::string ScopedDockerHost::unreachable() {
  // A socket path unique per call, so nothing is expected to listen there.
  return "unix:///tmp/" + unique_name("no-engine.sock");
}

Value container_alias(const std::string& image,
                      std::initializer_list<std::pair<Value, Value>> extra) {
  Value alias = Value::map({{"type", "container"}, {"image", image}});
  // Extra pairs are applied in the given order after type and image.
  for (const auto& [key, value] : extra) alias.mutable_map().set(key, value);
  return alias;
}

std::vector<std::string> lines(const logger::CaptureSink& sink,
                               logger::Level level, std::string_view prefix) {
  std::vector<std::string> texts;
  for (const auto& line : sink.lines()) {
    // rfind with position 0 is a starts-with test; an empty prefix matches every line at the
    // level.
    if (line.level == level && line.text.rfind(prefix, 0) == 0) {
      texts.push_back(line.text);
    }
  }
  return texts;
}

}  // namespace korvane::testutil
