// The configuration watcher: while the service runs, it checks the auth
// directory every AuthReload seconds and the alias directory every
// AliasReload seconds and, when the contents of one changed since it last
// looked, reloads that directory through do_reload (the same serialised
// path as SIGHUP), which logs the outcome and records it in the health
// record. A period of 0 (or less) switches that check off.
//
// "Contents" are the names of the ".yaml"/".yml" entries of the directory
// (subdirectories are not entered) and, for each regular file among them,
// its bytes. Whether the directory exists counts too. A change is acted on
// once; a broken file stays in place until it changes again.
//
// The checks run on one thread of the watcher's own, which blocks every
// signal, so signals always reach the main loop.

#ifndef KORVANE_WATCHER_CONFIG_WATCHER_H_
#define KORVANE_WATCHER_CONFIG_WATCHER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace korvane {

class Auth;
class Config;

// What a directory held when it was looked at.
struct DirectoryState {
  bool exists = false;
  // One entry per ".yaml"/".yml" name, in sorted order: the name and a
  // digest of the file's bytes (0 for what is not a readable regular
  // file).
  std::vector<std::pair<std::string, uint64_t>> entries;
  bool operator==(const DirectoryState&) const = default;
};

// Looks at `dir` now. Never throws (except std::bad_alloc).
DirectoryState directory_state(const std::string& dir);

class ConfigWatcher {
 public:
  ConfigWatcher() = default;
  // Stops the watching thread.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Reads AuthDir, AliasDir, AuthReload and AliasReload from `config`,
  // notes what both directories hold now, and starts the thread when at
  // least one period is positive. Both objects must outlive the watching
  // (until stop). A second start while watching does nothing. Throws
  // std::system_error when the thread cannot be made.
  void start(Config& config, Auth& auth);

  // Ends the watching and waits for the thread (and a reload it is
  // running) to end. Safe to call any number of times, also before start.
  // Not from the watching thread itself.
  void stop();

  // Whether the thread is running.
  bool watching() const;

 private:
  struct Watch {
    std::string dir;
    std::chrono::seconds period{0};
    std::chrono::steady_clock::time_point due;
    DirectoryState seen;
  };
  void run(Config& config, Auth& auth);

  mutable std::mutex mutex_;  // guards the fields below
  std::condition_variable wake_;
  bool stop_requested_ = false;
  Watch auth_watch_;
  Watch alias_watch_;
  std::thread thread_;
};

// The process-wide watcher of the service; never destroyed.
ConfigWatcher& config_watcher();

}  // namespace korvane

#endif  // KORVANE_WATCHER_CONFIG_WATCHER_H_
