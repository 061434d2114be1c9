/*
 * Supplies the container-test fixture. SetUp builds an Executor that tags every container with a
 * label unique to this process. TearDown asks the engine directly, through its Unix socket, for
 * containers still carrying that label, fails the test if any remain, removes them, and clears the
 * correlation id.
 */
#include "executor/container_testutil.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "docker/endpoint.h"
#include "docker/reference.h"
#include "docker/test_engine.h"
#include "docker/transport.h"
#include "logger/logger.h"
#include "testing/patience.h"

namespace korvane::testing {

std::pair<std::string, std::string> container_label() {
  // The process id in the value keeps parallel test processes from seeing each other's containers.
  return {"korvane-test", "executor-" + std::to_string(::getpid())};
}

std::vector<std::string> labelled_containers() {
  const auto [key, value] = container_label();
  // For example, {"label":["korvane-test=executor-123"]}, URL-escaped into the query. all=1
  // includes stopped containers.
  const std::string filters =
      nlohmann::json({{"label", {key + "=" + value}}}).dump();
  docker::Transport transport(
      docker::Endpoint::unix_socket("/var/run/docker.sock"),
      korvane::testing::kPatience);
  docker::HttpRequest request;
  request.target =
      "/v1.41/containers/json?all=1&filters=" + docker::query_escape(filters);
  request.timeout = korvane::testing::kPatience;
  auto response = transport.perform(request);
  EXPECT_TRUE(response.ok());
  std::vector<std::string> ids;
  if (!response.ok()) return ids;
  EXPECT_EQ(response.value().status, 200) << response.value().body;
  nlohmann::json list =
      nlohmann::json::parse(response.value().body, nullptr, false);
  if (!list.is_array()) return ids;
  // An item without "Id" contributes "".
  for (const auto& item : list) ids.push_back(item.value("Id", ""));
  return ids;
}

void ContainerTest::SetUp() {
  EngineTest::SetUp();
  KORVANE_REQUIRE_ENGINE(client_);
  engine_ = std::make_unique<Executor>(Executor::Labels{container_label()});
}

void ContainerTest::TearDown() {
  if (client_) {
    const std::vector<std::string> left = labelled_containers();
    EXPECT_THAT(left, ::testing::IsEmpty());
    // Leftovers are removed even after the failure, so later tests start without them.
    for (const std::string& id : left) (void)client_->container_remove(id);
  }
  // Cleared so that the next test does not inherit this test's correlation id.
  logger::set_correlation_id(std::nullopt);
  EngineTest::TearDown();
}

ExecutionResult ContainerTest::run(const std::string& alias,
                                   const RequestParameters& params) {
  return engine_->execute_alias(alias, &params);
}

}  // namespace korvane::testing
