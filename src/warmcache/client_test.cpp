/*
 * Tests get_client with DOCKER_HOST values no engine serves, with a live test engine and under
 * concurrent first calls, and _image_exists_locally for a present image, an absent one and an
 * unreachable engine.
 */
#include "warmcache/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "docker/test_engine.h"
#include "warmcache/pull_testutil.h"

namespace korvane {
namespace {

using ::testing::HasSubstr;
using testutil::ScopedDockerHost;

TEST(GetClientTest, FailedCreationIsRetried) {
  std::shared_ptr<docker::Client> engine;
  // The engine is probed before DOCKER_HOST changes, so the failure half below runs either way and
  // only the later half needs an engine.
  const bool engine_up = docker::testing::engine_problem(&engine).empty();
  std::string nowhere = ScopedDockerHost::unreachable();
  {
    ScopedDockerHost host(nowhere);
    // Two failing calls in a row each get the unreachable error naming the host, showing a failed
    // creation left the slot empty rather than storing the error.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto client = get_client();
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().kind, docker::ErrorKind::kUnreachable);
      EXPECT_THAT(client.error().message, HasSubstr(nowhere));
    }
    // An ssh host fails with its own message; ScopedDockerHost still restores the saved value when
    // the scope ends.
    setenv("DOCKER_HOST", "ssh://user@host", 1);
    auto ssh = get_client();
    ASSERT_FALSE(ssh.ok());
    EXPECT_THAT(ssh.error().message, HasSubstr("Unsupported Docker host"));
  }
  if (!engine_up) KORVANE_REQUIRE_ENGINE(engine);

  // Once the engine answers, the next call creates the client and keeps it.
  ScopedDockerHost host(engine->host());
  auto first = get_client();
  ASSERT_TRUE(first.ok()) << first.error().message;
  // After a success, pointing DOCKER_HOST at the unreachable socket must not matter: the second
  // call returns the stored pointer without reading the environment.
  setenv("DOCKER_HOST", nowhere.c_str(), 1);
  auto second = get_client();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first.value(), second.value());
}

TEST(GetClientTest, ConcurrentFirstCallsShareOneClient) {
  std::shared_ptr<docker::Client> engine;
  KORVANE_REQUIRE_ENGINE(engine);
  ScopedDockerHost host(engine->host());
  // Eight threads race on the first call in an emptied slot; because creation happens under the
  // mutex, all must hold the same pointer, and a failed call leaves nullptr, which fails the
  // check.
  std::vector<std::shared_ptr<docker::Client>> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto client = get_client();
      if (client.ok()) seen[i] = client.value();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& client : seen) EXPECT_EQ(client, seen[0]);
}

TEST(ImageExistsLocallyTest, PresentAbsentAndUnreachable) {
  std::shared_ptr<docker::Client> engine;
  KORVANE_REQUIRE_ENGINE(engine);
  auto present = _image_exists_locally(*engine, docker::testing::kTestImage);
  ASSERT_TRUE(present.ok());
  EXPECT_TRUE(present.value());
  auto absent = _image_exists_locally(
      *engine, "127.0.0.1:5000/korvane-none/busybox:latest");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent.value());

  // The client is made without contacting the socket, so creation succeeds and the unreachable
  // error comes from the inspect call.
  auto cut_off = docker::Client::create(
      {.host = ScopedDockerHost::unreachable(), .check_engine = false});
  ASSERT_TRUE(cut_off.ok());
  auto unknown =
      _image_exists_locally(*cut_off.value(), docker::testing::kTestImage);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, docker::ErrorKind::kUnreachable);
}

}  // namespace
}  // namespace korvane
