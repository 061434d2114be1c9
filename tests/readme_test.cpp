// README.md as the operator reads it: its alias examples load into the real
// binary and answer as the text says, its settings file example loads, and
// its settings table agrees with the program's own table and --help.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "config/config.h"
#include "config/settings.h"
#include "config/settings_file.h"
#include "docker/test_engine.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Reads README.md from the folder named by KORVANE_SOURCE_DIR, else from the working folder; if
// the file is missing it records a non-fatal failure and returns empty text, so the callers then
// find no blocks.
std::string readme() {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  std::optional<std::string> text = testutil::read_file(
      std::string(dir != nullptr ? dir : ".") + "/README.md");
  EXPECT_TRUE(text.has_value()) << "README.md not found";
  return text.value_or("");
}

// Splits on '\n' with getline, so a trailing newline adds no empty last line and empty text gives
// no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The ```yaml blocks whose top level is a mapping: alias files (auth
// files are lists).
std::vector<std::string> alias_blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::optional<std::string> block;
  for (const std::string& line : lines_of(text)) {
    // block is engaged only between a line that is exactly "```yaml" and the next line that is
    // exactly "```"; a fence left open at the end of the text is dropped.
    if (!block && line == "```yaml") {
      block = "";
    } else if (block && line == "```") {
      // Starts-with test: a block whose first line begins with "- " is a list, an auth file, and
      // is not kept.
      if (block->rfind("- ", 0) != 0) blocks.push_back(*block);
      block.reset();
    } else if (block) {
      *block += line + "\n";
    }
  }
  return blocks;
}

// The names a block defines: its unindented keys.
std::vector<std::string> top_level_keys(const std::string& block) {
  std::vector<std::string> keys;
  // Matches unindented lines only: "greet:" yields "greet", while "  command: x", "# note" and "-
  // item" yield nothing.
  static const std::regex key(R"(^([A-Za-z_][A-Za-z0-9_-]*):.*)");
  std::smatch m;
  for (const std::string& line : lines_of(block)) {
    if (std::regex_match(line, m, key)) keys.push_back(m[1]);
  }
  return keys;
}

// The indented block that starts with `first`, without its indentation.
std::string indented_block(const std::string& text, const std::string& first) {
  std::string block;
  bool in = false;
  for (const std::string& line : lines_of(text)) {
    // The block starts at a line that is exactly four spaces and `first`, and ends at the first
    // line not starting with four spaces; an empty line therefore ends it too. If `first` never
    // occurs, the result is empty. Example: "    ListenPort 8080" adds "ListenPort 8080\n".
    if (line == "    " + first) in = true;
    if (!in) continue;
    if (line.rfind("    ", 0) != 0) break;
    block += line.substr(4) + "\n";
  }
  return block;
}

class ReadmeE2eTest : public ::testing::Test {
 protected:
  // Each alias block goes to its own file, readme-1.yaml, readme-2.yaml and so on, and ann with
  // key k1 is given every name the blocks define.
  void SetUp() override {
    std::vector<std::string> names;
    int n = 0;
    for (const std::string& block : alias_blocks(readme())) {
      s_.dir.write("aliases/readme-" + std::to_string(++n) + ".yaml", block);
      for (const std::string& name : top_level_keys(block)) {
        names.push_back(name);
      }
    }
    // Stops before the service is started, which is why TearDown checks for a null service.
    ASSERT_THAT(names, Not(IsEmpty()));
    std::string list;
    for (const std::string& name : names) {
      // Joins with ", ", e.g. greet and report give "greet, report".
      list += (list.empty() ? "" : ", ") + name;
    }
    const std::string users = s_.dir.write(
        "auth/users.yaml", user_file("ann", "[" + list + "]", "k1"));
    // Private, as the README has it: a readable one is warned about.
    ASSERT_EQ(::chmod(users.c_str(), 0640), 0);
    service_ = s_.start();
    ASSERT_TRUE(wait_until_serving(s_, *service_)) << service_->err();
  }
  void TearDown() override {
    if (service_ == nullptr) return;
    service_->signal(SIGTERM);
    EXPECT_EQ(service_->wait(), 0) << service_->err();
  }

