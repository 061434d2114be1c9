// The configuration object: the typed settings, the alias table in force
// and the health record of the service.
//
// The running service owns one, reached through config(). The settings map and
// the alias table are immutable snapshots behind atomically exchanged
// shared pointers: readers take no mutex, read the pointer once per call and
// keep what they got valid across later swaps. Reloads of the alias table
// are serialised by a reload mutex, so an older load is never installed
// after a newer one. The health record lives beside its own mutex.
//
// Nothing here logs; setting values (the API keys among them) appear in no
// message beyond the conversion and policy errors of load.

#ifndef KORVANE_CONFIG_CONFIG_H_
#define KORVANE_CONFIG_CONFIG_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/alias_table.h"
#include "config/settings.h"
#include "core/instance_slot.h"
#include "core/mutex.h"
#include "core/value.h"
#include "validator/alias.h"

namespace korvane {

// Command-line overrides: settings key to raw text, in option order.
using CliOverrides = std::vector<std::pair<std::string, std::string>>;

// UTC wall-clock time to the microsecond.
using UtcTime = std::chrono::sys_time<std::chrono::microseconds>;

struct HealthStatus {
  std::optional<UtcTime> last_successful_reload;  // none before the first
  // The last auth and alias reloads and the last reopening of the log
  // files all succeeded.
  bool is_current = true;
};

// `time` as "%Y-%m-%dT%H:%M:%SZ" (UTC, whole seconds).
std::string utc_text(UtcTime time);

// The result of one alias directory load.
struct AliasLoad {
  std::shared_ptr<const AliasTable> table;  // the aliases that passed
  std::vector<std::string> errors;          // in the order met
};

class Config {
 public:
  // Defaults in force, empty alias table, health current without a time.
  Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // --- Health record. Thread-safe. ---------------------------------------
  // Marks auth and aliases current and sets the reload time to now.
  void record_startup_success();
  // Sets the auth (alias) flag; when both flags are then true, sets the
  // reload time to now. A failure never clears or moves the time.
  void record_auth_reload(bool success);
  void record_alias_reload(bool success);
  // The same for the reopening of the log files at a SIGHUP (a failed one
  // keeps writing to the files open before). Never moves the time.
  void record_log_reopen(bool success);
  // Runs `reopen` (a reopening of the log files) and records its outcome
  // as record_log_reopen does, a throw as a failure, which it rethrows.
  // Reopenings recorded here run one after the other, so that the record
  // holds the outcome of the one that ran last.
  void record_log_reopen_of(const std::function<void()>& reopen)
      EXCLUDES(log_reopen_order_, health_lock_);
  HealthStatus get_health_status() const;

  // --- Settings. ---------------------------------------------------------
  // Builds the settings from the defaults, the settings file (when the path
  // exists), the KORVANE_ variables and `cli_overrides`, checks the integer
  // settings' ranges (integer_range), derives ListenPort, checks TLS, log
  // and image-policy settings, and installs the new map whole. Throws
  // ConfigError with every problem found, each naming where its value came
  // from (file and line, variable or option); then nothing is installed.
  // An unreadable settings file is one of those problems. Main thread
  // (reads the process environment).
  void load(const std::string& config_path = std::string(kDefaultConfigPath),
            const CliOverrides& cli_overrides = {});

  // The value in force: text, integer, boolean or none. Throws
  // std::out_of_range("Unknown configuration key: '<key>'") for a key
  // outside PARAM_DEFS. Thread-safe, never waits for a load (see below).
  Value get(std::string_view key) const;

  // The value behind a legacy dotted name ("server.port"), or
  // `default_value` for an unknown name or a none value. Thread-safe.
  Value get_setting(std::string_view dotted_path,
                    Value default_value = Value()) const;

  // The whole settings map in force, for reading several keys from one
  // snapshot. Thread-safe, never waits for a load.
  std::shared_ptr<const Settings> settings() const;

  // --- Aliases. ----------------------------------------------------------
  // Reads and validates the alias directory (AliasDir) into a new table;
  // installs nothing. Every problem, unreadable files included, is an error
  // entry. Thread-safe (touches no shared state but the settings snapshot).
  AliasLoad load_aliases() const;

  // Installs `table` (not null) as the table in force by one swap. The
  // caller hands the table over and never changes it. Thread-safe.
  void apply_aliases(std::shared_ptr<const AliasTable> table);

  // Loads the alias directory, prefetches the images of new or changed
  // container aliases, and installs the new table when both report no
  // error. Answers the errors (empty: the new table is in force); with any
  // error the table in force stays. Never throws. Reloads are serialised.
  std::vector<std::string> reload_aliases() EXCLUDES(reload_mutex_);

  // The definition under `name` in the table in force, or nullptr.
  // Thread-safe, never waits for a load; the definition stays valid while
  // held.
  AliasPtr get_alias(std::string_view name) const;

  // The definitions in force, in table order. Thread-safe, never waits
  // for a load.
  std::vector<AliasPtr> get_all_aliases() const;

  // The table in force. Thread-safe, never waits for a load.
  std::shared_ptr<const AliasTable> aliases() const;

 private:
  // Readers copy the pointer in force; a load or reload swaps it whole.
  // (libstdc++ guards the copy with a brief lock of its own, not lock-free,
  // but never held across a load.)
  std::atomic<std::shared_ptr<const Settings>> values_;
  std::atomic<std::shared_ptr<const AliasTable>> aliases_;
  Mutex reload_mutex_;  // held for a whole reload_aliases

  // Held across a whole reopening and its record: guards no data, but
  // without it two reopenings could record their outcomes in the other
  // order than they reopened.
  Mutex log_reopen_order_ ACQUIRED_BEFORE(health_lock_);
  mutable Mutex health_lock_;
  bool auth_current_ GUARDED_BY(health_lock_) = true;
  bool alias_current_ GUARDED_BY(health_lock_) = true;
  bool logs_current_ GUARDED_BY(health_lock_) = true;
  std::optional<UtcTime> last_successful_reload_ GUARDED_BY(health_lock_);
};

// The configuration of the running service, which installs the Config it
// owns in config_slot(); with none installed, a standalone one made on
// first use and destroyed at exit.
Config& config();
InstanceSlot<Config>& config_slot();

}  // namespace korvane

#endif  // KORVANE_CONFIG_CONFIG_H_
