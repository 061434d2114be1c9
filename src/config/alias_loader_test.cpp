/*
 * Drives Config::load_aliases against a temporary alias folder, writing YAML files and links into
 * it and checking the returned table, the error list and, where they matter, the captured
 * warnings. Each test points AliasDir at the folder through overrides; files may be written before
 * or after settings(), as the folder is listed when load_aliases runs. Some tests also apply a
 * load and reload it, expecting the same errors and warnings.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/config_testutil.h"
#include "logger/logger.h"

namespace korvane {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using Errors = std::vector<std::string>;

// A valid process alias body, indented for a top-level entry.
std::string process_alias(const std::string& name,
                          const std::string& command = "echo hi",
                          const std::string& extra = "") {
  // The extra text is appended after output, so it must be further keys at two-space indent, as
  // the callers pass it.
  return name + ":\n  type: process\n  mode: inline\n  command: " + command +
         "\n  output:\n    single_value:\n      source: \"%stdOut\"\n"
         "      content-type: text/plain\n" +
         extra;
}

std::string container_alias(const std::string& name,
                            const std::string& source) {
  // The volume source matters to the ExternalDir check: relative sources are reported by it and
  // absolute ones are not, as ExternalDirRuleInContainerMode shows.
  return name +
         ":\n  type: container\n  mode: inline\n  image: alpine:3\n"
         "  volumes:\n    - source: " +
         source +
         "\n      location: /in.txt\n"
         "  output:\n    single_value:\n      source: \"%stdOut\"\n"
         "      content-type: text/plain\n";
}

class AliasLoaderTest : public ::testing::Test {
 protected:
  // Loads the settings with AliasDir pointing at the test folder.
  void settings(CliOverrides extra = {}) {
    // AliasDir goes first; a test's own overrides follow it.
    extra.insert(extra.begin(), {"AliasDir", aliases_.path()});
    // absent.conf is never written, so only the overrides and the defaults apply.
    config_.load(settings_dir_.file("absent.conf"), extra);
  }
  // Alias names in the table's order, which the tests expect to be the order of acceptance.
  std::vector<std::string> names(const AliasLoad& load) {
    std::vector<std::string> out;
    for (const auto& [key, alias] : load.table->entries()) {
      out.push_back(plain_text_form(key));
    }
    return out;
  }

  EnvGuard env_;
  TempDir settings_dir_;
  TempDir aliases_;
  Config config_;
};

// A missing path and a path to a regular file both fail the directory test and give the same
// single error with an empty table.
TEST_F(AliasLoaderTest, MissingOrNonDirectoryAliasDir) {
  std::string missing = aliases_.file("nowhere");
  config_.load(settings_dir_.file("absent.conf"), {{"AliasDir", missing}});
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors, Errors{"AliasDir does not exist: " + missing});
  EXPECT_TRUE(got.table->empty());
  std::string file = aliases_.write("plain.yaml", process_alias("echo"));
  config_.load(settings_dir_.file("absent.conf"), {{"AliasDir", file}});
  EXPECT_EQ(config_.load_aliases().errors,
            Errors{"AliasDir does not exist: " + file});
}

// First an empty folder, then only files that the suffix test turns away: a.YAML, since the match
// is case-sensitive, a.yaml.bak and notes.txt.
TEST_F(AliasLoaderTest, OnlyYamlFilesInNameOrder) {
  settings();
  EXPECT_EQ(config_.load_aliases().errors, Errors{});
  aliases_.write("notes.txt", "not: [yaml");
  aliases_.write("a.YAML", process_alias("upper"));
  aliases_.write("a.yaml.bak", process_alias("backup"));
  AliasLoad empty = config_.load_aliases();
  EXPECT_EQ(empty.errors, Errors{});
  EXPECT_TRUE(empty.table->empty());

  // Names sort by bytes: '.' (0x2E) comes before '1' and '1' before '2', so .team.yml, 10-b.yaml,
  // 2-a.yaml is the load order, and the aliases of one file keep their order within it.
  aliases_.write("2-a.yaml", process_alias("a"));
  aliases_.write("10-b.yaml", process_alias("b") + process_alias("b2"));
  aliases_.write(".team.yml", process_alias("team"));
  // The folder sub does not end in .yaml and the listing does not descend into folders, so deep is
  // never loaded.
  ASSERT_EQ(mkdir(aliases_.file("sub").c_str(), 0700), 0);
  aliases_.write("sub/deep.yaml", process_alias("deep"));
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors, Errors{});
  EXPECT_EQ(names(got), (std::vector<std::string>{"team", "b", "b2", "a"}));
}

// Editors on some systems start a file with a byte order mark.
TEST_F(AliasLoaderTest, ByteOrderMarkInFrontLoadsAsWithout) {
  // Both files load, in name order, the marked one first.
  settings();
  aliases_.write("a.yaml", "\xEF\xBB\xBF" + process_alias("marked"));
  aliases_.write("b.yaml", process_alias("plain"));
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors, Errors{});
  EXPECT_EQ(names(got), (std::vector<std::string>{"marked", "plain"}));
}

// Each bad file adds its own errors and is otherwise skipped; the errors follow the sorted file
// order a to g, and the good aliases of c.yaml and g.yaml still load.
TEST_F(AliasLoaderTest, BadFilesCostOnlyThemselves) {
  settings();
  // An empty file is not a mapping at the top level.
  aliases_.write("a.yaml", "");
  aliases_.write("b.yaml", "- one\n- two\n");
  // Entries x and y are refused one by one while ok1 in the same file is accepted.
  aliases_.write("c.yaml", "x: [1, 2]\ny: 5\n" + process_alias("ok1"));
  aliases_.write("d.yaml", "key: [unclosed\n");
  // Byte 0xE9 alone is not valid UTF-8, so the reading step refuses the whole file.
  aliases_.write("e.yaml", process_alias("latin") + "  note: caf\xe9\n");
  // A folder with an alias suffix is listed, then fails at reading with the system's text for it.
  ASSERT_EQ(mkdir(aliases_.file("f.yaml").c_str(), 0700), 0);
  aliases_.write("g.yaml", "# only a comment\n" + process_alias("ok2"));
  AliasLoad got = config_.load_aliases();
  ASSERT_EQ(got.errors.size(), 7u);
  EXPECT_EQ(got.errors[0], "a.yaml: top-level value must be a YAML mapping");
  EXPECT_EQ(got.errors[1], "b.yaml: top-level value must be a YAML mapping");
  EXPECT_EQ(got.errors[2], "c.yaml: alias 'x' must be a mapping");
  EXPECT_EQ(got.errors[3], "c.yaml: alias 'y' must be a mapping");
  EXPECT_EQ(got.errors[4].rfind("d.yaml: invalid YAML: ", 0), 0u)
      << got.errors[4];
  EXPECT_EQ(got.errors[5], "e.yaml: cannot read: not valid UTF-8 text");
  EXPECT_EQ(got.errors[6], "f.yaml: cannot read: Is a directory");
  EXPECT_EQ(names(got), (std::vector<std::string>{"ok1", "ok2"}));
}

// Volumes of the wrong shape are the validation's messages, with file,
// alias and index, each listed beside the other errors of the load; the
// load (and a reload) never stops at the first.
TEST_F(AliasLoaderTest, VolumeShapeErrorsAreListedWithFileAliasAndIndex) {
  settings();
  const std::string output =
      "  output: {single_value: {source: '%stdout', "
      "content-type: text/plain}}\n";
  // Volume 1 is a mapping, so only indexes 0, 2 and 3 are reported; ok loads beside the broken
  // alias.
  aliases_.write("a.yaml",
                 "v1:\n  type: container\n  mode: inline\n"
                 "  image: alpine:3\n"
                 "  volumes: [5, {location: /in}, [x], text]\n" +
                     output + process_alias("ok"));
  aliases_.write("b.yaml",
                 "v2:\n  type: container\n  mode: inline\n"
                 "  image: alpine:3\n  volumes: 7\n" +
                     output + "v3: 4\n");
  const Errors expected = {"a.yaml: alias 'v1': volumes[0] must be a mapping",
                           "a.yaml: alias 'v1': volumes[2] must be a mapping",
                           "a.yaml: alias 'v1': volumes[3] must be a mapping",
                           "b.yaml: alias 'v2': volumes must be a list",
                           "b.yaml: alias 'v3' must be a mapping"};
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors, expected);
  EXPECT_EQ(names(got), (std::vector<std::string>{"ok"}));
  // Applying the load and then reloading gives the same errors, and ok stays available.
  config_.apply_aliases(got.table);
  EXPECT_EQ(config_.reload_aliases(), expected);
  EXPECT_NE(config_.get_alias("ok"), nullptr);
}

// An entry is read when it leads to a regular file; a link to a device
// or a FIFO is refused without being read (/dev/zero would never end).
TEST_F(AliasLoaderTest, OnlyRegularFilesAreRead) {
  settings();
  TempDir elsewhere;
  std::string outside = elsewhere.write("kept.yaml", process_alias("linked"));
  // A link leading out of the folder to a regular file is followed and loaded.
  ASSERT_EQ(symlink(outside.c_str(), aliases_.file("a.yaml").c_str()), 0);
  // Devices and a FIFO reached through links are refused as not regular files; /dev/null is
  // refused too, though it is empty.
  ASSERT_EQ(symlink("/dev/zero", aliases_.file("b.yaml").c_str()), 0);
  ASSERT_EQ(mkfifo(elsewhere.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(
      symlink(elsewhere.file("fifo").c_str(), aliases_.file("c.yaml").c_str()),
      0);
  ASSERT_EQ(symlink("/dev/null", aliases_.file("d.yml").c_str()), 0);
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors, (Errors{"b.yaml: cannot read: not a regular file",
                                "c.yaml: cannot read: not a regular file",
                                "d.yml: cannot read: not a regular file"}));
  EXPECT_EQ(names(got), std::vector<std::string>{"linked"});
}

TEST_F(AliasLoaderTest, NameComesFromTheKey) {
  settings();
  // The body sets name: other, but the loader overwrites name with the mapping key before
  // validation.
  aliases_.write("a.yaml", process_alias("echo", "echo hi", "  name: other\n"));
  AliasLoad got = config_.load_aliases();
  ASSERT_EQ(got.errors, Errors{});
  AliasPtr echo = got.table->find("echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->name(), "echo");
  EXPECT_EQ(echo->config.get("name"), Value("echo"));
  // _exit_code_map is not in the YAML, so the stored config is the validated form, not the raw
  // mapping.
  EXPECT_NE(echo->config.find("_exit_code_map"), nullptr);
}

// Unknown keys are still ignored, but each one is named once, with its
// file and alias, also in an alias that fails validation.
TEST_F(AliasLoaderTest, EachUnknownKeyIsWarnedAbout) {
  aliases_.write("a.yaml",
                 process_alias("fetch", "echo {file}",
                               "  descripton: x\n"
                               "  parameters:\n"
                               "    file: {validater: '[a-z]{1,8}'}\n") +
                     process_alias("plain"));
  // broken fails validation, yet its unknown key is warned about, since the warnings are given
  // before validation.
  aliases_.write("b.yaml", "broken:\n  type: process\n  comand: echo\n");
  settings();
  logger::CaptureSink log;
  AliasLoad load = config_.load_aliases();
  EXPECT_EQ(names(load), (std::vector<std::string>{"fetch", "plain"}));
  // An unknown key is ignored but still kept in the stored config.
  EXPECT_NE(load.table->find("fetch")->config.find("descripton"), nullptr);
  std::vector<std::string> warnings;
  for (const logger::CaptureSink::Line& line : log.lines()) {
    if (line.level == logger::Level::kWarning) warnings.push_back(line.text);
  }
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                "a.yaml: alias 'fetch': unknown key 'descripton' is ignored",
                "a.yaml: alias 'fetch': unknown key "
                "'parameters.file.validater' is ignored",
                "b.yaml: alias 'broken': unknown key 'comand' is ignored"}));
}

// A container alias keeps `user` and `files` without acting on them; the
// load says so, naming file, alias and key, at start-up and reload alike.
TEST_F(AliasLoaderTest, IgnoredContainerKeysAreWarnedAbout) {
  aliases_.write("c.yaml",
                 "box:\n  type: container\n  mode: inline\n  image: busybox\n"
                 "  command: id\n  user: nobody\n"
                 "  files: [{location: a, content: x}]\n"
                 "  output: {single_value: {source: '%stdout', "
                 "content-type: text/plain}}\n");
  aliases_.write("p.yaml", process_alias("plain"));
  settings();
  // Pass 0 loads and applies the table; pass 1 reloads it. Each pass has its own sink, so the same
  // two warnings are expected at load and at reload.
  for (int pass = 0; pass < 2; ++pass) {
    logger::CaptureSink log;
    std::vector<std::string> errors;
    if (pass == 0) {
      AliasLoad load = config_.load_aliases();
      errors = load.errors;
      if (load.table) config_.apply_aliases(load.table);
    } else {
      errors = config_.reload_aliases();
    }
    EXPECT_EQ(errors, Errors{});
    std::vector<std::string> warnings;
    for (const logger::CaptureSink::Line& line : log.lines()) {
      if (line.level == logger::Level::kWarning) warnings.push_back(line.text);
    }
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "c.yaml: alias 'box': key 'user' is ignored on a container "
                  "alias: the container runs as its image's user",
                  "c.yaml: alias 'box': key 'files' is ignored on a container "
                  "alias: no input file is written for it; use a volume with "
                  "'content'"}));
  }
  EXPECT_NE(config_.get_alias("box"), nullptr);
}

TEST_F(AliasLoaderTest, FirstAcceptedDefinitionOwnsTheName) {
  settings();
  aliases_.write("a.yaml", process_alias("echo", "echo a"));
  aliases_.write("b.yml", process_alias("echo", "echo b"));
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors,
            Errors{"b.yml: duplicate alias name 'echo' (first defined in "
                   "a.yaml)"});
  // a.yaml sorts before b.yml, so its definition owns the name and b.yml's is refused with the
  // name of a.yaml.
  EXPECT_EQ(got.table->find("echo")->config.get("command"), Value("echo a"));
}

TEST_F(AliasLoaderTest, InvalidDefinitionDoesNotClaimItsName) {
  settings();
  // This echo lacks type and output, fails validation, and is never recorded as a source, so
  // b.yml's echo is accepted without a duplicate error.
  aliases_.write("a.yaml", "echo:\n  mode: inline\n");
  aliases_.write("b.yml", process_alias("echo", "echo b"));
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors,
            (Errors{"a.yaml: alias 'echo': missing mandatory field 'type'",
                    "a.yaml: alias 'echo': missing mandatory field 'output'"}));
  EXPECT_EQ(got.table->find("echo")->config.get("command"), Value("echo b"));
}

TEST_F(AliasLoaderTest, NamesCompareByValueAcrossFiles) {
  settings();
  aliases_.write("a.yaml", process_alias("1"));
  // Keys compare by value: true counts as the integer 1 of a.yaml and is refused, shown as True,
  // while the quoted '1' is text and a distinct name.
  aliases_.write("b.yaml", process_alias("true") + process_alias("'1'"));
  AliasLoad got = config_.load_aliases();
  EXPECT_EQ(got.errors,
            Errors{"b.yaml: duplicate alias name 'True' (first defined in "
                   "a.yaml)"});
  // Both the integer key and the text key print as 1.
  EXPECT_EQ(names(got), (std::vector<std::string>{"1", "1"}));
  // Looking up by text finds the text key's alias.
  EXPECT_EQ(got.table->find("1")->config.get("name"), Value("1"));
}

// The default MaxTimeout admits a timeout of 30; an override of 10 makes validation refuse it.
TEST_F(AliasLoaderTest, MaxTimeoutReachesValidation) {
  aliases_.write("a.yaml", process_alias("slow", "sleep 1", "  timeout: 30\n"));
  settings();
  EXPECT_EQ(config_.load_aliases().errors, Errors{});
  settings({{"MaxTimeout", "10"}});
  EXPECT_EQ(config_.load_aliases().errors,
            Errors{"a.yaml: alias 'slow': timeout 30 exceeds MaxTimeout 10"});
}

TEST_F(AliasLoaderTest, ExternalDirRuleInContainerMode) {
  aliases_.write("a.yaml", container_alias("one", "data/in.txt") +
                               container_alias("two", "in.txt") +
                               container_alias("host", "/srv/in.txt"));
  const std::string message =
      "ExternalDir is required: Korvane is running in a container and at "
      "least one alias mounts a SharedDir-relative volume, but ExternalDir "
      "is not set (aliases 'one', 'two'). Set ExternalDir to the folder that "
      "the Docker Engine's host sees at SharedDir; or, when Korvane is not "
      "in a container (the detection can be wrong, as on a host with "
      "/.dockerenv), set Container false";
  struct Row {
    CliOverrides overrides;
    Errors expected;
  };
  // Only in container mode without ExternalDir is the error given; it lists one and two, whose
  // sources are relative, but not host, whose source is absolute.
  const Row rows[] = {
      {{{"Container", "1"}}, {message}},
      {{{"Container", "1"}, {"ExternalDir", "/host/shared"}}, {}},
      {{{"Container", "0"}}, {}},
  };
  for (const Row& row : rows) {
    settings(row.overrides);
    AliasLoad got = config_.load_aliases();
    EXPECT_EQ(got.errors, row.expected);
    // The error removes no alias: all three are in the table in every row.
    EXPECT_EQ(got.table->size(), 3u);
  }
  // With only the absolute volume left, container mode needs no ExternalDir.
  aliases_.write("a.yaml", container_alias("host", "/srv/in.txt"));
  settings({{"Container", "1"}});
  EXPECT_EQ(config_.load_aliases().errors, Errors{});
}

}  // namespace
}  // namespace korvane
