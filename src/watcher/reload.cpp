#include "watcher/reload.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "core/mutex.h"
#include "core/secret_file.h"
#include "logger/logger.h"

namespace korvane {

namespace {

// One reload at a time in the whole process, whoever starts it; a mutex
// asks nothing of its destruction. Guards no data: it orders whole
// reloads.
constinit Mutex reload_serial;

// Runs one loader, logs its outcome under `prefix` and answers success.
bool reload_one(const std::function<std::vector<std::string>()>& load,
                const std::string& prefix, const std::string& done_line) {
  std::vector<std::string> errors;
  try {
    errors = load();
  } catch (const std::exception& e) {
    errors = {e.what()};
  } catch (...) {
    errors = {"unknown failure"};
  }
  for (const std::string& error : errors) logger::error(prefix + error);
  if (errors.empty()) logger::info(done_line);
  return errors.empty();
}

void warn_readable_key_files(const Auth& auth) noexcept {
  try {
    for (const std::string& warning : readable_key_file_warnings(auth)) {
      logger::warning(warning);
    }
  } catch (...) {
    // A warning that cannot be written changes nothing that was loaded.
  }
}

}  // namespace

std::vector<std::string> readable_key_file_warnings(const Auth& auth) {
  std::vector<std::string> warnings;
  for (const std::string& path : auth.api_key_files()) {
    if (auto warning = readable_secret_warning(path, "API keys")) {
      warnings.push_back(std::move(*warning));
    }
  }
  return warnings;
}

void do_reload(Config& config, Auth& auth, ReloadScope scope) {
  MutexLock lock(reload_serial);
  if (scope.auth) {
    bool ok =
        reload_one([&] { return auth.load_auth_config(); },
                   "Auth reload: ", "Auth configuration reloaded successfully");
    config.record_auth_reload(ok);
    if (ok) warn_readable_key_files(auth);
  }
  if (scope.aliases) {
    bool ok = reload_one(
        [&] { return config.reload_aliases(); },
        "Alias reload: ", "Alias configuration reloaded successfully");
    config.record_alias_reload(ok);
  }
}

}  // namespace korvane
