/*
 * Tests RemovalBacklog against a test engine. A client pointed at a socket where nothing listens
 * stands for an absent engine: removal through it fails and the id is kept until a retry through
 * the working client settles it. An unknown id is dropped at once.
 */
#include "executor/removal_backlog.h"

#include <gtest/gtest.h>

#include "docker/test_engine.h"
#include "executor/container_testutil.h"

namespace korvane {
namespace {

using RemovalBacklogTest = testing::ContainerTest;

bool exists(const docker::Client& client, const std::string& id) {
  return client.container_inspect(id).ok();
}

// The engine goes away between a container's creation and its removal:
// the id waits in the backlog until an engine answers again.
TEST_F(RemovalBacklogTest, KeepsWhatAnAbsentEngineCouldNotRemove) {
  docker::ContainerSpec container;
  container.image = docker::testing::kTestImage;
  container.cmd = std::vector<std::string>{"true"};
  container.labels = {testing::container_label()};
  auto id = client_->container_create(container);
  ASSERT_TRUE(id.ok()) << id.error().message;
  docker::ClientOptions nowhere;
  nowhere.host = "unix://" + dir_ + "/no-engine.sock";
  // Turned off so that creating the client succeeds although no engine answers on that socket.
  nowhere.check_engine = false;
  auto away = docker::Client::create(nowhere);
  ASSERT_TRUE(away.ok()) << away.error().message;

  RemovalBacklog backlog;
  backlog.remove(*away.value(), id.value());
  EXPECT_EQ(backlog.size(), 1u);
  backlog.retry(*away.value());
  EXPECT_EQ(backlog.size(), 1u);
  EXPECT_TRUE(exists(*client_, id.value()));

  backlog.retry(*client_);
  EXPECT_EQ(backlog.size(), 0u);
  EXPECT_FALSE(exists(*client_, id.value()));
}

TEST_F(RemovalBacklogTest, ForgetsContainersThatAreGone) {
  RemovalBacklog backlog;
  // 64 'f' characters make an id that no container has, so the engine answers "not found" and
  // nothing is kept.
  backlog.remove(*client_, std::string(64, 'f'));
  EXPECT_EQ(backlog.size(), 0u);
}

}  // namespace
}  // namespace korvane
