/*
 * Gives each test a fresh temporary root holding SharedDir and LogDir, and loads a settings file
 * that names them into the process-wide configuration. install() validates alias YAML against the
 * loaded MaxTimeout and republishes the whole table of aliases installed so far. TearDown installs
 * an empty table and deletes the root.
 */
#include "executor/executor_testutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/alias_table.h"
#include "config/config.h"
#include "core/yaml.h"
#include "validator/definition.h"

namespace korvane::testing {

namespace fs = std::filesystem;

void EngineTest::SetUp() {
  char tmpl[] = "/tmp/korvane-engine-XXXXXX";
  // mkdtemp creates the folder with mode 0700, which the chmod below opens up.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // runs under another account must get in
  shared_ = dir_ + "/shared";
  log_dir_ = dir_ + "/log";
  // Loaded in SetUp so the configuration points at this test's folders from the start.
  load_settings();
}

void EngineTest::TearDown() {
  // An empty table keeps this test's aliases from reaching later tests.
  config().apply_aliases(std::make_shared<AliasTable>());
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Rewrites the whole file on each call, base lines first, so earlier extra lines are dropped.
void EngineTest::load_settings(const std::vector<std::string>& lines) {
  const std::string path = dir_ + "/korvane.conf";
  std::ofstream out(path);
  out << "SharedDir " << shared_ << "\nLogDir " << log_dir_ << "\n";
  for (const std::string& line : lines) out << line << "\n";
  out.close();
  config().load(path);
}

AliasPtr EngineTest::install(const std::string& name,
                             const std::string& yaml) {
  const Result<Value> parsed = parse_yaml(yaml);
  EXPECT_TRUE(parsed.has_value())
      << (parsed.ok() ? "" : parsed.error().message);
  Value cfg = parsed.value_or(Value());
  // The name argument overrides any name in the YAML.
  cfg.mutable_map().set("name", name);
  auto def = std::make_shared<AliasDefinition>();
  std::vector<std::string> errors =
      validate_alias_definition(cfg, config().get("MaxTimeout"), def.get());
  EXPECT_TRUE(errors.empty()) << errors.front();
  installed_.emplace_back(name, def);
  auto table = std::make_shared<AliasTable>();
  // Rebuilt from every alias installed so far, so each install keeps the earlier ones.
  for (const auto& [n, d] : installed_) table->add(Value(n), d);
  config().apply_aliases(table);
  return def;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder leaves ec set and the list empty. Paths are relative to dir.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace korvane::testing
