/*
 * Tests startup_pull without an engine, for the nothing-due and unreachable cases, and against a
 * live engine using images made in the test registry through RegistryImages. The live tests check
 * that each image is pulled once in order of first mention and that prefetch takes over refresh.
 * They also check that refresh skips images absent locally, and that failures are returned in
 * image order without stopping later pulls or being logged.
 */
#include "warmcache/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/test_engine.h"
#include "warmcache/pull_testutil.h"

namespace korvane {
namespace {

using logger::Level;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::container_alias;
using testutil::lines;
using testutil::ScopedDockerHost;

constexpr char kMissingTag[] =
    "127.0.0.1:5000/korvane-test/busybox:no-such-tag";

// Each alias gives one reason to skip: a process type, "Container" in capitals, an empty image, no
// image, refreshImage "always" (not a start-up mode), prefetch "no", and no policy with both
// defaults "no".
TEST(StartupPullTest, NothingDueContactsNoEngine) {
  ScopedDockerHost host(ScopedDockerHost::unreachable());
  logger::CaptureSink sink;
  const std::vector<Value> aliases = {
      Value::map({{"type", "process"},
                  {"image", "x:1"},
                  {"prefetchImage", "on-start"}}),
      Value::map({{"type", "Container"},
                  {"image", "x:2"},
                  {"prefetchImage", "on-start"}}),
      container_alias("", {{"prefetchImage", "on-start"}}),
      Value::map({{"type", "container"}, {"prefetchImage", "on-start"}}),
      container_alias("x:3", {{"refreshImage", "always"}}),
      container_alias("x:4", {{"prefetchImage", "no"}}),
      container_alias("x:5"),
  };
  EXPECT_THAT(startup_pull(aliases, "no", "no"), IsEmpty());
  EXPECT_THAT(startup_pull({}, "on-start", "on-start"), IsEmpty());
  EXPECT_THAT(sink.lines(), IsEmpty());
}

// Two images are due but only one error comes back, because the client failure returns before any
// per-image work.
TEST(StartupPullTest, UnreachableEngineGivesOneError) {
  std::string nowhere = ScopedDockerHost::unreachable();
  ScopedDockerHost host(nowhere);
  const std::vector<Value> aliases = {
      container_alias("x:1", {{"prefetchImage", "on-start"}}),
      container_alias("x:2", {{"refreshImage", "on-start"}}),
  };
  std::vector<std::string> errors = startup_pull(aliases, "no", "no");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0],
              StartsWith("Cannot reach Docker to refresh/prefetch images at "
                         "startup: "));
  EXPECT_THAT(errors[0], HasSubstr(nowhere));
}

class StartupPullEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVANE_REQUIRE_ENGINE(client_);
    images_ = std::make_unique<testutil::RegistryImages>(client_);
  }

  std::shared_ptr<docker::Client> client_;
  std::unique_ptr<testutil::RegistryImages> images_;
};

// first starts as refresh and becomes prefetch at the third alias; second is prefetch from the
// second alias. The global "ON-START" refresh default reaches only the last alias, whose image is
// already prefetch, so there are two prefetch lines in first-seen order.
TEST_F(StartupPullEngineTest, OnePullPerImagePrefetchWinsAndKeepsItsPlace) {
  std::string first = images_->make("first");
  std::string second = images_->make("second");
  const std::vector<Value> aliases = {
      container_alias(first, {{"refreshImage", "on-start"}}),
      container_alias(second, {{"prefetchImage", "on-start"}}),
      container_alias(first, {{"prefetchImage", "on-config-change"}}),
      container_alias(second, {{"refreshImage", "on-start"}}),
      container_alias(second),  // global defaults below
  };
  logger::CaptureSink sink;
  EXPECT_THAT(startup_pull(aliases, "ON-START", "no", client_), IsEmpty());
  EXPECT_THAT(
      lines(sink, Level::kInfo),
      ElementsAre("Pulled image '" + first + "' at startup (prefetch)",
                  "Pulled image '" + second + "' at startup (prefetch)"));
  EXPECT_TRUE(images_->present(first));
  EXPECT_TRUE(images_->present(second));
}

// absent is expected not to be present locally, so its refresh is skipped and it stays absent. The
// registry image, with mixed-case "On-Start", is pulled in refresh mode, and both is prefetched.
TEST_F(StartupPullEngineTest, RefreshOnlyWhatIsPresent) {
  std::string absent = images_->make("absent");
  std::string both = images_->make("both");
  const std::vector<Value> aliases = {
      container_alias(absent, {{"refreshImage", "on-start"}}),
      container_alias(docker::testing::kRegistryImage,
                      {{"refreshImage", "On-Start"}}),
      container_alias(
          both, {{"refreshImage", "on-start"}, {"prefetchImage", "on-start"}}),
  };
  logger::CaptureSink sink;
  EXPECT_THAT(startup_pull(aliases, "no", "no", client_), IsEmpty());
  EXPECT_THAT(lines(sink, Level::kInfo),
              ElementsAre("Pulled image '" +
                              std::string(docker::testing::kRegistryImage) +
                              "' at startup (refresh)",
                          "Pulled image '" + both + "' at startup (prefetch)"));
  EXPECT_FALSE(images_->present(absent));
  EXPECT_TRUE(images_->present(both));
}

// The global prefetch "on-start" makes the first three aliases prefetch. The fourth opts out and
// refreshes, but its reference is invalid, so its presence check fails. Only the two failures are
// returned, and both other images are still pulled.
TEST_F(StartupPullEngineTest, OneFailureDoesNotStopTheOthers) {
  std::string first = images_->make("first");
  std::string third = images_->make("third");
  const std::vector<Value> aliases = {
      container_alias(first),
      container_alias(kMissingTag),
      container_alias(third),
      // A presence check that fails otherwise than "not found".
      container_alias("korvane-test/busybox:latest&x",
                      {{"refreshImage", "on-start"}, {"prefetchImage", "no"}}),
  };
  logger::CaptureSink sink;
  std::vector<std::string> errors =
      startup_pull(aliases, "no", "on-start", client_);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0],
              StartsWith("Failed to prefetch image '" +
                         std::string(kMissingTag) + "' at startup: "));
  EXPECT_THAT(errors[0], HasSubstr("not found"));
  EXPECT_THAT(errors[1],
              StartsWith("Failed to refresh image "
                         "'korvane-test/busybox:latest&x' at startup: "));
  EXPECT_THAT(errors[1], HasSubstr("invalid reference format"));
  EXPECT_THAT(
      lines(sink, Level::kInfo),
      ElementsAre("Pulled image '" + first + "' at startup (prefetch)",
                  "Pulled image '" + third + "' at startup (prefetch)"));
  EXPECT_THAT(lines(sink, Level::kError), IsEmpty());
}

TEST_F(StartupPullEngineTest, UsesItsOwnClientWhenNoneIsGiven) {
  // Points the default host at the test engine so that the client get_client returns connects
  // there.
  ScopedDockerHost host(client_->host());
  std::string image = images_->make("own");
  logger::CaptureSink sink;
  EXPECT_THAT(startup_pull({container_alias(image)}, "no", "on-config-change"),
              IsEmpty());
  EXPECT_TRUE(images_->present(image));
}

}  // namespace
}  // namespace korvane
