#include "executor/container_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "core/value.h"
#include "docker/test_engine.h"
#include "executor/container_testutil.h"
#include "executor/run_memory_limit.h"
#include "validator/typed_alias.h"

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

// An answer that is the standard output alone.
OutputSection stdout_output() {
  return read_typed_alias(
             Value::map(
                 {{"output",
                   Value::map({{"single_value",
                                Value::map({{"source", "%stdOut"}})}})}}))
      .output;
}

// A log's text for the answer is its bytes with each undecodable sequence
// as U+FFFD. A text made beside the bytes counts in the run's share
// before it is made; the bytes go back once freed.
TEST(ContainerLogTest, TextCountsInTheShareBeforeItIsMade) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
    size_t made;  // bytes of a text made beside them (0: none)
  } cases[] = {
      {"valid", "caf\xC3\xA9\r\nend\n", "caf\xC3\xA9\r\nend\n", 0},
      {"invalid", "\xFF\xFE\x80", r + r + r, 9},
      {"mixed", "a\xE2\x82\r\nb\xC3", "a" + r + "\r\nb" + r, 10},
      {"empty", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerMemory memory;
    const std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
    ASSERT_NE(share, nullptr);
    ASSERT_TRUE(share->take(c.bytes.size()));  // as read
    AnswerBound bound(stdout_output(), c.bytes.size(), share.get());
    std::string bytes = c.bytes;
    EXPECT_EQ(_container_log_text(std::move(bytes), "%stdOut", bound), c.text);
    EXPECT_EQ(memory.peak(), c.bytes.size() + c.made);
    EXPECT_EQ(share->held(), c.made != 0 ? c.made : c.bytes.size());
  }
}

// Binary bytes whose text could not fit the answer fail the run before
// the text is made; a stream the answer leaves out is not held to it.
TEST(ContainerLogTest, TextPastTheAnswerFailsBeforeItIsMade) {
  const size_t mib = size_t{1} << 20;
  const struct {
    const char* name;
    const char* source;
    size_t bytes;  // of 0xFF
    bool fails;
  } cases[] = {
      {"tripled past the answer", "%stdOut", 30 * mib, true},
      {"tripled within the answer", "%stdOut", 20 * mib, false},
      {"not in the answer", "%stdErr", 30 * mib, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerMemory memory(8 * kRunMemoryLimit);
    const std::unique_ptr<AnswerMemory::Lease> share = memory.enter();
    ASSERT_TRUE(share->take(c.bytes));
    AnswerBound bound(stdout_output(), c.bytes, share.get());
    std::string bytes(c.bytes, '\xFF');
    if (c.fails) {
      EXPECT_THROW(_container_log_text(std::move(bytes), c.source, bound),
                   std::length_error);
      EXPECT_EQ(memory.peak(), c.bytes);
    } else {
      EXPECT_EQ(_container_log_text(std::move(bytes), c.source, bound).size(),
                3 * c.bytes);
      EXPECT_EQ(share->held(), 3 * c.bytes);
    }
  }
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
