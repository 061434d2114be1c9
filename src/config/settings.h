// The 22 typed settings of the service: their table, one complete settings
// map, the conversion of raw setting text, and the one failure type of
// settings loading.
//
// Everything here is immutable after construction and thread-safe to read.
//
// Failures: a key outside the table is a programming error (the service
// names only keys of the table), thrown as std::out_of_range with the text
// a wrong key has always shown. Raw setting text that does not convert is
// the settings load's own business (coerce fails with the text for it),
// and the load reports every such problem at once as a ConfigError, the
// one exception the entry program expects from it.

#ifndef KORVANE_CONFIG_SETTINGS_H_
#define KORVANE_CONFIG_SETTINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.h"
#include "core/value.h"

namespace korvane {

enum class ParamType { kText, kInteger, kBoolean };

// One row of the settings table: the key, its value type and its default
// (none when the variant is empty).
struct ParamDef {
  std::string_view key;
  ParamType type;
  std::variant<std::monostate, bool, int64_t, std::string_view> default_value;

  Value default_as_value() const;
};

// The settings table in its fixed order. Settings maps are built in this
// order and the environment is examined in this order.
inline constexpr std::array<ParamDef, 22> PARAM_DEFS{{
    {"PidFile", ParamType::kText, std::string_view("/run/korvane.pid")},
    {"AuthDir", ParamType::kText, std::string_view("/etc/korvane/auth.d")},
    {"AliasDir", ParamType::kText, std::string_view("/etc/korvane/alias.d")},
    {"SharedDir", ParamType::kText, std::string_view("/tmp/korvane/")},
    {"ExternalDir", ParamType::kText, std::string_view("")},
    {"ListenAddress", ParamType::kText, std::string_view("0.0.0.0")},
    {"ListenPort", ParamType::kInteger, std::monostate()},
    {"SslEnabled", ParamType::kBoolean, false},
    {"SslCert", ParamType::kText, std::string_view("")},
    {"SslKey", ParamType::kText, std::string_view("")},
    {"LogLevel", ParamType::kText, std::string_view("warn")},
    {"LogDir", ParamType::kText, std::string_view("/var/log/korvane")},
    {"AuditLog", ParamType::kText,
     std::string_view("/var/log/korvane/audit.log")},
    {"AppLog", ParamType::kText, std::string_view("/var/log/korvane/app.log")},
    {"LogsApiKey", ParamType::kText, std::string_view("")},
    {"HealthApiKey", ParamType::kText, std::string_view("")},
    {"AuthReload", ParamType::kInteger, int64_t{30}},
    {"AliasReload", ParamType::kInteger, int64_t{30}},
    {"Container", ParamType::kText, std::monostate()},
    {"MaxTimeout", ParamType::kInteger, std::monostate()},
    {"RefreshImage", ParamType::kText, std::string_view("no")},
    {"PrefetchImage", ParamType::kText, std::string_view("no")},
}};

inline constexpr std::string_view kDefaultConfigPath =
    "/etc/korvane/korvane.conf";

// The row of `key` (exact, case-sensitive), or nullptr.
const ParamDef* find_param(std::string_view key);

// Legacy dotted names ("server.port") and the settings key each stands for.
extern const std::array<std::pair<std::string_view, std::string_view>, 11>
    COMPAT_PATHS;

// One complete settings map: exactly the keys of PARAM_DEFS, in table
// order. A default-constructed map holds the defaults.
class Settings {
 public:
  Settings();

  // The value under `key`. Throws std::out_of_range with the message
  // "Unknown configuration key: " + quoted key for a key outside the table.
  const Value& get(std::string_view key) const;
  // Replaces the value under `key`. Precondition: `key` is in the table.
  void set(std::string_view key, Value value);

  const Value& at(size_t index) const { return values_[index]; }
  size_t size() const { return values_.size(); }

  bool operator==(const Settings&) const = default;

 private:
  std::array<Value, PARAM_DEFS.size()> values_;
};

// A setting's value where a text is wanted: a text as it is, none as "",
// any other value in its text form (booleans "true"/"false").
std::string setting_text(const Value& value);

// Converts one raw setting text to the key's type:
// - boolean: lower-cased, not trimmed; "true"/"1" and "false"/"0";
// - integer: surrounding white space ignored, optional sign, decimal digits
//   with single underscores between digits, 64-bit range;
// - text: unchanged.
// Fails with "Invalid boolean value: <raw> (expected true/false/1/0)" or
// "Invalid integer value: <raw>" (raw in quoted form). Pure; only the
// settings load (this module) calls it.
Result<Value> coerce(std::string_view raw, ParamType type);

// "KORVANE_" + the key in upper snake case: PidFile gives KORVANE_PID_FILE.
std::string key_to_env(std::string_view key);

// "--" + the key in lower kebab case, the command-line option that
// overrides it: MaxTimeout gives --max-timeout.
std::string key_to_option(std::string_view key);

// The values an integer setting can work with, both ends included, and
// what the operator should know about them ("" or a short phrase).
struct IntegerRange {
  int64_t min;
  int64_t max;
  std::string_view unit;  // "" or " seconds"
  std::string_view hint;
};

// The range of the integer setting `key`, or nullptr for a key that is not
// an integer setting.
const IntegerRange* integer_range(std::string_view key);

// "<key> <value> is out of range (<min> to <max><unit>[; <hint>])" when
// `value` is an integer outside the range of `key`, else nullopt. Pure.
std::optional<std::string> range_error(std::string_view key,
                                       const Value& value);

// The settings that hold the service's own access keys. Their values are
// overwritten where the process shows them (argument list, environment)
// and never reach a command's environment.
inline constexpr std::array<std::string_view, 2> SECRET_KEYS{"LogsApiKey",
                                                             "HealthApiKey"};

// Whether `key` is one of SECRET_KEYS.
bool is_secret_key(std::string_view key);

// The environment entry prefixes of SECRET_KEYS (key_to_env(key) + "="),
// in the same order. Made once; safe to read from any thread.
const std::array<std::string, SECRET_KEYS.size()>& secret_env_prefixes();

// The failure of one settings load, carrying every error text found.
class ConfigError : public std::runtime_error {
 public:
  explicit ConfigError(std::vector<std::string> errors);

  // The error texts in the order found; what() joins them with "\n".
  std::vector<std::string> errors;
};

}  // namespace korvane

#endif  // KORVANE_CONFIG_SETTINGS_H_
