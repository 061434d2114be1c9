/*
 * Tests how Config reloads its aliases. A reload either installs a whole new alias table or, on
 * any error, keeps the old table and returns the error texts. The errors tested are invalid YAML,
 * a failed blocking image prefetch and an AliasDir that is not a directory. The fixture points
 * AliasDir at a temporary directory, and start() makes the first load. Tests then rewrite the
 * files and call reload_aliases(). Shared pointers that readers got from the old table stay valid
 * after a swap. Two tests run reader threads or a second reloader against a stream of reloads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "config/config_testutil.h"
#include "logger/logger.h"

namespace korvane {
namespace {

using testing::EnvGuard;
using testing::TempDir;
using Errors = std::vector<std::string>;

// YAML text for one inline process alias that runs `command`. Concatenating several results gives
// one file with several aliases.
std::string process_alias(const std::string& name, const std::string& command) {
  return name + ":\n  type: process\n  mode: inline\n  command: " + command +
         "\n  output:\n    single_value:\n      source: \"%stdOut\"\n"
         "      content-type: text/plain\n";
}

// A container alias whose image is pulled on every change of it.
std::string prefetched_alias(const std::string& name,
                             const std::string& image) {
  return name + ":\n  type: container\n  mode: inline\n  image: " + image +
         "\n  prefetchImage: on-config-change\n"
         "  output:\n    single_value:\n      source: \"%stdOut\"\n"
         "      content-type: text/plain\n";
}

// An image that no registry serves: its pull fails, with or without an
// Engine to ask.
const char kUnpullable[] = "127.0.0.1:1/korvane-test/missing:latest";

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The settings file does not exist, so every setting keeps its default except AliasDir, which
    // is overridden to the temporary alias directory. start() relies on this having run first.
    config_.load(settings_dir_.file("absent.conf"),
                 {{"AliasDir", aliases_.path()}});
  }
  // Loads at start-up as the entry program does.
  void start() {
    // An ASSERT here ends only this helper; the calling test continues after a fatal failure in
    // it.
    AliasLoad load = config_.load_aliases();
    ASSERT_EQ(load.errors, Errors{});
    config_.apply_aliases(load.table);
  }
  std::string command_of(const std::string& name) {
    AliasPtr alias = config_.get_alias(name);
    return alias ? alias->config.get("command").as_text() : "<none>";
  }

  EnvGuard env_;
  TempDir settings_dir_;
  TempDir aliases_;
  Config config_;
};

TEST_F(ReloadTest, InvalidYamlKeepsTheOldTableAndPullsNothing) {
  aliases_.write("a.yaml", process_alias("echo", "echo 1"));
  start();
  aliases_.write("a.yaml", process_alias("echo", "echo 2") +
                               prefetched_alias("box", kUnpullable));
  // a.yaml alone is valid and would add `box`, but the broken second file rejects the whole load.
  // So neither the new command nor the new alias appears.
  aliases_.write("b.yaml", "broken: [\n");
  // The sink is created before the reload, so anything logged during the reload is captured.
  logger::CaptureSink log;
  Errors errors = config_.reload_aliases();
  ASSERT_EQ(errors.size(), 1u);
  // rfind(prefix, 0) == 0 is a prefix test; the YAML parser's own detail follows the prefix.
  EXPECT_EQ(errors[0].rfind("b.yaml: invalid YAML: ", 0), 0u) << errors[0];
  EXPECT_EQ(command_of("echo"), "echo 1");
  EXPECT_EQ(config_.get_alias("box"), nullptr);
  EXPECT_TRUE(log.lines().empty());  // no pull was tried
}

TEST_F(ReloadTest, BlockingPullFailureKeepsTheOldTable) {
  aliases_.write("a.yaml", process_alias("echo", "echo 1"));
  start();
  aliases_.write("a.yaml", process_alias("echo", "echo 2") +
                               prefetched_alias("box", kUnpullable));
  Errors errors = config_.reload_aliases();
  ASSERT_EQ(errors.size(), 1u);
  const std::string pull_failed = std::string("Failed to prefetch image '") +
                                  kUnpullable + "' for alias(es) box: ";
  const std::string no_engine =
      "Cannot reach Docker to prefetch changed alias images: ";
  // Either prefix is accepted: which one appears depends on whether a container engine is
  // reachable where the test runs. Both are blocking failures that keep the old table.
  EXPECT_TRUE(errors[0].rfind(pull_failed, 0) == 0 ||
              errors[0].rfind(no_engine, 0) == 0)
      << errors[0];
  EXPECT_EQ(command_of("echo"), "echo 1");
  EXPECT_EQ(config_.get_alias("box"), nullptr);
}

TEST_F(ReloadTest, CleanReloadsInstallWholeNewTables) {
  aliases_.write("a.yaml", process_alias("echo", "echo 1") +
                               process_alias("gone", "echo bye"));
  start();
  AliasPtr held = config_.get_alias("gone");
  std::shared_ptr<const AliasTable> before = config_.aliases();

  // Even with nothing changed, the reload installs a fresh table object, as the next check shows.
  // Its entries still compare equal to the old ones.
  EXPECT_EQ(config_.reload_aliases(), Errors{});  // unchanged directory
  EXPECT_NE(config_.aliases(), before);
  EXPECT_EQ(*config_.get_alias("echo"), *before->find("echo"));

  aliases_.write("a.yaml", process_alias("echo", "echo 2"));
  EXPECT_EQ(config_.reload_aliases(), Errors{});
  EXPECT_EQ(command_of("echo"), "echo 2");
  EXPECT_EQ(config_.get_alias("gone"), nullptr);
  // `held` shares ownership of the alias, so it outlives the table that dropped it.
  ASSERT_NE(held, nullptr);  // what a reader took stays whole
  EXPECT_EQ(held->name(), "gone");
  EXPECT_EQ(held->config.get("command"), Value("echo bye"));

  // With the only file gone the directory is empty, and reloading it cleanly gives an empty table
  // rather than an error.
  ASSERT_EQ(std::remove(aliases_.file("a.yaml").c_str()), 0);
  EXPECT_EQ(config_.reload_aliases(), Errors{});
  EXPECT_TRUE(config_.get_all_aliases().empty());
}

TEST_F(ReloadTest, UnreadableAliasDirectoryIsAnErrorNotAnException) {
  aliases_.write("a.yaml", process_alias("echo", "echo 1"));
  start();
  // Reloading the settings changes AliasDir but not the installed alias table. Only
  // reload_aliases() reads the new path.
  config_.load(settings_dir_.file("absent.conf"),
               {{"AliasDir", aliases_.file("a.yaml")}});
  EXPECT_EQ(config_.reload_aliases(),
            Errors{"AliasDir does not exist: " + aliases_.file("a.yaml")});
  EXPECT_EQ(command_of("echo"), "echo 1");
}

TEST_F(ReloadTest, ReadersRunCleanWhileReloadsSwapTheTable) {
  aliases_.write("a.yaml", process_alias("echo", "echo 0"));
  start();
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};
  std::atomic<int64_t> bad{0};
  std::vector<std::thread> readers;
  // Eight readers each check every alias they get and keep up to 64 of them. Those kept aliases
  // are checked again after all reloads, when the tables they came from have been replaced.
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      std::vector<AliasPtr> kept;
      while (!stop.load()) {
        AliasPtr alias = config_.get_alias("echo");
        if (!alias || alias->name() != "echo" ||
            alias->config.get("command").as_text().rfind("echo ", 0) != 0) {
          ++bad;
        }
        for (const AliasPtr& a : config_.get_all_aliases()) {
          if (a->type() != "process") ++bad;
        }
        if (kept.size() < 64) kept.push_back(alias);
        ++lookups;
      }
      for (const AliasPtr& a : kept) {
        if (a->name() != "echo") ++bad;
      }
    });
  }
  // Forty reloads. At i = 7, 14, 21, 28 and 35 a broken b.yaml is added, so exactly those five
  // fail and keep the previous table. The last one, at i = 40, succeeds.
  for (int i = 1; i <= 40; ++i) {
    aliases_.write("a.yaml",
                   process_alias("echo", "echo " + std::to_string(i)) +
                       process_alias("x" + std::to_string(i), "echo x"));
    if (i % 7 == 0) aliases_.write("b.yaml", "broken: [\n");
    Errors errors = config_.reload_aliases();
    EXPECT_EQ(errors.empty(), i % 7 != 0);
    // b.yaml is removed after every reload so that a failure affects only its own round. When the
    // file is absent, the remove fails and its result is ignored.
    std::remove(aliases_.file("b.yaml").c_str());
  }
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(command_of("echo"), "echo 40");
}

TEST_F(ReloadTest, ConcurrentReloadsInstallTheNewestLoad) {
  std::atomic<bool> stop{false};
  aliases_.write("a.yaml", process_alias("echo", "echo 0"));
  start();
  // A second thread reloads continuously. A reload that read an older directory state must not
  // replace a table from a newer one.
  std::thread second([&] {
    while (!stop.load()) config_.reload_aliases();
  });
  for (int i = 1; i <= 20; ++i) {
    aliases_.write("a.yaml",
                   process_alias("echo", "echo " + std::to_string(i)));
    // The main thread's reloads must report no errors even while the other thread's reloads
    // overlap them.
    EXPECT_EQ(config_.reload_aliases(), Errors{});
  }
  stop = true;
  second.join();
  EXPECT_EQ(command_of("echo"), "echo 20");
}

}  // namespace
}  // namespace korvane
