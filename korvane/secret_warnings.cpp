/*
 * Collects start-up warnings about files holding secrets that every account may read. Auth key
 * files come first, then the settings file when it sets an endpoint key, then the TLS key when SSL
 * is enabled. Each file is judged by readable_key_file_warnings or readable_secret_warning.
 */
#include "korvane/secret_warnings.h"

#include <string_view>
#include <utility>

#include "auth/auth.h"
#include "config/config.h"
#include "config/settings_file.h"
#include "core/secret_file.h"
#include "core/value.h"
#include "watcher/reload.h"

namespace korvane {

namespace {

bool is_filled_text(const Value& value) {
  return value.is_text() && !value.as_text().empty();
}

// Whether a line of the settings file sets an internal-endpoint key.
bool holds_endpoint_key(const std::string& settings_path) {
  // Reads the file itself rather than Config, so a key given only by override does not blame the
  // settings file.
  const IniResult file = parse_ini(settings_path);
  for (const auto& [key, value] : file.values) {
    if ((key == "LogsApiKey" || key == "HealthApiKey") &&
        is_filled_text(value)) {
      return true;
    }
  }
  return false;
}

// Keeps only the warnings given, dropping nullopt.
void add(std::vector<std::string>& out, std::optional<std::string> warning) {
  if (warning) out.push_back(std::move(*warning));
}

}  // namespace

std::vector<std::string> readable_secret_warnings(
    const std::string& settings_path, const Config& config, const Auth& auth) {
  std::vector<std::string> out = readable_key_file_warnings(auth);
  if (holds_endpoint_key(settings_path)) {
    add(out,
        readable_secret_warning(settings_path, "an internal-endpoint API key"));
  }
  const Value ssl = config.get("SslEnabled");
  const Value key = config.get("SslKey");
  // A key path set while TLS is off holds no secret in force, so it gets no warning.
  if (ssl.is_bool() && ssl.as_bool() && is_filled_text(key)) {
    add(out, readable_secret_warning(key.as_text(), "the TLS private key"));
  }
  return out;
}

}  // namespace korvane
