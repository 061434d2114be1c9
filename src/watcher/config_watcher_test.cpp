#include "watcher/config_watcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <iterator>
#include <thread>

#include "logger/logger.h"
#include "testing/eventually.h"
#include "testing/patience.h"
#include "watcher/reload.h"
#include "watcher/watcher_testutil.h"

namespace korvane {
namespace {

using watcher_test::echo_alias;
using watcher_test::Fixture;
using watcher_test::user;

// How many captured lines read exactly `text`.
int lines_reading(const logger::CaptureSink& sink, std::string_view text) {
  int n = 0;
  for (const auto& line : sink.lines()) n += line.text == text;
  return n;
}

using ::korvane::testing::eventually;

TEST(DirectoryStateTest, SeesNamesAndBytes) {
  Fixture f;
  DirectoryState empty = directory_state(f.alias_dir);
  EXPECT_TRUE(empty.exists);
  EXPECT_TRUE(empty.entries.empty());
  f.write_alias_file("a.yaml", "aaaa");
  f.write_alias_file("notes.txt", "ignored");
  DirectoryState one = directory_state(f.alias_dir);
  ASSERT_EQ(one.entries.size(), 1u);
  // Same size, written at once: only the bytes differ.
  f.write_alias_file("a.yaml", "bbbb");
  EXPECT_NE(directory_state(f.alias_dir), one);
  f.write_alias_file("notes.txt", "changed");
  f.write_alias_file("a.yaml", "aaaa");
  EXPECT_EQ(directory_state(f.alias_dir), one);
  EXPECT_FALSE(directory_state(f.root + "/missing").exists);
}

// Owner and mode alone decide whether a load trusts a file or folder, so
// each counts as a change, as the bytes do.
TEST(DirectoryStateTest, SeesOwnerAndModeOfFilesAndFolder) {
  Fixture f;
  f.write_alias_file("a.yaml", "aaaa");
  const std::string file = f.alias_dir + "/a.yaml";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const DirectoryState before = directory_state(f.alias_dir);
  const std::function<int()> changes[] = {
      [&] { return ::chmod(file.c_str(), 0664); },
      [&] { return ::chown(file.c_str(), 65534, static_cast<gid_t>(-1)); },
      [&] { return ::chown(file.c_str(), static_cast<uid_t>(-1), 65534); },
      [&] { return ::chmod(f.alias_dir.c_str(), 0775); },
  };
  struct stat dir_st {};
  ASSERT_EQ(::stat(f.alias_dir.c_str(), &dir_st), 0);
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(changes[i](), 0);
    EXPECT_NE(directory_state(f.alias_dir), before);
    ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(f.alias_dir.c_str(), dir_st.st_mode & 07777), 0);
    EXPECT_EQ(directory_state(f.alias_dir), before);
  }
}

// A chmod that makes an alias file untrusted is refused without an edit,
// and undoing it restores the file, again without an edit.
TEST(ConfigWatcherTest, ModeChangeAloneIsActedOn) {
  Fixture f({{"AliasReload", "1"}, {"AuthReload", "0"}});
  f.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
  f.write_alias_file("a.yaml", echo_alias("echo", "one"));
  const std::string file = f.alias_dir + "/a.yaml";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  f.start();
  logger::CaptureSink sink;
  ConfigWatcher watcher;
  watcher.start(f.config, f.auth);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  EXPECT_TRUE(
      eventually([&] { return !f.config.get_health_status().is_current; }));
  EXPECT_TRUE(sink.contains("Alias reload: "));
  EXPECT_EQ(f.command_of("echo"), "echo one");  // the table in force stays
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(
      eventually([&] { return f.config.get_health_status().is_current; }));
  EXPECT_EQ(f.command_of("echo"), "echo one");
  watcher.stop();
}

TEST(ConfigWatcherTest, PicksUpAChangedAliasFile) {
  Fixture f({{"AliasReload", "1"}, {"AuthReload", "0"}});
  f.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
  f.write_alias_file("a.yaml", echo_alias("echo", "one"));
  f.start();
  logger::CaptureSink sink;
  ConfigWatcher watcher;
  watcher.start(f.config, f.auth);
  EXPECT_TRUE(watcher.watching());
  f.write_alias_file("a.yaml", echo_alias("echo", "two"));
  EXPECT_TRUE(eventually([&] { return f.command_of("echo") == "echo two"; }));
  // The table is in force just before the line is written.
  EXPECT_TRUE(eventually([&] {
    return sink.contains("Alias configuration reloaded successfully");
  }));
  EXPECT_FALSE(sink.contains("Auth configuration"));  // its check is off
  watcher.stop();
  EXPECT_FALSE(watcher.watching());
  // No thread is left that could pick up what comes next.
  ASSERT_TRUE(eventually([&] { return watcher.finished(); }));
  const uint64_t looks = watcher.looks();
  f.write_alias_file("a.yaml", echo_alias("echo", "three"));
  EXPECT_EQ(f.command_of("echo"), "echo two");
  EXPECT_EQ(watcher.looks(), looks);
}

