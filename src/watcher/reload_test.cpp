/*
 * Tests do_reload on real directories: SetUp writes one account (ann, allowed the alias echo) and
 * one alias (echo → "echo one") and runs the start-up loads, then each test edits files, calls
 * do_reload and checks the exact captured log lines, the alias table and the health record. Since
 * each test sees only the lines the reload wrote, the order of lines checks the order in which
 * do_reload works.
 */
#include "watcher/reload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "logger/logger.h"
#include "watcher/watcher_testutil.h"

namespace korvane {
namespace {

using ::testing::ElementsAre;
using watcher_test::echo_alias;
using watcher_test::Fixture;
using watcher_test::user;

// Copies just the text of each captured line, in order, so a test can compare the whole log with
// ElementsAre.
std::vector<std::string> lines(const logger::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) out.push_back(line.text);
  return out;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
    f_.write_alias_file("a.yaml", echo_alias("echo", "one"));
    f_.start();
  }
  Fixture f_;
  logger::CaptureSink sink_;
};

// With nothing broken, the auth line comes before the alias line, and the new b.yaml is in force.
TEST_F(ReloadTest, CleanReloadLogsBothAndIsCurrent) {
  f_.write_alias_file("b.yaml", echo_alias("greet", "hi"));
  do_reload(f_.config, f_.auth);
  EXPECT_THAT(lines(sink_),
              ElementsAre("Auth configuration reloaded successfully",
                          "Alias configuration reloaded successfully"));
  EXPECT_EQ(f_.command_of("greet"), "echo hi");
  EXPECT_TRUE(f_.config.get_health_status().is_current);
}

// Two broken auth files give one error line each, and the alias reload still runs after the failed
// auth reload.
TEST_F(ReloadTest, BrokenAuthStillReloadsAliases) {
  f_.write_auth_file("x.yaml", "{not a list: 1}\n");
  f_.write_auth_file("y.yaml", "- {}\n");
  f_.write_alias_file("a.yaml", echo_alias("echo", "two"));
  do_reload(f_.config, f_.auth);
  std::vector<std::string> got = lines(sink_);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "Auth reload: x.yaml: expected a YAML list at top level");
  EXPECT_THAT(got[1], ::testing::StartsWith("Auth reload: y.yaml: "));
  EXPECT_EQ(got[2], "Alias configuration reloaded successfully");
  EXPECT_EQ(f_.command_of("echo"), "echo two");
  // The failed auth reload keeps the users loaded at start-up: ann only.
  EXPECT_EQ(f_.auth.users().size(), 1u);  // the old users stay
  EXPECT_FALSE(f_.config.get_health_status().is_current);
}

// more.yaml and nokeys.yaml become readable by every account, but only more.yaml holds keys;
// private.yaml keeps the 0640 that write_auth_file gives it.
TEST_F(ReloadTest, AuthFilesWithKeysReadableByAllAreNamed) {
  f_.write_auth_file("more.yaml", user("bob", "echo", "key-2"));
  f_.write_auth_file("nokeys.yaml", "[]\n");
  f_.write_auth_file("private.yaml", user("cy", "echo", "key-3"));
  for (const char* name : {"more.yaml", "nokeys.yaml"}) {
    ASSERT_EQ(::chmod((f_.auth_dir + "/" + name).c_str(), 0644), 0);
  }
  do_reload(f_.config, f_.auth);
  const std::string path = f_.auth_dir + "/more.yaml";
  EXPECT_THAT(lines(sink_),
              ElementsAre("Auth configuration reloaded successfully",
                          "'" + path +
                              "' holds API keys and is readable by every "
                              "account; make it private: chmod 0640 '" +
                              path + "'",
                          "Alias configuration reloaded successfully"));
  EXPECT_TRUE(f_.config.get_health_status().is_current);
  EXPECT_EQ(readable_key_file_warnings(f_.auth).size(), 1u);
  // The warnings reflect the file modes as they are now: a chmod alone clears them, without
  // another reload.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  EXPECT_THAT(readable_key_file_warnings(f_.auth), ::testing::IsEmpty());
}

TEST_F(ReloadTest, BrokenAliasesKeepTheTable) {
  f_.write_alias_file("a.yaml", "echo: [broken\n");
  do_reload(f_.config, f_.auth);
  std::vector<std::string> got = lines(sink_);
  // At least two lines, since the parser may report the broken alias file on more than one line.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "Auth configuration reloaded successfully");
  EXPECT_THAT(got[1], ::testing::StartsWith("Alias reload: "));
  EXPECT_EQ(f_.command_of("echo"), "echo one");
  EXPECT_FALSE(f_.config.get_health_status().is_current);
}

// ReloadScope{false, true} leaves out the auth reload, so only the alias line is written.
TEST_F(ReloadTest, ScopeLimitsTheReload) {
  do_reload(f_.config, f_.auth, ReloadScope{false, true});
  EXPECT_THAT(lines(sink_),
              ElementsAre("Alias configuration reloaded successfully"));
}

}  // namespace
}  // namespace korvane
