// Running a container alias through the Docker Engine.

#include "executor/executor.h"

namespace korvane {

ExecutionResult Executor::_execute_container(const AliasDefinition&,
                                             const RequestParameters&) {
  return ExecutionResult::failure(
      "Docker not available: container runs are not built yet");
}

}  // namespace korvane
