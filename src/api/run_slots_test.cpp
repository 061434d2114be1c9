// Run slots: a slot given back goes to the waiting user holding fewest,
// patience runs out with no slot, and a full queue makes room for a user
// with fewer requests.

#include "api/run_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "testing/patience.h"

namespace korvane {
namespace {

using Clock = RunSlots::Clock;

Clock::time_point far() { return Clock::now() + korvane::testing::kPatience; }

// Waits until `n` requests wait for a slot.
void wait_for_waiters(const RunSlots& slots, std::size_t n) {
  const auto end = far();
  while (slots.waiting() != n && Clock::now() < end) std::this_thread::yield();
  ASSERT_EQ(slots.waiting(), n);
}

// Two of ann's requests and then one of bob's wait for ann's slots: the
// first slot given back goes to bob, who holds none, not to ann's older
// waiter.
TEST(RunSlots, SlotGoesToTheWaitingUserHoldingFewest) {
  RunSlots slots(2, 10);
  RunSlots::Slot a1 = slots.acquire("ann", far());
  RunSlots::Slot a2 = slots.acquire("ann", far());
  ASSERT_TRUE(a1 && a2);
  auto ann3 = std::async(std::launch::async,
                         [&] { return bool(slots.acquire("ann", far())); });
  wait_for_waiters(slots, 1);
  std::promise<void> bob_may_end;
  auto bob = std::async(std::launch::async, [&] {
    RunSlots::Slot s = slots.acquire("bob", far());
    const bool got = bool(s);
    bob_may_end.get_future().wait();
    return got;
  });
  wait_for_waiters(slots, 2);
  a1.reset();
  wait_for_waiters(slots, 1);  // bob took it
  EXPECT_EQ(slots.held_by("bob"), 1u);
  EXPECT_EQ(slots.held_by("ann"), 1u);
  bob_may_end.set_value();
  EXPECT_TRUE(bob.get());
  EXPECT_TRUE(ann3.get());  // bob's slot came back to ann
  a2.reset();
  EXPECT_EQ(slots.in_use(), 0u);
}

// A request that finds no slot within its patience gets none.
TEST(RunSlots, PatienceRunsOutWithoutASlot) {
  RunSlots slots(1, 10);
  RunSlots::Slot held = slots.acquire("ann", far());
  ASSERT_TRUE(held);
  EXPECT_FALSE(
      slots.acquire("bob", Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(slots.waiting(), 0u);
  held.reset();
  EXPECT_TRUE(slots.acquire("bob", Clock::now()));
}

// The queue is full of ann's requests: bob's newcomer displaces ann's
// newest waiter; ann's own newcomer is refused at once.
TEST(RunSlots, FullQueueMakesRoomForTheUserWithFewer) {
  RunSlots slots(1, 2);
  RunSlots::Slot held = slots.acquire("ann", far());
  auto older = std::async(std::launch::async,
                          [&] { return bool(slots.acquire("ann", far())); });
  wait_for_waiters(slots, 1);
  auto newer = std::async(std::launch::async,
                          [&] { return bool(slots.acquire("ann", far())); });
  wait_for_waiters(slots, 2);
  EXPECT_FALSE(slots.acquire("ann", far()));  // refused at once
  auto bob = std::async(std::launch::async,
                        [&] { return bool(slots.acquire("bob", far())); });
  EXPECT_FALSE(newer.get());  // displaced
  wait_for_waiters(slots, 2);
  held.reset();  // to ann's older, then, once it ends, to bob
  EXPECT_TRUE(bob.get());
  EXPECT_TRUE(older.get());
}

// Many threads of several users never hold more than the slots.
TEST(RunSlots, NeverMoreThanTheSlots) {
  RunSlots slots(3, 100);
  std::atomic<int> running{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        RunSlots::Slot s = slots.acquire("user" + std::to_string(t % 4), far());
        if (!s) continue;
        if (++running > 3) over = true;
        --running;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(slots.in_use(), 0u);
}

}  // namespace
}  // namespace korvane
