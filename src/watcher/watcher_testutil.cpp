/*
 * Sets up a private temporary tree with an auth and an alias directory and a Config that points at
 * them, for the watcher and reload tests. It also provides the YAML texts those tests write and a
 * way to read an alias's command back. A test constructs a Fixture, writes files, calls start()
 * for the start-up loads, and then reloads or watches; the destructor removes the tree.
 */
#include "watcher/watcher_testutil.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace korvane::watcher_test {

namespace fs = std::filesystem;

// For example, echo_alias("echo", "one") gives an inline process alias whose command is "echo
// one", which command_of then returns.
std::string echo_alias(const std::string& name, const std::string& word) {
  return name + ":\n  type: process\n  mode: inline\n  command: echo " + word +
         "\n  output:\n    single_value:\n      source: \"%stdOut\"\n"
         "      content-type: text/plain\n";
}

std::string user(const std::string& name, const std::string& alias,
                 const std::string& key) {
  return "- username: " + name + "\n  aliases: [" + alias + "]\n  api_keys: [" +
         key + "]\n";
}

Fixture::Fixture(std::vector<std::pair<std::string, std::string>> overrides) {
  // mkdtemp replaces the XXXXXX in place, so the buffer it is given must be writable.
  std::string pattern = fs::temp_directory_path() / "korvane-watch-XXXXXX";
  root = ::mkdtemp(pattern.data());
  auth_dir = root + "/auth";
  alias_dir = root + "/aliases";
  fs::create_directories(auth_dir);
  fs::create_directories(alias_dir);
  CliOverrides all = {
      {"AuthDir", auth_dir}, {"AliasDir", alias_dir}, {"Container", "0"}};
  all.insert(all.end(), overrides.begin(), overrides.end());
  // The fixture never writes absent.conf, so every setting comes from the overrides.
  config.load(root + "/absent.conf", all);
}

Fixture::~Fixture() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when the removal fails.
  fs::remove_all(root, ec);
}

void Fixture::write_alias_file(const std::string& name,
                               const std::string& text) {
  std::ofstream(alias_dir + "/" + name, std::ios::trunc) << text;
}

void Fixture::write_auth_file(const std::string& name,
                              const std::string& text) {
  const std::string path = auth_dir + "/" + name;
  std::ofstream(path, std::ios::trunc) << text;
  // Private as an operator keeps them: no warning about readable keys.
  ::chmod(path.c_str(), 0640);
}

// A load error fails the test here, so every test starts from a known table.
void Fixture::start() {
  ASSERT_EQ(auth.load_auth_config(), std::vector<std::string>{});
  AliasLoad load = config.load_aliases();
  ASSERT_EQ(load.errors, std::vector<std::string>{});
  config.apply_aliases(load.table);
  config.record_startup_success();
}

std::string Fixture::command_of(const std::string& name) const {
  AliasPtr alias = config.get_alias(name);
  if (!alias) return "<none>";
  const Value* command = alias->config.find("command");
  return command != nullptr && command->is_text() ? command->as_text()
                                                  : "<none>";
}

}  // namespace korvane::watcher_test
