// Helpers for the watcher tests: a configuration and an auth object over
// real auth and alias folders in a temporary directory.

#ifndef KORVANE_WATCHER_WATCHER_TESTUTIL_H_
#define KORVANE_WATCHER_WATCHER_TESTUTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"

namespace korvane::watcher_test {

// A process alias that echoes `word`.
std::string echo_alias(const std::string& name, const std::string& word);
// A user allowed to run `alias` with the API key `key`.
std::string user(const std::string& name, const std::string& alias,
                 const std::string& key);

// A temporary folder with "auth/" and "aliases/", a Config loaded with
// them (plus `overrides`) and an Auth bound to it. Removed when it goes.
class Fixture {
 public:
  explicit Fixture(
      std::vector<std::pair<std::string, std::string>> overrides = {});
  ~Fixture();
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  void write_alias_file(const std::string& name, const std::string& text);
  void write_auth_file(const std::string& name, const std::string& text);
  // Loads both folders as start-up does; fails the test on errors.
  void start();
  // The command of alias `name` in force, or "<none>".
  std::string command_of(const std::string& name) const;

  Config config;
  Auth auth{config};
  std::string root, auth_dir, alias_dir;
};

}  // namespace korvane::watcher_test

#endif  // KORVANE_WATCHER_WATCHER_TESTUTIL_H_
