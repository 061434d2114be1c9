/*
 * Runs a separate dockerd as a child process, with its data, exec state, pid file and socket all
 * under one root folder, and talks to it over that Unix socket with libcurl. start spawns the
 * daemon in its own session, appends its output to a log under the root, then polls /_ping every
 * 100 ms until it answers or kPatience runs out. stop sends SIGTERM and turns to SIGKILL after the
 * same patience. The destructor stops the daemon and deletes the whole root. import_test_image and
 * the container listings need a daemon that answers.
 */
#include "tests/soak/private_engine.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/patience.h"

// Passed to posix_spawn so the daemon inherits this process's environment.
extern char** environ;

namespace korvane::soak {
namespace {

constexpr char kDockerd[] = "/usr/sbin/dockerd";
constexpr char kBusybox[] = "/bin/busybox";

// libcurl write callback: appends each chunk to the string and returns the full byte count, since
// returning less makes curl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// GET on the engine's socket; the body, or nullopt-like "" with ok false.
bool engine_get(const std::string& socket, const std::string& path,
                std::string* body) {
  CURL* curl = curl_easy_init();
  // The request travels over the Unix socket; the host in the URL only fills the Host header.
  curl_easy_setopt(curl, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, ("http://localhost" + path).c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  // CURLOPT_TIMEOUT is in seconds, so the count of kPatience is passed as a number of seconds.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT,
                   static_cast<long>(testing::kPatience.count()));
  // Keeps curl from using signals for its timeout, which matters when several threads make
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  bool ok = curl_easy_perform(curl) == CURLE_OK;
  // The status is read only after the transfer succeeded. Any status other than 200 also yields
  // false, with whatever body arrived left in `body`.
  if (ok) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  return ok && status == 200;
}

// waitpid with WNOHANG returns 0 only while the child still runs. A pid of 0 gives false without a
// call, and a child that has exited is reaped here, so a later stop finds waitpid returning -1 and
// ends at once.
bool alive(pid_t pid) {
  int status;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

}  // namespace

PrivateEngine::PrivateEngine(std::string root)
    : root_(std::move(root)), socket_(root_ + "/docker.sock") {
  std::filesystem::create_directories(root_);
}

PrivateEngine::~PrivateEngine() {
  stop();
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(root_, ignored);
}

std::string PrivateEngine::unavailable_reason() {
  if (::geteuid() != 0) return "a private Docker Engine needs root";
  if (::access(kDockerd, X_OK) != 0) return "dockerd is not installed";
  if (::access(kBusybox, X_OK) != 0) return "busybox-static is not installed";
  // A nonzero status from the shell means `command -v` found no docker client on PATH.
  if (std::system("command -v docker >/dev/null 2>&1") != 0) {
    return "the docker client is not installed";
  }
  return "";
}

bool PrivateEngine::start(std::string* error) {
  // A daemon this object already spawned and that still runs is reused.
  if (alive(pid_)) return true;
  const std::string log = root_ + "/dockerd.log";
  // Networking is turned off (no iptables rules, no masquerading, no bridge) so the daemon leaves
  // the host's network alone; a shutdown timeout of 2 s bounds how long SIGTERM waits on
  // containers.
  const std::vector<std::string> args = {kDockerd,
                                         "--data-root=" + root_ + "/data",
                                         "--exec-root=" + root_ + "/exec",
                                         "--pidfile=" + root_ + "/dockerd.pid",
                                         "--host=unix://" + socket_,
                                         "--iptables=false",
                                         "--ip-masq=false",
                                         "--bridge=none",
                                         "--shutdown-timeout=2"};
  // argv points into `args`, which outlives the spawn; the null pointer ends the array as exec
  // requires.
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin reads /dev/null, stdout appends to the log, and stderr is a copy of stdout, so both
  // streams land in the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session keeps signals aimed at the test's process group away from the daemon.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  int rc = posix_spawn(&pid_, kDockerd, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure as a returned error number, not errno. pid_ is reset so that alive
  // and stop treat the daemon as never started.
  if (rc != 0) {
    pid_ = 0;
    *error = std::string("cannot start dockerd: ") + std::strerror(rc);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  // A daemon that exits early ends the wait at once instead of at the deadline; stop then reaps
  // it.
  while (!answers()) {
    if (!alive(pid_) || std::chrono::steady_clock::now() > deadline) {
      *error = "dockerd did not answer; see " + log;
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void PrivateEngine::stop() {
  // Nothing was started, or it was already stopped.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  int status;
  // Polls every 50 ms for the exit; once kPatience has passed it sends SIGKILL and waits blocking,
  // so no zombie is left behind.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Reset so that a second stop, or the destructor, does nothing.
  pid_ = 0;
}

bool PrivateEngine::import_test_image(std::string* error) {
  const std::string rootfs = root_ + "/rootfs";
  // The applets the soak's aliases use; busybox is static, so nothing else
  // is needed inside.
  const std::string script =
      "set -e; r='" + rootfs +
      "'; mkdir -p \"$r/bin\" \"$r/tmp\"; "
      "cp " +
      kBusybox +
      " \"$r/bin/busybox\"; "
      "for a in sh echo sleep cat; do ln -sf busybox \"$r/bin/$a\"; done; "
      "tar -C \"$r\" --numeric-owner --owner=0 --group=0 -cf - . | "
      "DOCKER_HOST='" +
      host() +
      "' docker import --change 'ENV PATH=/bin' "
      "- korvane-test/busybox:latest >/dev/null; rm -rf \"$r\"";
  // Any nonzero exit status of the shell, from copying, tar or the import, is reported as one
  // failure.
  if (std::system(script.c_str()) != 0) {
    *error = "importing the test image failed";
    return false;
  }
  return true;
}

bool PrivateEngine::answers() const {
  std::string body;
  // The daemon counts as answering only on status 200 with a body of exactly "OK".
  return engine_get(socket_, "/_ping", &body) && body == "OK";
}

std::vector<std::string> PrivateEngine::list(bool all) const {
  std::string body;
  std::vector<std::string> ids;
  // all=1 also lists stopped containers; without it only running ones come back.
  if (!engine_get(socket_, all ? "/containers/json?all=1" : "/containers/json",
                  &body)) {
    return ids;
  }
  // Parsing without exceptions turns malformed JSON into a discarded value, which is not an array,
  // so the list comes back empty. An item without "Id" adds "".
  nlohmann::json items = nlohmann::json::parse(body, nullptr, false);
  if (!items.is_array()) return ids;
  for (const auto& item : items) ids.push_back(item.value("Id", ""));
  return ids;
}

std::vector<std::string> PrivateEngine::containers() const {
  return list(true);
}

std::vector<std::string> PrivateEngine::running_containers() const {
  return list(false);
}

}  // namespace korvane::soak
