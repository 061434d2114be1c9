/*
 * Raises the soft open-files limit and keeps, from the first call only, the limit it found, for
 * children.
 */
#include "core/open_files.h"

#include <algorithm>
#include <atomic>

namespace korvane {
namespace {

rlimit recorded_limit{};
std::atomic<bool> recorded{false};

}  // namespace

void raise_open_files_limit(rlim_t most) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return;
  if (!recorded.load(std::memory_order_acquire)) {
    recorded_limit = files;
    recorded.store(true, std::memory_order_release);
  }
  // With a hard limit of 4096 and most 65536, wanted is 4096; a soft limit already at or above it
  // stays.
  const rlim_t wanted = std::min<rlim_t>(files.rlim_max, most);
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

const rlimit* child_open_files_limit() {
  return recorded.load(std::memory_order_acquire) ? &recorded_limit : nullptr;
}

}  // namespace korvane
