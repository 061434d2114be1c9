#include "warmcache/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "docker/test_engine.h"
#include "testing/eventually.h"
#include "testing/patience.h"
#include "warmcache/policy.h"
#include "warmcache/pull_testutil.h"

namespace korvane {
namespace {

using logger::Level;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testutil::container_alias;
using testutil::lines;

// The refresh before a run of `alias` (a mapping), as the run asks it:
// with the alias's image and own policy as they are read at load.
double refresh_alias(std::shared_ptr<docker::Client> client, const Value& alias,
                     const Value& refresh_default, int64_t timeout) {
  const Value& image = alias.get("image");
  return refresh_before_run(
      std::move(client), image.is_none() ? "" : plain_text_form(image),
      quoted_form(image), own_image_policy(alias.get("refreshImage")),
      refresh_default, timeout);
}

constexpr char kMissingTag[] =
    "127.0.0.1:5000/korvane-test/busybox:no-such-tag";

bool wait_until_no_pulls(std::chrono::seconds limit = testing::kPatience) {
  return testing::eventually([] { return refresh_pulls_in_progress() == 0; },
                             limit);
}

TEST(RefreshBeforeRunTest, NothingToDoCostsNothing) {
  // Any engine call through this client would fail and be logged.
  auto client =
      docker::Client::create({.host = testutil::ScopedDockerHost::unreachable(),
                              .check_engine = false});
  ASSERT_TRUE(client.ok());
  struct Case {
    const char* label;
    Value alias;
    Value refresh_default;
  };
  const Case cases[] = {
      {"no image", Value::map({{"type", "container"}}), "always"},
      {"empty image", container_alias(""), "always"},
      {"image none", Value::map({{"image", Value()}}), "always"},
      {"on-start", container_alias("x:1", {{"refreshImage", "on-start"}}),
       "always"},
      {"no", container_alias("x:1", {{"refreshImage", "no"}}), "always"},
      {"false", container_alias("x:1", {{"refreshImage", false}}), "always"},
      {"default no", container_alias("x:1"), "no"},
      {"default empty", container_alias("x:1"), ""},
  };
  logger::CaptureSink sink;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(refresh_alias(client.value(), c.alias, c.refresh_default, 60),
              0.0);
  }
  EXPECT_THAT(sink.lines(), IsEmpty());
  EXPECT_EQ(refresh_pulls_in_progress(), 0u);
}

class RefreshEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { KORVANE_REQUIRE_ENGINE(client_); }
  void TearDown() override { EXPECT_TRUE(wait_until_no_pulls()); }

  std::shared_ptr<docker::Client> client_;
};

TEST_F(RefreshEngineTest, SuccessfulPullLogsNothing) {
  logger::CaptureSink sink;
  double spent = refresh_alias(client_,
                               container_alias(docker::testing::kRegistryImage,
                                               {{"refreshImage", "ALWAYS"}}),
                               "no", 300);
  EXPECT_GT(spent, 0.0);
  EXPECT_LT(spent, 300.0);
  EXPECT_THAT(sink.lines(), IsEmpty());
}

TEST_F(RefreshEngineTest, FailedPullIsLoggedOnce) {
  logger::CaptureSink sink;
  double spent =
      refresh_alias(client_, container_alias(kMissingTag), "always", 300);
  EXPECT_GT(spent, 0.0);
  std::vector<std::string> errors = lines(sink, Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], StartsWith("Image refresh (pull) failed for '" +
                                    std::string(kMissingTag) + "': "));
  EXPECT_THAT(errors[0], ::testing::HasSubstr("not found"));
  EXPECT_THAT(errors[0], EndsWith("; running with existing/implicit image"));
  EXPECT_EQ(sink.lines().size(), 1u);
}

// Polls until `count` refresh pulls are under way (true) or kPatience
// has passed.
bool wait_for_pulls(size_t count) {
  return testing::eventually(
      [count] { return refresh_pulls_in_progress() == count; });
}

