// The configuration watcher of the running service: shutdown while it
// waits for an image pull, a file added during start-up, and a SIGHUP
// reload that it does not repeat.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <future>
#include <memory>

#include "docker/test_engine.h"
#include "tests/held_registry.h"
#include "tests/service_testutil.h"

namespace korvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kChanged[] = "Alias directory changed, reloading";
constexpr char kReloaded[] = "Alias configuration reloaded successfully";
constexpr char kAuthReloaded[] = "Auth configuration reloaded successfully";

int count_in(const std::string& text, const std::string& fragment) {
  int found = 0;
  for (size_t at = text.find(fragment); at != std::string::npos;
       at = text.find(fragment, at + 1)) {
    ++found;
  }
  return found;
}

// Waits until the application log holds `fragment` `times` times.
bool log_shows(const ServiceDir& s, const std::string& fragment,
               int times = 1) {
  return testutil::eventually(
      [&] { return count_in(s.app_log(), fragment) >= times; });
}

// A container alias whose image comes from `image`, pulled as `prefetch`
// says.
std::string pulled_alias(const std::string& name, const std::string& image,
                         const std::string& prefetch) {
  return name + ":\n  type: container\n  mode: inline\n  image: " + image +
         "\n  prefetchImage: " + prefetch + "\n  command: echo boxed\n" +
         kStdoutOutput;
}

TEST(WatcherE2eTest, SigtermDoesNotWaitForAReloadInAPull) {
  std::shared_ptr<docker::Client> engine;
  KORVANE_REQUIRE_ENGINE(engine);
  HeldRegistry registry;  // never answers
  ServiceDir s;
  s.write_standard_files();
  s.dir.write("auth/users.yaml",
              user_file("ann", "[echo, slow, marked]", "key-ann"));
  // In flight while the shutdown waits, so that new requests meet it.
  const std::string marker = s.dir.file("started");
  s.dir.write("aliases/m.yaml",
              gated_alias("marked", marker, s.dir.file("release")));
  s.settings["AliasReload"] = "1";
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();

  s.dir.write(
      "aliases/b.yaml",
      pulled_alias("held", registry.image("korvane-test/busybox:latest"),
                   "on-config-change"));
  ASSERT_TRUE(log_shows(s, kChanged));
  ASSERT_TRUE(registry.wait_for_connection());  // the reload's pull hangs
  auto in_flight =
      std::async(std::launch::async, [&] { return call_alias(s, "marked"); });
  ASSERT_TRUE(testutil::eventually(
      [&] { return testutil::read_file(marker).has_value(); }));
  service->signal(SIGTERM);
  EXPECT_TRUE(testutil::eventually(
      [&] { return call_alias(s, "echo").status == 503; }));
  s.dir.write("release", "");
  EXPECT_EQ(in_flight.get().body, "done\n");
  EXPECT_EQ(service->wait(), 0);
  // The reload never ended: the process did not wait for it.
  std::string log = s.app_log();
  EXPECT_THAT(log, HasSubstr("Korvane shutdown complete"));
  EXPECT_THAT(log, Not(HasSubstr("Alias reload")));
  EXPECT_THAT(log, Not(HasSubstr(kReloaded)));
}

TEST(WatcherE2eTest, FileAddedDuringStartUpIsLoaded) {
  std::shared_ptr<docker::Client> engine;
  KORVANE_REQUIRE_ENGINE(engine);
  HeldRegistry registry(5000);  // the test registry, once released
  ServiceDir s;
  s.write_standard_files();
  s.dir.write("auth/users.yaml",
              user_file("ann", "[echo, slow, extra]", "key-ann"));
  s.dir.write(
      "aliases/boxed.yaml",
      pulled_alias("boxed", registry.image("korvane-test/busybox:latest"),
                   "on-start"));
  s.settings["AliasReload"] = "1";
  std::unique_ptr<Process> service = s.start();
  // Start-up waits in its image pull while the file comes.
  ASSERT_TRUE(registry.wait_for_connection());
  s.dir.write("aliases/extra.yaml", process_alias("extra", "echo extra"));
  registry.release();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  EXPECT_TRUE(testutil::eventually(
      [&] { return call_alias(s, "extra").body == "extra\n"; }));
  EXPECT_EQ(count_in(s.app_log(), kChanged), 1);
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
  (void)engine->image_remove(registry.image("korvane-test/busybox:latest"));
}

