// The bound on what one run may hold for its answer.

#ifndef KORVANE_EXECUTOR_RUN_MEMORY_LIMIT_H_
#define KORVANE_EXECUTOR_RUN_MEMORY_LIMIT_H_

#include <cstddef>

namespace korvane {

// What one run may hold in memory for its answer: its captured standard
// output and standard error and its collected file and folder outputs
// together, before Base64. Past it the run fails. Large enough for
// outputs of tens of MiB; small enough that a run cannot swell the service.
inline constexpr size_t kRunMemoryLimit = size_t{64} << 20;

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUN_MEMORY_LIMIT_H_
