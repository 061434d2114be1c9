/*
 * Implements EnvGuard: each variable is saved once, before its first change through set, and the
 * destructor puts every saved one back, newest first.
 */
#include "config/config_testutil.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "config/settings.h"

namespace korvane::testing {

EnvGuard::EnvGuard() {
  // Unsets each settings variable through set, so that each is saved first and restored later.
  for (const ParamDef& def : PARAM_DEFS) set(key_to_env(def.key), std::nullopt);
}

EnvGuard::~EnvGuard() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      unsetenv(it->first.c_str());
    }
  }
}

void EnvGuard::remember(const std::string& name) {
  for (const auto& entry : saved_) {
    // Only the first saved value is kept, so setting a name twice still restores the value from
    // before the guard.
    if (entry.first == name) return;
  }
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name,
                      old ? std::optional<std::string>(old) : std::nullopt);
}

void EnvGuard::set(const std::string& name, std::optional<std::string> value) {
  remember(name);
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace korvane::testing
