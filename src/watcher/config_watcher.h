// The configuration watcher: while the service runs, it checks the auth
// directory every AuthReload seconds and the alias directory every
// AliasReload seconds and, when the contents of one changed since it last
// looked, reloads that directory through do_reload (the same serialised
// path as SIGHUP), which logs the outcome and records it in the health
// record. A period of 0 (or less) switches that check off.
//
// "Contents" are the names of the ".yaml"/".yml" entries of the directory
// (subdirectories are not entered) and, for each regular file among them,
// its owner, group, mode and bytes; whether the directory exists, and its
// own owner, group and mode, count too, since a change of owner or mode
// alone decides whether the loads trust what they read. A change is acted
// on once; a broken file stays in place until it changes again.
//
// What the watcher compares against first is what the directories held
// before the start-up loads read them (take_baseline), so a change made
// while start-up runs (its image pulls can take minutes) is picked up by
// the first check. A reload that is not the watcher's own (SIGHUP) notes
// what it is about to read (note_reload), so the watcher does not repeat
// it. A state noted early can only cause one reload too many, never miss a
// change.
//
// The checks run on one thread of the watcher's own, which blocks every
// signal, so signals always reach the main loop. Stopping never waits for
// a reload in progress (its image pulls have no time limit): that thread
// finishes the reload on its own, holding the watcher's state jointly,
// and then ends; the watcher's destructor joins it.

#ifndef KORVANE_WATCHER_CONFIG_WATCHER_H_
#define KORVANE_WATCHER_CONFIG_WATCHER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/instance_slot.h"

namespace korvane {

class Auth;
class Config;

// What a directory held when it was looked at.
struct DirectoryState {
  bool exists = false;
  uint64_t attributes = 0;  // a digest of the folder's owner, group, mode
  // One entry per ".yaml"/".yml" name, in sorted order: the name and a
  // digest of the file's owner, group, mode and bytes (0 for what is not
  // a readable regular file).
  std::vector<std::pair<std::string, uint64_t>> entries;
  bool operator==(const DirectoryState&) const = default;
};

// Looks at `dir` now. Never throws (except std::bad_alloc).
DirectoryState directory_state(const std::string& dir);

class ConfigWatcher {
 public:
  ConfigWatcher();
  // Stops the watching, waits until a reload still running on a thread
  // of this watcher has ended (the objects it reloads usually go next) and
  // joins every thread it started.
  ~ConfigWatcher();
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Notes what the AuthDir and AliasDir of `config` hold now, for start()
  // to compare against; a directory whose period is off is not looked at.
  // Called before the start-up loads read them. Never throws (except
  // std::bad_alloc).
  void take_baseline(const Config& config);

  // Reads AuthDir, AliasDir, AuthReload and AliasReload from `config`,
  // takes as seen the baseline of each directory (what it holds now when
  // no baseline of that directory was taken), and starts the thread when
  // at least one period is positive. Both objects must outlive every
  // reload of the watcher (see finished()). A second start while watching
  // does nothing. Throws std::system_error when the thread cannot be made.
  void start(Config& config, Auth& auth);

  // Ends the watching. An idle thread is waited for (at most the end of a
  // look at the directories); a thread in a reload is left to finish it
  // (the watcher still owns it): stop returns at once. Safe to call any number of
  // times, also before start. Not from the watching thread itself.
  void stop();

  // Takes what the watched directories hold now as seen: a reload that is
  // not the watcher's own calls it just before that reload reads them.
  // Does nothing when not watching. Never throws (except std::bad_alloc).
  void note_reload();

  // Whether the thread is running and not asked to stop.
  bool watching() const;

  // Whether no thread of this watcher runs any more (a stopped watcher's
  // thread may still be finishing a reload).
  bool finished() const;

  // How many looks at the directories (one or both at once) have ended,
  // each with the reload it started, since construction: what a look did
  // not log by then, it did not do.
  uint64_t looks() const;

 private:
  struct Shared;
  struct Run;
  static void run(std::shared_ptr<Shared> shared, std::shared_ptr<Run> run,
                  Config& config, Auth& auth);

  std::shared_ptr<Shared> shared_;
};

// The watcher of the running service, which installs the ConfigWatcher
// it owns in config_watcher_slot(); with none installed, a standalone one
// made on first use and destroyed (its threads joined) at exit.
ConfigWatcher& config_watcher();
InstanceSlot<ConfigWatcher>& config_watcher_slot();

}  // namespace korvane

#endif  // KORVANE_WATCHER_CONFIG_WATCHER_H_
