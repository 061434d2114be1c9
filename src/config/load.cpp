// Settings loading: defaults < settings file < environment < command line,
// then the derived and checked settings.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "config/app_log.h"
#include "config/config.h"
#include "config/settings_file.h"
#include "core/unicode.h"
#include "warmcache/policy.h"

namespace korvane {

namespace {

using Errors = std::vector<std::string>;

// Where each setting's value came from, for the messages about it: the
// file and line, the variable or the option. Empty for a default.
class Origins {
 public:
  // Requires a key of PARAM_DEFS: the pointer from find_param is turned into an index without a
  // check.
  void set(std::string_view key, std::string where) {
    where_[find_param(key) - PARAM_DEFS.data()] = std::move(where);
  }
  const std::string& of(const ParamDef& def) const {
    // def must be an element of PARAM_DEFS itself, not a copy, for the pointer difference to give
    // its index.
    return where_[&def - PARAM_DEFS.data()];
  }

 private:
  std::array<std::string, PARAM_DEFS.size()> where_;
};

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Falsy in the operators' sense for a setting: none or empty text.
bool is_unset(const Value& v) {
  return v.is_none() || (v.is_text() && v.as_text().empty());
}

void apply_file(const std::string& path, Settings& values, Origins& origins,
                Errors& errors) {
  IniResult file = parse_ini(path);
  // Assigns rather than appends; the file is the first step of load, so its errors lead the list.
  errors = std::move(file.errors);
  for (size_t i = 0; i < file.values.size(); ++i) {
    auto& [key, value] = file.values[i];
    values.set(key, std::move(value));
    // The origin reads "path:line", for example ending in ":2" for a value on the second line.
    origins.set(key, path + ":" + std::to_string(file.value_lines[i]));
  }
}

void apply_environment(Settings& values, Origins& origins, Errors& errors) {
  for (const ParamDef& def : PARAM_DEFS) {
    std::string name = key_to_env(def.key);
    const char* raw = std::getenv(name.c_str());
    if (raw == nullptr) continue;
    // An empty variable is still a value: it is coerced like any other, and a failure is reported
    // under the variable's name.
    Result<Value> value = coerce(raw, def.type);
    if (value) {
      values.set(def.key, std::move(value).value());
      origins.set(def.key, "Environment variable " + name);
    } else {
      errors.push_back("Environment variable " + name + ": " +
                       value.error().message);
    }
  }
}

void apply_overrides(Settings& values, const CliOverrides& overrides,
                     Origins& origins, Errors& errors) {
  for (const auto& [key, raw] : overrides) {
    const ParamDef* def = find_param(key);
    // An unknown key is reported and skipped; the other overrides still apply.
    if (def == nullptr) {
      errors.push_back("Unknown configuration parameter: '" + key + "'");
      continue;
    }
    Result<Value> value = coerce(raw, def->type);
    const std::string option = "Option " + key_to_option(key);
    if (value) {
      values.set(key, std::move(value).value());
      origins.set(key, option);
    } else {
      errors.push_back(option + " (" + key + "): " + value.error().message);
    }
  }
}

// Integer settings outside the values they can work with.
void check_ranges(const Settings& values, const Origins& origins,
                  Errors& errors) {
  for (const ParamDef& def : PARAM_DEFS) {
    // Checked after all layers, so only the winning value is judged and the message names the
    // layer it came from; a default has no origin and gets the bare message.
    if (std::optional<std::string> error =
            range_error(def.key, values.get(def.key))) {
      const std::string& where = origins.of(def);
      errors.push_back(where.empty() ? *error : where + ": " + *error);
    }
  }
}

void check_tls(Settings& values, Errors& errors) {
  // Only a true boolean enables TLS; a value that failed conversion leaves the default false.
  bool ssl =
      values.get("SslEnabled").is_bool() && values.get("SslEnabled").as_bool();
  // Only an absent port is derived, 443 with TLS and 80 without; an explicit value, even 0, stays.
  if (values.get("ListenPort").is_none()) {
    values.set("ListenPort", Value(int64_t{ssl ? 443 : 80}));
  }
  if (!ssl) return;
  if (is_unset(values.get("SslCert"))) {
    errors.push_back("SslCert is required when SslEnabled is true");
  }
  if (is_unset(values.get("SslKey"))) {
    errors.push_back("SslKey is required when SslEnabled is true");
  }
}

void resolve_logs(Settings& values, Errors& errors) {
  const Value& log_dir_value = values.get("LogDir");
  // An empty or absent LogDir falls back to /var/log/korvane for resolving, without changing
  // LogDir itself.
  std::string log_dir = is_unset(log_dir_value)
                            ? std::string("/var/log/korvane")
                            : text_form(log_dir_value);
  if (!is_unset(values.get("AuditLog"))) {
    values.set("AuditLog", Value(resolve_relative_to_logdir(
                               text_form(values.get("AuditLog")), log_dir)));
  }
  if (is_unset(values.get("AppLog"))) return;
  // Splits off the first word, the path, from the rest, which keeps its own spacing; "app.log
  // debug json" gives "app.log" and "debug json".
  std::vector<std::string> parts =
      split_white_space(text_form(values.get("AppLog")), 1);
  // A value of blanks only leaves no parts.
  if (parts.empty()) {
    errors.push_back("AppLog: value is empty");
    return;
  }
  std::string stored = resolve_relative_to_logdir(parts[0], log_dir);
  if (parts.size() > 1) stored += " " + parts[1];
  // The rebuilt text is parsed for level and format errors and stored either way; any error stops
  // load from installing it.
  AppLogSpec parsed = parse_app_log(stored);
  values.set("AppLog", Value(std::move(stored)));
  errors.insert(errors.end(), parsed.errors.begin(), parsed.errors.end());
}

void check_policy(Settings& values, std::string_view key,
                  const std::vector<std::string>& allowed, Errors& errors) {
  Value value = values.get(key);
  // Unset means "no"; any other value must equal an allowed one after lower-casing, untrimmed, and
  // is stored lower-cased.
  if (is_unset(value)) value = Value("no");
  std::string lowered = unicode::to_lower(text_form(value));
  if (std::find(allowed.begin(), allowed.end(), lowered) != allowed.end()) {
    values.set(key, Value(std::move(lowered)));
    return;
  }
  errors.push_back(std::string(key) + ": invalid value " + quoted_form(value) +
                   " (expected one of " + allowed_values_text(allowed) + ")");
}

}  // namespace

void Config::load(const std::string& config_path,
                  const CliOverrides& cli_overrides) {
  Errors errors;
  Settings values;
  Origins origins;
  if (path_exists(config_path)) {
    apply_file(config_path, values, origins, errors);
  }
  apply_environment(values, origins, errors);
  apply_overrides(values, cli_overrides, origins, errors);
  check_ranges(values, origins, errors);
  check_tls(values, errors);
  resolve_logs(values, errors);
  check_policy(values, "RefreshImage", REFRESH_IMAGE_VALUES, errors);
  check_policy(values, "PrefetchImage", PREFETCH_IMAGE_VALUES, errors);
  // The errors of every step are thrown together, and on any error the previous settings stay
  // installed.
  if (!errors.empty()) throw ConfigError(std::move(errors));
  // Installs a new snapshot; readers holding the old one keep it.
  values_.store(std::make_shared<const Settings>(std::move(values)));
}

}  // namespace korvane
