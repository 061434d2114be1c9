/*
 * Reads the full-run switch from the environment and lifts the open-file soft limit to the hard
 * limit.
 */
#include "tests/soak/soak_run.h"

#include <cstdlib>
#include <string_view>

namespace korvane::soak {

bool full_run() {
  const char* flag = std::getenv("KORVANE_SOAK_FULL");
  // Only exactly "1" counts; unset, "0" or "true" give the short run.
  return flag != nullptr && std::string_view(flag) == "1";
}

rlim_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  files.rlim_cur = files.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return files.rlim_cur;
}

}  // namespace korvane::soak
