#include "watcher/config_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>

#include "auth/auth.h"
#include "config/config.h"
#include "core/mutex.h"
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

uint64_t mix(uint64_t hash, uint64_t value) {
  for (int i = 0; i < 8; ++i, value >>= 8) {
    hash = (hash ^ (value & 0xff)) * kFnvPrime;
  }
  return hash;
}

// What the trust rules look at: owner, group and mode (type included).
uint64_t attributes_digest(const struct stat& st) {
  return mix(mix(mix(kFnvOffset, st.st_uid), st.st_gid), st.st_mode);
}

// FNV-1a of the file's owner, group, mode and bytes (1 + that, so a
// readable file never gives 0): a chmod or chown alone changes whether
// the file is trusted.
uint64_t file_digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 0;
  }
  // A link put in the file's place changes what the loads check.
  struct stat entry {};
  const bool linked =
      ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
  uint64_t hash = mix(attributes_digest(st), linked ? 1 : 0);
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

std::chrono::seconds period_setting(const Config& config, const char* key) {
  Value v = config.get(key);
  if (!v.is_int() || v.as_int() <= 0) return std::chrono::seconds(0);
  // A period beyond a year is as good as off, and keeps time points sane.
  return std::chrono::seconds(std::min<int64_t>(v.as_int(), 366 * 86400));
}

struct Watch {
  std::string dir;
  std::chrono::seconds period{0};
  std::chrono::steady_clock::time_point due;
  DirectoryState seen;
};

// Runs one reload of the watcher; never throws.
void reload_logged(Config& config, Auth& auth, ReloadScope scope) {
  try {
    if (scope.auth) logger::info("Auth directory changed, reloading");
    if (scope.aliases) logger::info("Alias directory changed, reloading");
    do_reload(config, auth, scope);
  } catch (const std::exception& e) {
    logger::error(std::string("Configuration watcher: ") + e.what());
  } catch (...) {
    logger::error("Configuration watcher: unknown failure");
  }
}

}  // namespace

// One start-to-stop span of watching, shared by its thread and the watcher.
struct ConfigWatcher::Run {
  explicit Run(Mutex& shared_mutex) : mutex(shared_mutex) {}
  Mutex& mutex;  // the watcher's Shared::mutex
  bool stop GUARDED_BY(mutex) = false;
  bool reloading GUARDED_BY(mutex) = false;
};

// The watcher's state; its threads hold it jointly with the watcher, so a
// thread left to finish a reload never meets a freed watcher.
struct ConfigWatcher::Shared {
  // A run of this watcher keeps its flags under this lock too.
  void assert_run_held([[maybe_unused]] const Run& run) REQUIRES(mutex)
      ASSERT_CAPABILITY(run.mutex) {
    assert(&run.mutex == &mutex);
  }

  Mutex mutex;
  CondVar wake;   // a run is asked to stop
  CondVar ended;  // a thread has ended
  Watch auth GUARDED_BY(mutex);
  Watch alias GUARDED_BY(mutex);
  std::vector<std::pair<std::string, DirectoryState>> baseline
      GUARDED_BY(mutex);
  // Null when not watching.
  std::shared_ptr<Run> current GUARDED_BY(mutex);
  // The current run's thread.
  std::thread thread GUARDED_BY(mutex);
  // Stopped runs' threads in a reload.
  std::vector<std::thread> finishing GUARDED_BY(mutex);
  // Threads alive, finishing ones included.
  int threads GUARDED_BY(mutex) = 0;
  uint64_t looks GUARDED_BY(mutex) = 0;  // see looks()
};

