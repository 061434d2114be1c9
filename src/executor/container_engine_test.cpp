#include "executor/container_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "docker/test_engine.h"
#include "executor/container_testutil.h"

namespace korvane {
namespace {

TEST(ShortIdTest, KeepsTwelveCharactersAfterTheLastColon) {
  const std::string digest(64, 'a');
  struct Case {
    std::string full;
    std::optional<std::string> short_id;
  };
  const Case cases[] = {
      {"sha256:0123456789ab" + digest, "0123456789ab"},
      {"fedcba987654" + digest, "fedcba987654"},
      {"abc", "abc"},
      {"a:b:c0123456789abcdef", "c0123456789a"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(_short_id(c.full), c.short_id);
  }
}

TEST(ContainerLogTest, DecodesUtf8WithReplacementAndKeepsLineEnds) {
  EXPECT_EQ(decode_container_log("a\r\nb\rc\n\xff\xc3\xa9"),
            "a\r\nb\rc\n\xEF\xBF\xBD\xC3\xA9");
}

using ContainerEngineTest = testing::ContainerTest;

TEST_F(ContainerEngineTest, ZeroLimitGivesUpAtOnceAndTheKilledWaitReturns) {
  docker::ContainerSpec container;
  container.image = docker::testing::kTestImage;
  container.cmd = std::vector<std::string>{"sleep", "30"};
  container.labels = {testing::container_label()};
  auto id = client_->container_create(container);
  ASSERT_TRUE(id.ok()) << id.error().message;
  ASSERT_TRUE(client_->container_start(id.value()).ok());
  {
    ContainerWait wait(client_, id.value(), std::chrono::seconds(0));
    EXPECT_FALSE(wait.returned_within_limit());
    ASSERT_TRUE(client_->container_kill(id.value()).ok());
    // The worker returns either way: with the exit, or with its own limit
    // when a busy engine takes longer than the grace to report the kill.
    auto waited = wait.join();
    if (waited.ok()) {
      EXPECT_EQ(waited.value().status_code, 137);
    } else {
      EXPECT_EQ(waited.error().kind, docker::ErrorKind::kTimeout)
          << waited.error().message;
    }
  }
  auto ended = client_->container_wait(id.value(), {});
  ASSERT_TRUE(ended.ok()) << ended.error().message;
  EXPECT_EQ(ended.value().status_code, 137);
  // A stopped container refuses the kill; the run ignores that.
  auto again = client_->container_kill(id.value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, docker::ErrorKind::kConflict);
  auto [out, err] = _safe_container_logs(*client_, id.value());
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  ASSERT_TRUE(client_->container_remove(id.value()).ok());
  EXPECT_EQ(_safe_container_logs(*client_, id.value()),
            std::make_pair(std::optional<std::string>(),
                           std::optional<std::string>()));
}

TEST_F(ContainerEngineTest, LimitsPastTheClockStillWaitForTheEnd) {
  for (double limit : {1e10, 1e300}) {
    SCOPED_TRACE(limit);
    docker::ContainerSpec container;
    container.image = docker::testing::kTestImage;
    container.cmd = std::vector<std::string>{"sh", "-c", "exit 4"};
    container.labels = {testing::container_label()};
    auto id = client_->container_create(container);
    ASSERT_TRUE(id.ok()) << id.error().message;
    ASSERT_TRUE(client_->container_start(id.value()).ok());
    {
      ContainerWait wait(client_, id.value(),
                         std::chrono::duration<double>(limit));
      EXPECT_TRUE(wait.returned_within_limit());
      auto waited = wait.join();
      ASSERT_TRUE(waited.ok()) << waited.error().message;
      EXPECT_EQ(waited.value().status_code, 4);
    }
    EXPECT_TRUE(client_->container_remove(id.value()).ok());
  }
}

}  // namespace
}  // namespace korvane
