#include "watcher/config_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "auth/auth.h"
#include "config/config.h"
#include "logger/logger.h"
#include "watcher/reload.h"

namespace korvane {

namespace {

constexpr uint64_t kFnvOffset = 1469598103934665603ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

bool is_config_name(const std::string& name) {
  auto ends_with = [&](const char* suffix) {
    return std::string_view(name).ends_with(suffix);
  };
  return ends_with(".yaml") || ends_with(".yml");
}

// FNV-1a of the file's bytes (1 + that, so a readable file never gives 0).
uint64_t file_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  uint64_t hash = kFnvOffset;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      hash = (hash ^ static_cast<unsigned char>(buffer[i])) * kFnvPrime;
    }
  }
  ::close(fd);
  return hash + 1;
}

std::string text_setting(const Config& config, const char* key) {
  Value v = config.get(key);
  return v.is_text() ? v.as_text() : std::string();
}

std::chrono::seconds period_setting(const Config& config, const char* key) {
  Value v = config.get(key);
  if (!v.is_int() || v.as_int() <= 0) return std::chrono::seconds(0);
  // A period beyond a year is as good as off, and keeps time points sane.
  return std::chrono::seconds(std::min<int64_t>(v.as_int(), 366 * 86400));
}

}  // namespace

DirectoryState directory_state(const std::string& dir) {
  DirectoryState state;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return state;
  state.exists = true;
  while (dirent* entry = ::readdir(handle)) {
    std::string name = entry->d_name;
    if (is_config_name(name)) state.entries.emplace_back(name, 0);
  }
  ::closedir(handle);
  std::sort(state.entries.begin(), state.entries.end());
  std::string base = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  for (auto& [name, digest] : state.entries) digest = file_digest(base + name);
  return state;
}

ConfigWatcher::~ConfigWatcher() { stop(); }

void ConfigWatcher::start(Config& config, Auth& auth) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable()) return;
  auto now = std::chrono::steady_clock::now();
  auth_watch_ = {text_setting(config, "AuthDir"),
                 period_setting(config, "AuthReload"),
                 now,
                 {}};
  alias_watch_ = {text_setting(config, "AliasDir"),
                  period_setting(config, "AliasReload"),
                  now,
                  {}};
  for (Watch* w : {&auth_watch_, &alias_watch_}) {
    w->due = now + w->period;
    if (w->period.count() > 0) w->seen = directory_state(w->dir);
  }
  if (auth_watch_.period.count() <= 0 && alias_watch_.period.count() <= 0) {
    return;
  }
  stop_requested_ = false;
  // The thread inherits a full signal mask: signals are the main loop's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    thread_ = std::thread([this, &config, &auth] { run(config, auth); });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void ConfigWatcher::stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_requested_ = true;
    thread = std::move(thread_);
  }
  wake_.notify_all();
  if (thread.joinable()) thread.join();
}

bool ConfigWatcher::watching() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && !stop_requested_;
}

void ConfigWatcher::run(Config& config, Auth& auth) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_requested_) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const Watch* w : {&auth_watch_, &alias_watch_}) {
      if (w->period.count() > 0) next = std::min(next, w->due);
    }
    if (wake_.wait_until(lock, next, [this] { return stop_requested_; })) {
      break;
    }
    auto now = std::chrono::steady_clock::now();
    ReloadScope scope{false, false};
    for (Watch* w : {&auth_watch_, &alias_watch_}) {
      if (w->period.count() <= 0 || now < w->due) continue;
      w->due = now + w->period;
      DirectoryState state = directory_state(w->dir);
      if (state == w->seen) continue;
      w->seen = std::move(state);
      (w == &auth_watch_ ? scope.auth : scope.aliases) = true;
    }
    if (!scope.auth && !scope.aliases) continue;
    lock.unlock();
    try {
      if (scope.auth) logger::info("Auth directory changed, reloading");
      if (scope.aliases) logger::info("Alias directory changed, reloading");
      do_reload(config, auth, scope);
    } catch (const std::exception& e) {
      logger::error(std::string("Configuration watcher: ") + e.what());
    } catch (...) {
      logger::error("Configuration watcher: unknown failure");
    }
    lock.lock();
  }
}

ConfigWatcher& config_watcher() {
  static ConfigWatcher* watcher = new ConfigWatcher();
  return *watcher;
}

}  // namespace korvane