DirectoryState directory_state(const std::string& dir) {
  DirectoryState state;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return state;
  state.exists = true;
  struct stat st {};
  if (::fstat(::dirfd(handle), &st) == 0) {
    state.attributes = attributes_digest(st);
  }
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

ConfigWatcher::ConfigWatcher() : shared_(std::make_shared<Shared>()) {}

ConfigWatcher::~ConfigWatcher() {
  stop();
  std::vector<std::thread> finishing;
  {
    MutexLock lock(shared_->mutex);
    while (shared_->threads != 0) shared_->ended.wait(shared_->mutex);
    finishing = std::move(shared_->finishing);
  }
  for (std::thread& thread : finishing) thread.join();
}

void ConfigWatcher::take_baseline(const Config& config) {
  std::vector<std::pair<std::string, DirectoryState>> baseline;
  for (const auto& [dir_key, period_key] :
       {std::pair{"AuthDir", "AuthReload"},
        std::pair{"AliasDir", "AliasReload"}}) {
    // A directory whose check is off is never compared: not read either.
    if (period_setting(config, period_key).count() <= 0) continue;
    std::string dir = setting_text(config.get(dir_key));
    baseline.emplace_back(dir, directory_state(dir));
  }
  MutexLock lock(shared_->mutex);
  shared_->baseline = std::move(baseline);
}

void ConfigWatcher::start(Config& config, Auth& auth) {
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.current != nullptr) return;
  auto now = std::chrono::steady_clock::now();
  s.auth = {setting_text(config.get("AuthDir")),
            period_setting(config, "AuthReload"),
            now,
            {}};
  s.alias = {setting_text(config.get("AliasDir")),
             period_setting(config, "AliasReload"),
             now,
             {}};
  for (Watch* w : {&s.auth, &s.alias}) {
    w->due = now + w->period;
    if (w->period.count() <= 0) continue;
    auto noted = std::find_if(s.baseline.begin(), s.baseline.end(),
                              [&](const auto& b) { return b.first == w->dir; });
    w->seen =
        noted != s.baseline.end() ? noted->second : directory_state(w->dir);
  }
  s.baseline.clear();
  if (s.auth.period.count() <= 0 && s.alias.period.count() <= 0) return;
  auto run = std::make_shared<Run>(s.mutex);
  // The thread inherits a full signal mask: signals are the main loop's.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  try {
    s.thread = std::thread(&ConfigWatcher::run, shared_, run, std::ref(config),
                           std::ref(auth));
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  s.current = std::move(run);
  ++s.threads;
}

void ConfigWatcher::stop() {
  Shared& s = *shared_;
  std::thread thread;
  bool reloading = false;
  {
    MutexLock lock(s.mutex);
    if (s.current != nullptr) {
      s.assert_run_held(*s.current);
      s.current->stop = true;
      reloading = s.current->reloading;
      s.current.reset();
    }
    thread = std::move(s.thread);
  }
  s.wake.notify_all();
  if (!thread.joinable()) return;
  // A run asked to stop starts no reload, so an idle thread ends at once;
  // one in a reload is kept, to be joined when the watcher goes.
  if (reloading) {
    MutexLock lock(s.mutex);
    s.finishing.push_back(std::move(thread));
  } else {
    thread.join();
  }
}

void ConfigWatcher::note_reload() {
  Shared& s = *shared_;
  MutexLock lock(s.mutex);
  if (s.current == nullptr) return;
  for (Watch* w : {&s.auth, &s.alias}) {
    if (w->period.count() > 0) w->seen = directory_state(w->dir);
  }
}

bool ConfigWatcher::watching() const {
  MutexLock lock(shared_->mutex);
  return shared_->current != nullptr;
}

bool ConfigWatcher::finished() const {
  MutexLock lock(shared_->mutex);
  return shared_->threads == 0;
}

uint64_t ConfigWatcher::looks() const {
  MutexLock lock(shared_->mutex);
  return shared_->looks;
}

void ConfigWatcher::run(std::shared_ptr<Shared> shared,
                        std::shared_ptr<Run> run, Config& config, Auth& auth) {
  Shared& s = *shared;
  MutexLock lock(s.mutex);
  s.assert_run_held(*run);
  while (!run->stop) {
    auto next = std::chrono::steady_clock::time_point::max();
    for (const Watch* w : {&s.auth, &s.alias}) {
      if (w->period.count() > 0) next = std::min(next, w->due);
    }
    while (!run->stop && s.wake.wait_until(s.mutex, next)) {
    }
    if (run->stop) break;
    auto now = std::chrono::steady_clock::now();
    ReloadScope scope{false, false};
    bool looked = false;
    for (Watch* w : {&s.auth, &s.alias}) {
      if (w->period.count() <= 0 || now < w->due) continue;
      w->due = now + w->period;
      looked = true;
      DirectoryState state = directory_state(w->dir);
      if (state == w->seen) continue;
      w->seen = std::move(state);
      (w == &s.auth ? scope.auth : scope.aliases) = true;
    }
    if (scope.auth || scope.aliases) {
      run->reloading = true;
      s.mutex.unlock();
      reload_logged(config, auth, scope);
      s.mutex.lock();
      run->reloading = false;
    }
    s.looks += looked;
  }
  // The last use of `config` and `auth` is behind: finished() may say so.
  --s.threads;
  s.ended.notify_all();
}

InstanceSlot<ConfigWatcher>& config_watcher_slot() {
  static constinit InstanceSlot<ConfigWatcher> slot;
  return slot;
}

ConfigWatcher& config_watcher() {
  if (ConfigWatcher* owned = config_watcher_slot().get()) return *owned;
  static ConfigWatcher standalone;
  return standalone;
}

}  // namespace korvane
