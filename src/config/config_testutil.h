// Helpers for the configuration tests: temporary folders with real files,
// and environment variables set for the length of a test.

#ifndef KORVANE_CONFIG_CONFIG_TESTUTIL_H_
#define KORVANE_CONFIG_CONFIG_TESTUTIL_H_

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace korvane::testing {

// Sets (or with nullopt unsets) environment variables and restores them
// when it goes. Also clears every KORVANE_ variable of the settings table
// for its lifetime, so that tests never see the caller's environment.
class EnvGuard {
 public:
  EnvGuard();
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

  void set(const std::string& name, std::optional<std::string> value);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace korvane::testing

#endif  // KORVANE_CONFIG_CONFIG_TESTUTIL_H_