  // Posts a form-encoded body to /v1/<alias> with ann's key.
  HttpResult form(const std::string& alias, const std::string& body) {
    return http(
        "POST", s_.url("/v1/" + alias),
        {"X-API-Key: k1", "Content-Type: application/x-www-form-urlencoded"},
        body);
  }

  ServiceDir s_;
  std::unique_ptr<Process> service_;
};

TEST_F(ReadmeE2eTest, AliasExamplesLoadWithoutWarningsAndAnswer) {
  EXPECT_THAT(s_.app_log(), Not(HasSubstr(" WARNING ")));

  EXPECT_EQ(form("greet", "who=Ann").body, "Hello, Ann\n");
  EXPECT_EQ(form("greet", "").body, "Hello, world\n");

  HttpResult report = form("report", "title=Q3");
  ASSERT_EQ(report.status, 200) << report.body;
  nlohmann::json members = nlohmann::json::parse(report.body, nullptr, false);
  EXPECT_EQ(members.value("stdout", ""), "Q3\n");
  EXPECT_EQ(members.value("stderr", ""), "wrote 3 lines\n");
  // exit_code is compared as text, not as a number.
  EXPECT_EQ(members.value("exit_code", ""), "0");
  EXPECT_EQ(members.value("title", ""), "Q3\n");
  EXPECT_THAT(members.value("out", ""), Not(IsEmpty()));

  // Braces made by printf around a json_escape'd value.
  HttpResult json = form("to_json", "name=Ann%20%22A%22%20%5C%20B");
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.body, "{\"name\": \"Ann \\\"A\\\" \\\\ B\"}");
  EXPECT_EQ(nlohmann::json::parse(json.body, nullptr, false).value("name", ""),
            "Ann \"A\" \\ B");

  // Only root can make the account; useradd runs only when the account is missing, so later runs
  // reuse it.
  if (geteuid() == 0) {
    // The account the example has the operator make.
    if (::getpwnam("korvane-whoami") == nullptr) {
      Process add({"/usr/sbin/useradd", "--system", "--no-create-home",
                   "--shell", "/usr/sbin/nologin", "korvane-whoami"});
      ASSERT_EQ(add.wait(), 0) << add.err();
    }
    EXPECT_EQ(form("whoami", "").body, "korvane-whoami\n");
  }
  std::shared_ptr<docker::Client> client;
  // The container example runs only when the test engine reports no problem, i.e. an empty string.
  if (docker::testing::engine_problem(&client).empty()) {
    HttpResult shout = form("shout", "text=hello");
    EXPECT_EQ(shout.status, 200) << shout.body;
    EXPECT_EQ(shout.body, "HELLO");
  }
}

TEST(ReadmeSettingsTest, SettingsFileExampleLoads) {
  TempDir dir;
  const std::string block =
      indented_block(readme(), "# /etc/korvane/korvane.conf");
  ASSERT_THAT(block, HasSubstr("ListenPort"));
  Config config;
  // A ConfigError is reported as a failure, and the checks below still run against whatever
  // loaded.
  try {
    config.load(dir.write("korvane.conf", block));
  } catch (const ConfigError& e) {
    ADD_FAILURE() << e.what();
  }
  // AppLog keeps its whole text, level and format included.
  EXPECT_EQ(config.get("AppLog").as_text(),
            "/srv/korvane/logs/app.log info json");
  EXPECT_EQ(config.get("AuditLog").as_text(), "/srv/korvane/logs/audit.log");
}

// The rotation recipe the README shows is the one `make install` ships.
TEST(ReadmeSettingsTest, LogRotationRecipeIsTheShippedOne) {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  const std::string shipped =
      testutil::read_file(std::string(dir != nullptr ? dir : ".") +
                          "/packaging/korvane.logrotate")
          .value_or("");
  const std::string first =
      "/var/log/korvane/app.log /var/log/korvane/audit.log {";
  ASSERT_NE(shipped.find(first), std::string::npos);
  const std::string shown = indented_block(readme(), first);
  EXPECT_THAT(shown, Not(IsEmpty()));
  // Everything in the shipped file from the first path line onward must equal the README block;
  // anything before that line is ignored.
  EXPECT_EQ(shown, shipped.substr(shipped.find(first)));
}