TEST_F(RefreshEngineTest, SlowPullIsSharedOnlyWithinItsStartersWait) {
  testutil::StalledRegistry registry;
  const std::string image = registry.reference();
  const std::string late = "Image refresh (pull) for '" + image +
                           "' timed out after 2s; running with "
                           "existing/implicit image";
  logger::CaptureSink sink;
  double spent = refresh_alias(client_, container_alias(image), "always", 2);
  EXPECT_GE(spent, 2.0);
  EXPECT_LT(spent, 100.0);  // the budget ends the wait, not the pull
  EXPECT_THAT(lines(sink, Level::kError), ElementsAre(late));
  EXPECT_EQ(refresh_pulls_in_progress(), 1u);

  // The first wait is over: the next refresh pulls on its own...
  auto refresh = [this, &image] {
    return refresh_alias(client_, container_alias(image), "always", 120);
  };
  auto second = std::async(std::launch::async, refresh);
  ASSERT_TRUE(wait_for_pulls(2));
  // ...and one during its wait shares that pull.
  auto third = std::async(std::launch::async, refresh);
  EXPECT_EQ(third.wait_for(500ms), std::future_status::timeout);
  EXPECT_EQ(refresh_pulls_in_progress(), 2u);

  // The callers let go of the client; the pulls still hold it. Once the
  // registry goes away the pulls end by themselves and all are released.
  client_.reset();
  registry.close();
  EXPECT_LT(second.get(), 120.0);
  EXPECT_LT(third.get(), 120.0);
  EXPECT_TRUE(wait_until_no_pulls());
  std::vector<std::string> errors = lines(sink, Level::kError);
  ASSERT_EQ(errors.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_THAT(errors[i], StartsWith("Image refresh (pull) failed for '" +
                                      image + "': "));
  }
}

TEST_F(RefreshEngineTest, AHungPullDoesNotHoldUpLaterRefreshes) {
  testutil::StalledRegistry registry;
  const std::string image = registry.reference();
  logger::CaptureSink sink;
  refresh_alias(client_, container_alias(image), "always", 1);
  EXPECT_EQ(refresh_pulls_in_progress(), 1u);
  // The registry answers at once again while the first pull still hangs.
  registry.refuse_new();
  // Had it joined the hung pull, this refresh would wait its whole limit
  // and log a time-out.
  refresh_alias(client_, container_alias(image), "always", 5);
  std::vector<std::string> errors = lines(sink, Level::kError);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[1],
              StartsWith("Image refresh (pull) failed for '" + image + "': "));
  EXPECT_THAT(errors[1], ::testing::HasSubstr("connection refused"));
  registry.close();
}

// Hung pulls of one image stop piling up at four; a refresh past that runs
// at once with the image there is.
TEST_F(RefreshEngineTest, HungPullsOfOneImageAreCapped) {
  testutil::StalledRegistry registry;
  const std::string image = registry.reference();
  logger::CaptureSink sink;
  for (int i = 0; i < 4; ++i) {
    refresh_alias(client_, container_alias(image), "always", 0);
  }
  EXPECT_EQ(refresh_pulls_in_progress(), 4u);
  refresh_alias(client_, container_alias(image), "always", 60);
  EXPECT_EQ(refresh_pulls_in_progress(), 4u);
  std::vector<std::string> errors = lines(sink, Level::kError);
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[4], "Image refresh (pull) failed for '" + image +
                           "': 4 earlier pulls of it are still running; "
                           "running with existing/implicit image");
  registry.close();
}

TEST_F(RefreshEngineTest, ShutdownCancelsAbandonedPulls) {
  testutil::StalledRegistry registry;
  logger::CaptureSink sink;
  refresh_alias(client_, container_alias(registry.reference()), "always", 1);
  EXPECT_EQ(refresh_pulls_in_progress(), 1u);
  client_.reset();
  EXPECT_TRUE(cancel_background_pulls(20s));
  EXPECT_EQ(refresh_pulls_in_progress(), 0u);
  // Later refreshes still work.
  std::shared_ptr<docker::Client> client;
  KORVANE_REQUIRE_ENGINE(client);
  EXPECT_GT(
      refresh_alias(client, container_alias(docker::testing::kRegistryImage),
                    "always", 60),
      0.0);
}

// The object that owns the pulls ends them when it goes: a hung pull is
// cancelled, its thread joined and the client it held let go, with no
// call to cancel_background_pulls.
TEST_F(RefreshEngineTest, OwnerEndsItsPullsWhenItGoes) {
  testutil::StalledRegistry registry;
  logger::CaptureSink sink;
  const std::weak_ptr<docker::Client> held = client_;
  {
    ImagePulls pulls;
    InstanceSlot<ImagePulls>::Scope installed(image_pulls_slot(), pulls);
    refresh_alias(client_, container_alias(registry.reference()), "always", 1);
    EXPECT_EQ(refresh_pulls_in_progress(), 1u);
    client_.reset();
    EXPECT_FALSE(held.expired());
  }
  EXPECT_TRUE(held.expired());
  EXPECT_EQ(refresh_pulls_in_progress(), 0u);
}

}  // namespace
}  // namespace korvane
