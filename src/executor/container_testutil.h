// Test fixture for container runs: the engine settings of EngineTest, an
// executor that labels every container it starts, and the check that no
// labelled container outlives a test.

#ifndef KORVANE_EXECUTOR_CONTAINER_TESTUTIL_H_
#define KORVANE_EXECUTOR_CONTAINER_TESTUTIL_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "docker/client.h"
#include "executor/executor.h"
#include "executor/executor_testutil.h"

namespace korvane::testing {

// "korvane-test" = "executor-<pid>": unique to this test process.
std::pair<std::string, std::string> container_label();

// Ids of every container (running or not) that carries container_label().
std::vector<std::string> labelled_containers();

class ContainerTest : public EngineTest {
 protected:
  // Skips (fails under CI=true) without the local engine and test image.
  void SetUp() override;
  // Fails when a labelled container is left; removes it then.
  void TearDown() override;

  ExecutionResult run(const std::string& alias,
                      const RequestParameters& params = {});

  std::shared_ptr<docker::Client> client_;
  std::unique_ptr<Executor> engine_;
};

}  // namespace korvane::testing

#endif  // KORVANE_EXECUTOR_CONTAINER_TESTUTIL_H_
