/*
 * Tests the health record, the UTC text of its time, alias table installation and lookup, and the
 * process-wide config(). The health tests call the record methods in set orders and compare the
 * flag and the time, using tick() so that a moved time is strictly greater. A threaded test checks
 * that record_log_reopen_of runs reopenings one at a time and records the last one.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

namespace korvane {
namespace {

// Lets the microsecond clock move on between two records.
void tick() { std::this_thread::sleep_for(std::chrono::milliseconds(2)); }

// Truncates the same way as Config's own clock, so the bounds on the startup time compare like
// with like.
UtcTime now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now());
}

TEST(HealthTest, StartsCurrentWithoutATime) {
  Config c;
  HealthStatus status = c.get_health_status();
  EXPECT_FALSE(status.last_successful_reload.has_value());
  EXPECT_TRUE(status.is_current);
}

TEST(HealthTest, FailedAuthThenGoodAliasStaysDegradedUntilAuthRecovers) {
  Config c;
  UtcTime before = now();
  c.record_startup_success();
  HealthStatus started = c.get_health_status();
  ASSERT_TRUE(started.last_successful_reload.has_value());
  EXPECT_TRUE(started.is_current);
  // The startup time must lie between the readings taken just before and just after the call.
  EXPECT_GE(*started.last_successful_reload, before);
  EXPECT_LE(*started.last_successful_reload, now());

  tick();
  // With auth false, the following alias success cannot move the time.
  c.record_auth_reload(false);
  c.record_alias_reload(true);
  HealthStatus degraded = c.get_health_status();
  EXPECT_FALSE(degraded.is_current);
  // The time is still the startup time, because the flags were never all true after it.
  EXPECT_EQ(degraded.last_successful_reload, started.last_successful_reload);

  tick();
  c.record_auth_reload(true);
  HealthStatus recovered = c.get_health_status();
  EXPECT_TRUE(recovered.is_current);
  // Auth recovering makes all flags true, so the time moves past the startup time.
  EXPECT_GT(*recovered.last_successful_reload, *started.last_successful_reload);
}

TEST(HealthTest, FailedAliasReloadKeepsTheTimeAndSuccessesMoveIt) {
  Config c;
  c.record_startup_success();
  UtcTime first = *c.get_health_status().last_successful_reload;
  tick();
  c.record_alias_reload(false);
  EXPECT_EQ(c.get_health_status().last_successful_reload, first);
  // Any failed flag makes the status not current, even though the time is kept.
  EXPECT_FALSE(c.get_health_status().is_current);
  tick();
  c.record_alias_reload(true);
  UtcTime second = *c.get_health_status().last_successful_reload;
  tick();
  // A success while the other flags are already true moves the time each time, so first < second <
  // third.
  c.record_auth_reload(true);
  UtcTime third = *c.get_health_status().last_successful_reload;
  EXPECT_GT(second, first);
  EXPECT_GT(third, second);
}

TEST(HealthTest, FailedLogReopenIsDegradedUntilOneSucceeds) {
  Config c;
  c.record_startup_success();
  UtcTime first = *c.get_health_status().last_successful_reload;
  tick();
  c.record_log_reopen(false);
  // These successes move no time, since the logs flag is still false.
  c.record_auth_reload(true);
  c.record_alias_reload(true);
  EXPECT_FALSE(c.get_health_status().is_current);
  EXPECT_EQ(c.get_health_status().last_successful_reload, first);
  // Restores currency without any auth or alias record.
  c.record_log_reopen(true);
  EXPECT_TRUE(c.get_health_status().is_current);
}

// Reopenings from many threads at once, half of them failing: each runs
// alone, and the record ends with the outcome of the one that ran last.
TEST(HealthTest, ReopeningsRunOneAtATimeAndTheLastOneIsRecorded) {
  Config c;
  c.record_startup_success();
  // Counts reopen bodies running at once; most_inside keeps the highest count seen and must stay
  // 1.
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<bool> last_ok{true};
  std::atomic<int> rethrown{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Alternates per iteration and thread, so exactly half of the 8 × 200 calls fail: 800
        // rethrows.
        const bool ok = (i + t) % 2 == 0;
        try {
          c.record_log_reopen_of([&] {
            const int now_inside = ++inside;
            int seen = most_inside.load();
            // Raises most_inside to now_inside unless a larger value is already there;
            // compare_exchange_weak refreshes `seen` on failure.
            while (now_inside > seen &&
                   !most_inside.compare_exchange_weak(seen, now_inside)) {
            }
            // Widens the window in which a second body could enter if the order mutex were
            // missing.
            std::this_thread::yield();
            // Written inside the serialised body, so the last write matches the outcome that is
            // recorded last.
            last_ok = ok;
            --inside;
            if (!ok) throw std::runtime_error("cannot reopen");
          });
        } catch (const std::runtime_error&) {
          ++rethrown;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most_inside.load(), 1);
  EXPECT_EQ(rethrown.load(), 8 * 100);
  EXPECT_EQ(c.get_health_status().is_current, last_ok.load());
}

// Sets a non-UTC zone so that a local-time conversion would give text that differs from the
// gmtime_r expectation.
TEST(HealthTest, TimeIsUtcWhateverTheLocalZone) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  Config c;
  c.record_startup_success();
  UtcTime t = *c.get_health_status().last_successful_reload;
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char expected[32];
  std::strftime(expected, sizeof expected, "%Y-%m-%dT%H:%M:%SZ", &utc);
  EXPECT_EQ(utc_text(t), expected);
  // 365 days of seconds after the epoch cover the whole of 1970, which is not a leap year, so the
  // text falls on the first moment of 1971.
  EXPECT_EQ(utc_text(UtcTime(std::chrono::seconds(86400 * 365))),
            "1971-01-01T00:00:00Z");
  // Restores the previous TZ, or removes it if there was none, so later tests see the old zone.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST(ConfigTest, EmptyTableBeforeInstallation) {
  Config c;
  EXPECT_EQ(c.get_alias("echo"), nullptr);
  EXPECT_TRUE(c.get_all_aliases().empty());
}

AliasPtr make_alias(const std::string& name) {
  auto def = std::make_shared<AliasDefinition>();
  // Only the name and type fields are filled; the table does not inspect the definition.
  def->config = Value::map({{"name", name}, {"type", "process"}});
  return def;
}

TEST(ConfigTest, ApplyInstallsTheVeryDefinitionsInOrder) {
  Config c;
  auto table = std::make_shared<AliasTable>();
  AliasPtr b = make_alias("b");
  AliasPtr a = make_alias("a");
  table->add("b", b);
  table->add("a", a);
  // An integer key is stored and counted, but no text lookup can reach it.
  table->add(123, make_alias("123"));
  c.apply_aliases(table);
  EXPECT_EQ(c.get_alias("a"), a);
  EXPECT_EQ(c.get_alias("b"), b);
  // Lookup is exact, with no case folding.
  EXPECT_EQ(c.get_alias("B"), nullptr);
  EXPECT_EQ(c.get_alias("123"), nullptr);  // a non-text key is unreachable
  std::vector<AliasPtr> all = c.get_all_aliases();
  ASSERT_EQ(all.size(), 3u);
  // Order is insertion order, not name order.
  EXPECT_EQ(all[0], b);
  EXPECT_EQ(all[1], a);
}

TEST(ConfigTest, TableKeysCompareByValue) {
  AliasTable table;
  table.add(true, make_alias("t"));
  // The boolean key true equals the integer 1 under Value equality, but not the text "1" or
  // "true".
  EXPECT_TRUE(table.contains(1));
  EXPECT_FALSE(table.contains("1"));
  EXPECT_FALSE(table.contains("true"));
}

TEST(ConfigTest, ProcessWideInstanceIsOne) {
  // Every call yields the same object, whether it is installed or standalone.
  EXPECT_EQ(&config(), &config());
  // No load has run, so the default SharedDir is expected.
  EXPECT_EQ(config().get("SharedDir"), Value("/tmp/korvane/"));
}

}  // namespace
}  // namespace korvane
