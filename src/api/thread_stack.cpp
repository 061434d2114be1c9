#include "api/thread_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace korvane::http {
namespace {

// Room kept below the caller's frame for the frames of madvise() itself
// (and of a sanitizer's wrapper around it).
constexpr std::uintptr_t kMargin = 2048;

// The lowest address of the calling thread's usable stack; 0 when unknown.
std::uintptr_t stack_low() {
  thread_local const std::uintptr_t low = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
      return std::uintptr_t{0};
    void* addr = nullptr;
    std::size_t size = 0;
    const int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    return rc == 0 ? reinterpret_cast<std::uintptr_t>(addr) : std::uintptr_t{0};
  }();
  return low;
}

// The page-aligned end of the range below the caller that may go.
std::uintptr_t unused_top(const void* frame) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(frame);
  return at > kMargin ? (at - kMargin) & ~(page - 1) : 0;
}

}  // namespace

void release_unused_stack() noexcept {
  const std::uintptr_t low = stack_low();
  volatile char here = 0;
  const std::uintptr_t top = unused_top(const_cast<const char*>(&here));
  if (low == 0 || top <= low) return;
  ::madvise(reinterpret_cast<void*>(low), top - low, MADV_DONTNEED);
}

std::size_t resident_stack_below() noexcept {
  const std::uintptr_t low = stack_low();
  volatile char here = 0;
  const std::uintptr_t top = unused_top(const_cast<const char*>(&here));
  if (low == 0 || top <= low) return 0;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((top - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), top - low, pages.data()) != 0) {
    return 0;
  }
  std::size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) != 0 ? page : 0;
  return resident;
}

}  // namespace korvane::http