// A chmod alone is a change: an alias file others may write is refused
// (health says so) and the chmod back restores it, with no edit between.
TEST(WatcherE2eTest, ModeChangesAloneAreNoticed) {
  ServiceDir s;
  s.write_standard_files();
  s.dir.write("aliases/b.yaml", process_alias("extra", "echo extra"));
  s.dir.write("auth/users.yaml",
              user_file("ann", "[echo, slow, extra]", "key-ann"));
  ASSERT_EQ(::chmod(s.dir.file("auth/users.yaml").c_str(), 0640), 0);
  s.settings["AliasReload"] = "1";
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  auto health = [&] {
    return http("GET", s.url("/internal/health/check")).body;
  };
  const std::string file = s.dir.file("aliases/b.yaml");
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  ASSERT_TRUE(testutil::eventually([&] {
    return health().find("\"Degraded\"") != std::string::npos;
  })) << s.app_log();
  EXPECT_THAT(s.app_log(), HasSubstr("is writable by group or others"));
  EXPECT_EQ(call_alias(s, "extra").body, "extra\n");  // the table stays
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_TRUE(testutil::eventually([&] {
    return health().find("\"Current\"") != std::string::npos;
  })) << s.app_log();
  EXPECT_EQ(call_alias(s, "extra").body, "extra\n");
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
}

TEST(WatcherE2eTest, SighupReloadIsNotRepeatedByTheWatcher) {
  ServiceDir s;
  s.write_standard_files();
  s.dir.write("auth/users.yaml",
              user_file("ann", "[echo, slow, extra]", "key-ann"));
  // Wide enough that the SIGHUP below comes before the next look, however
  // slow the machine. The auth directory is looked at with the aliases, so
  // a change there shows that a look has been made.
  s.settings["AliasReload"] = "5";
  s.settings["AuthReload"] = "5";
  std::unique_ptr<Process> service = s.start();
  ASSERT_TRUE(wait_until_serving(s, *service)) << service->err();
  // A change of the watcher's own marks when it looks: every 5 s from then.
  s.dir.write("aliases/a.yaml", process_alias("echo", "echo changed") +
                                    process_alias("slow", "echo fast"));
  ASSERT_TRUE(log_shows(s, kReloaded));
  // Right after that look, a file comes with a SIGHUP. (On a machine so
  // slow that the next look comes first, the watcher reloads it too; what
  // must hold is what follows the SIGHUP's reload.)
  s.dir.write("aliases/b.yaml", process_alias("extra", "echo extra"));
  service->signal(SIGHUP);
  size_t reloaded_at = std::string::npos;
  ASSERT_TRUE(testutil::eventually([&] {
    const std::string log = s.app_log();
    const size_t hup = log.find("SIGHUP received");
    if (hup == std::string::npos) return false;
    reloaded_at = log.find(kReloaded, hup);
    return reloaded_at != std::string::npos;
  }));
  EXPECT_EQ(call_alias(s, "extra").body, "extra\n");
  // Two looks later, the watcher has not reloaded the aliases again.
  const int auth_reloads = count_in(s.app_log(), kAuthReloaded);
  for (int look = 1; look <= 2; ++look) {
    s.dir.write("auth/more.yaml",
                user_file("bob" + std::to_string(look), "[echo]", "key-bob"));
    ASSERT_TRUE(log_shows(s, kAuthReloaded, auth_reloads + look))
        << s.app_log();
  }
  const std::string after = s.app_log().substr(reloaded_at);
  EXPECT_EQ(count_in(after, kChanged), 0) << after;
  EXPECT_EQ(count_in(after, kReloaded), 1) << after;
  service->signal(SIGTERM);
  EXPECT_EQ(service->wait(), 0);
}

}  // namespace
}  // namespace korvane::e2e