// The recipe rotates exactly the two logs the shipped settings write, not
// a pattern that also takes the preserved streams (<id>_<name>.log) kept
// in LogDir.
TEST(ReadmeSettingsTest, LogRotationNamesTheShippedLogsOnly) {
  const char* dir = std::getenv("KORVANE_SOURCE_DIR");
  const std::string source = dir != nullptr ? dir : ".";
  const std::string recipe =
      testutil::read_file(source + "/packaging/korvane.logrotate").value_or("");
  const std::string conf =
      testutil::read_file(source + "/packaging/korvane.conf").value_or("");
  const IniResult settings = parse_ini_text("korvane.conf", conf);
  ASSERT_THAT(settings.errors, IsEmpty());
  std::map<std::string, std::string> values;
  for (const auto& [key, value] : settings.values) {
    values[key] = value.is_text() ? value.as_text() : "";
  }
  std::vector<std::string> logs;
  for (const char* key : {"AppLog", "AuditLog"}) {
    // "<path> [level] [format]"; a relative path is under LogDir.
    std::string path = values[key].substr(0, values[key].find(' '));
    ASSERT_FALSE(path.empty()) << key;
    if (path.front() != '/') path = values["LogDir"] + "/" + path;
    logs.push_back(path);
  }
  std::vector<std::string> rotated;
  for (const std::string& line : lines_of(recipe)) {
    // Only lines starting with '/' name files; the words before "{" are taken in order, so the
    // order in the recipe must match AppLog then AuditLog.
    if (line.empty() || line.front() != '/') continue;
    std::istringstream words(line);
    for (std::string word; words >> word && word != "{";) {
      rotated.push_back(word);
    }
  }
  EXPECT_EQ(rotated, logs);
  EXPECT_THAT(logs, ElementsAreArray({"/var/log/korvane/app.log",
                                      "/var/log/korvane/audit.log"}));
}

// The text a default shows as in the table: backticked value, "empty", or
// words for none.
std::string default_cell(const ParamDef& def) {
  // No default gives "", which the caller takes as "said in words"; an empty default shows as
  // "empty"; anything else is backticked.
  Value v = def.default_as_value();
  if (v.is_none()) return "";
  std::string text = text_form(v);
  return text.empty() ? "empty" : "`" + text + "`";
}

TEST(ReadmeSettingsTest, TableMatchesTheProgram) {
  Finished help = run_to_end(
      std::make_unique<Process>(std::vector<std::string>{binary(), "--help"}));
  ASSERT_EQ(help.status, 0);
  // Groups: key, default cell, flag, environment variable; the last cell may hold anything without
  // a pipe. Header and separator rows do not match and are skipped.
  static const std::regex row(
      R"(^\| `(\w+)` \| ([^|]+) \| `(--[a-z-]+)` \| `(\w+)` \| [^|]+ \|$)");
  std::vector<std::string> keys;
  std::smatch m;
  for (const std::string& line : lines_of(readme())) {
    if (!std::regex_match(line, m, row)) continue;
    SCOPED_TRACE(line);
    keys.push_back(m[1]);
    const ParamDef* def = find_param(m[1].str());
    ASSERT_NE(def, nullptr);
    const std::string shown = default_cell(*def);
    if (shown.empty()) {
      // [^|]+ needs at least one character, so front() has a character to read.
      EXPECT_NE(m[2].str().front(), '`');  // none: said in words
    } else {
      EXPECT_EQ(m[2].str(), shown);
    }
    // The two leading spaces and the trailing space keep a flag from matching inside a longer one.
    EXPECT_THAT(help.out, HasSubstr("  " + m[3].str() + " "));
    EXPECT_EQ(m[4].str(), key_to_env(def->key));
  }
  std::vector<std::string> expected;
  for (const ParamDef& def : PARAM_DEFS) expected.emplace_back(def.key);
  // The table must list every key exactly once, in PARAM_DEFS order, with none extra.
  EXPECT_THAT(keys, ElementsAreArray(expected));
}

}  // namespace
}  // namespace korvane::e2e
