/*
 * Implements Config: lock-free-to-callers reads of settings and aliases through atomic shared
 * pointers, and a health record guarded by health_lock_. Auth and alias records move the
 * last-success time only when all three flags are true afterwards; log-reopen records only set
 * their flag. record_log_reopen_of holds log_reopen_order_ across the reopen and its record,
 * taking health_lock_ inside it. config() prefers the instance installed in config_slot().
 */
#include "config/config.h"

#include <ctime>

namespace korvane {

namespace {

UtcTime utc_now() {
  // Truncated to microseconds to match UtcTime.
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
}

}  // namespace

std::string utc_text(UtcTime time) {
  // Drops the sub-second part; gmtime_r, not localtime, keeps the text UTC whatever TZ says.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(time));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[32];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(buffer, n);
}

Config::Config()
    : values_(std::make_shared<const Settings>()),
      aliases_(std::make_shared<const AliasTable>()) {}

void Config::record_startup_success() {
  MutexLock lock(health_lock_);
  auth_current_ = true;
  alias_current_ = true;
  logs_current_ = true;
  last_successful_reload_ = utc_now();
}

void Config::record_auth_reload(bool success) {
  MutexLock lock(health_lock_);
  auth_current_ = success;
  // A success that leaves another flag false moves no time, so the time marks the last moment all
  // three parts were current.
  if (auth_current_ && alias_current_ && logs_current_) {
    last_successful_reload_ = utc_now();
  }
}

void Config::record_alias_reload(bool success) {
  MutexLock lock(health_lock_);
  alias_current_ = success;
  if (auth_current_ && alias_current_ && logs_current_) {
    last_successful_reload_ = utc_now();
  }
}

void Config::record_log_reopen(bool success) {
  MutexLock lock(health_lock_);
  // Never moves the time; a later auth or alias success can move it once this flag is true again.
  logs_current_ = success;
}

void Config::record_log_reopen_of(const std::function<void()>& reopen) {
  // Held while reopen runs and while its outcome is recorded, so outcomes land in the order the
  // reopenings ran; health_lock_ is only taken inside it.
  MutexLock order(log_reopen_order_);
  try {
    reopen();
  } catch (...) {
    record_log_reopen(false);
    throw;
  }
  record_log_reopen(true);
}

HealthStatus Config::get_health_status() const {
  MutexLock lock(health_lock_);
  return HealthStatus{last_successful_reload_,
                      auth_current_ && alias_current_ && logs_current_};
}

Value Config::get(std::string_view key) const {
  // One load per call; get_setting loads only inside the matching entry.
  return values_.load()->get(key);
}

Value Config::get_setting(std::string_view dotted_path,
                          Value default_value) const {
  // The first matching legacy name decides; a none value falls back to the caller's default just
  // as an unknown name does.
  for (const auto& [legacy, key] : COMPAT_PATHS) {
    if (legacy != dotted_path) continue;
    Value value = values_.load()->get(key);
    return value.is_none() ? default_value : value;
  }
  return default_value;
}

std::shared_ptr<const Settings> Config::settings() const {
  return values_.load();
}

void Config::apply_aliases(std::shared_ptr<const AliasTable> table) {
  aliases_.store(std::move(table));
}

AliasPtr Config::get_alias(std::string_view name) const {
  return aliases_.load()->find(name);
}

std::vector<AliasPtr> Config::get_all_aliases() const {
  return aliases_.load()->definitions();
}

std::shared_ptr<const AliasTable> Config::aliases() const {
  return aliases_.load();
}

InstanceSlot<Config>& config_slot() {
  static constinit InstanceSlot<Config> slot;
  return slot;
}

Config& config() {
  // An installed Config wins on every call; only without one does the function-local static come
  // into play.
  if (Config* owned = config_slot().get()) return *owned;
  static Config standalone;
  return standalone;
}

}  // namespace korvane