TEST(ConfigWatcherTest, BrokenAuthChangeIsRecordedOnce) {
  Fixture f({{"AliasReload", "0"}, {"AuthReload", "1"}});
  f.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
  f.write_alias_file("a.yaml", echo_alias("echo", "one"));
  f.start();
  logger::CaptureSink sink;
  ConfigWatcher watcher;
  watcher.start(f.config, f.auth);
  f.write_auth_file("users.yaml", "- username: bob\n");
  // The outcome is recorded just after its lines are written.
  EXPECT_TRUE(eventually([&] { return sink.contains("Auth reload: "); }));
  EXPECT_TRUE(
      eventually([&] { return !f.config.get_health_status().is_current; }));
  const uint64_t looks = watcher.looks();
  ASSERT_TRUE(eventually([&] { return watcher.looks() >= looks + 2; }));
  // Not again while the file stays the same.
  EXPECT_EQ(lines_reading(sink, "Auth directory changed, reloading"), 1);
  f.write_auth_file("users.yaml", user("bob", "echo", "key-2"));
  EXPECT_TRUE(
      eventually([&] { return f.config.get_health_status().is_current; }));
}

TEST(ConfigWatcherTest, FileAddedAfterTheBaselineIsLoaded) {
  Fixture f({{"AliasReload", "1"}, {"AuthReload", "0"}});
  f.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
  f.write_alias_file("a.yaml", echo_alias("echo", "one"));
  ConfigWatcher watcher;
  watcher.take_baseline(f.config);
  f.start();
  // Added while start-up still runs, after the loads.
  f.write_alias_file("b.yaml", echo_alias("extra", "two"));
  watcher.start(f.config, f.auth);
  EXPECT_TRUE(eventually([&] { return f.command_of("extra") == "echo two"; }));
}

TEST(ConfigWatcherTest, NotedReloadIsNotRepeated) {
  // Periods wide enough that the reload below comes before the first
  // check, however slow the machine.
  Fixture f({{"AliasReload", "5"}, {"AuthReload", "5"}});
  f.write_auth_file("users.yaml", user("ann", "echo", "key-1"));
  f.write_alias_file("a.yaml", echo_alias("echo", "one"));
  f.start();
  logger::CaptureSink sink;
  ConfigWatcher watcher;
  watcher.start(f.config, f.auth);
  // A reload of its own (SIGHUP) right away, well before the first check.
  f.write_alias_file("b.yaml", echo_alias("extra", "two"));
  watcher.note_reload();
  do_reload(f.config, f.auth);
  EXPECT_EQ(f.command_of("extra"), "echo two");
  // Two checks later the watcher has not reloaded it again.
  ASSERT_TRUE(eventually([&] { return watcher.looks() >= 2; }));
  EXPECT_EQ(lines_reading(sink, "Alias directory changed, reloading"), 0);
  EXPECT_FALSE(sink.contains("Auth directory changed"));
  f.write_alias_file("b.yaml", echo_alias("extra", "three"));
  EXPECT_TRUE(
      eventually([&] { return f.command_of("extra") == "echo three"; }));
  EXPECT_EQ(lines_reading(sink, "Alias directory changed, reloading"), 1);
  // The table is swapped before the reload ends; a stop in between leaves
  // the thread to finish it.
  watcher.stop();
  EXPECT_TRUE(eventually([&] { return watcher.finished(); }));
}

TEST(ConfigWatcherTest, ZeroPeriodsStartNothing) {
  Fixture f({{"AliasReload", "0"}, {"AuthReload", "0"}});
  ConfigWatcher watcher;
  watcher.start(f.config, f.auth);
  EXPECT_FALSE(watcher.watching());
  EXPECT_TRUE(watcher.finished());
  watcher.stop();
  watcher.stop();
}

}  // namespace
}  // namespace korvane
