#include "api/thread_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace korvane::http {
namespace {

// Touches `bytes` of stack below the caller and answers a value that
// depends on all of it, so that nothing is optimised away.
[[gnu::noinline]] int run_deep(std::size_t bytes) {
  char block[1024];
  std::memset(block, static_cast<int>(bytes & 0x7f), sizeof block);
  int sum = block[bytes % sizeof block];
  if (bytes > sizeof block) sum += run_deep(bytes - sizeof block);
  asm volatile("" : : "r"(block) : "memory");
  return sum;
}

TEST(ThreadStack, PagesBelowTheCallerGoBackAndReturnAsNeeded) {
  std::thread([] {
    const int before = run_deep(256 * 1024);
    EXPECT_GE(resident_stack_below(), 200u * 1024);
    release_unused_stack();
    EXPECT_LE(resident_stack_below(), 8u * 1024);
    // The stack grows again as before, and the caller's frames survived.
    EXPECT_EQ(run_deep(256 * 1024), before);
    release_unused_stack();
    EXPECT_EQ(run_deep(64 * 1024), run_deep(64 * 1024));
  }).join();
}

}  // namespace
}  // namespace korvane::http
