// The shared body total: steps that fit pass a waiting head, room comes
// back to the owners that hold least, and an owner above its share while
// another waits is refused.

#include "api/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace korvane::http {
namespace {

using Grant = BodyBudget::Grant;

// A step that fits is taken even while a larger one waits ahead of it.
TEST(BodyBudget, StepThatFitsPassesAWaitingHead) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(budget.take(&a, "ann", 60, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "bob", 50, [] {}), Grant::kWait);
  EXPECT_EQ(budget.take(&c, "cy", 10, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.in_use(), 70u);
  EXPECT_EQ(budget.held_by("cy"), 10u);
}

// Alone, one owner may use the whole total; once another waits, its next
// step is refused and what it gives back goes to the waiter.
TEST(BodyBudget, OwnerAboveItsShareIsShedWhileAnotherWaits) {
  BodyBudget budget(100);
  int a1 = 0, a2 = 0, b = 0;
  int woken_b = 0;
  EXPECT_EQ(budget.take(&a1, "ann", 50, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&a2, "ann", 50, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "bob", 10, [&] { ++woken_b; }), Grant::kWait);
  // ann holds 100 of a share of 50.
  EXPECT_EQ(budget.take(&a1, "ann", 10, [] {}), Grant::kShed);
  budget.give_back(&a1, "ann", 50);  // a1's body ended
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(budget.take(&b, "bob", 10, [] {}), Grant::kTaken);
  // ann at its share, bob no longer waiting: ann goes on.
  EXPECT_EQ(budget.take(&a2, "ann", 10, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.in_use(), 70u);
}

// Below its share an owner goes on while another waits; at its share it
// is refused only while another waits, and a step that does not fit waits.
TEST(BodyBudget, BelowItsShareAnOwnerGoesOnWhileAnotherWaits) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  EXPECT_EQ(budget.take(&a, "ann", 40, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "bob", 70, [] {}), Grant::kWait);
  EXPECT_EQ(budget.take(&a, "ann", 20, [] {}), Grant::kTaken);  // 40 < 50
  EXPECT_EQ(budget.take(&a, "ann", 10, [] {}), Grant::kShed);   // 60 >= 50
  budget.leave(&b);
  EXPECT_EQ(budget.take(&a, "ann", 40, [] {}), Grant::kTaken);  // alone
  EXPECT_EQ(budget.take(&c, "cy", 10, [] {}), Grant::kWait);    // full
  EXPECT_EQ(budget.held_by("cy"), 0u);
}

// Room given back wakes the waiters that may fit, those of the owners
// that hold least first.
TEST(BodyBudget, RoomGoesToThoseHoldingLeastFirst) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  std::vector<std::string> woken;
  EXPECT_EQ(budget.take(&a, "ann", 20, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "bob", 50, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&c, "cy", 20, [] {}), Grant::kTaken);
  int a2 = 0, c2 = 0, d = 0;
  EXPECT_EQ(budget.take(&a2, "ann", 15, [&] { woken.push_back("ann"); }),
            Grant::kWait);
  EXPECT_EQ(budget.take(&d, "dee", 15, [&] { woken.push_back("dee"); }),
            Grant::kWait);
  EXPECT_EQ(budget.take(&c2, "cy", 15, [&] { woken.push_back("cy"); }),
            Grant::kWait);
  budget.give_back(&b, "bob", 20);  // 30 free: room for two of the three
  EXPECT_EQ(woken, (std::vector<std::string>{"dee", "ann"}));
  EXPECT_EQ(budget.take(&d, "dee", 15, [] {}), Grant::kTaken);
}

// An owner waiting at its share is woken when another starts to wait, and
// refused on its next try: otherwise both would wait for good.
TEST(BodyBudget, OwnerWaitingAtItsShareIsWokenToBeShed) {
  BodyBudget budget(100);
  int a1 = 0, a2 = 0, b = 0;
  int woken_a = 0;
  EXPECT_EQ(budget.take(&a1, "ann", 90, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&a2, "ann", 20, [&] { ++woken_a; }), Grant::kWait);
  EXPECT_EQ(budget.take(&b, "bob", 20, [] {}), Grant::kWait);
  EXPECT_EQ(woken_a, 1);
  EXPECT_EQ(budget.take(&a2, "ann", 20, [] {}), Grant::kShed);
}

TEST(BodyBudget, MoreThanTheTotalIsNeverGranted) {
  BodyBudget budget(10);
  int a = 0;
  EXPECT_EQ(budget.take(&a, "ann", 11, [] {}), Grant::kShed);
  EXPECT_EQ(budget.take(&a, "ann", 10, [] {}), Grant::kTaken);
  budget.give_back(&a, "ann", 10);
  budget.give_back(&a, "ann", 10);  // no more than was held comes back
  EXPECT_EQ(budget.in_use(), 0u);
}

// Many threads of several owners, each body taking its room in one step
// from nothing and giving it back, never hold more than the total between
// them: only a body that holds room already may go past it (see below).
TEST(BodyBudget, StepsFromNothingNeverPassTheTotalUnderContention) {
  BodyBudget budget(1000);
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const std::string owner = "user" + std::to_string(t % 3);
      int self = 0;
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bytes = 100 + 50 * t;
        Grant grant;
        while ((grant = budget.take(&self, owner, bytes, [] {})) ==
               Grant::kWait) {
          std::this_thread::yield();
        }
        if (grant == Grant::kShed) continue;
        if ((held += bytes) > 1000) over = true;
        held -= bytes;
        budget.give_back(&self, owner, bytes);
      }
      budget.leave(&self);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget.in_use(), 0u);
}

// Bodies that each hold part of the total and all need more would wait
// for one another for good: one of them goes on past the total, and its
// room, given back when it ends, lets the others go on.
TEST(BodyBudget, PartBodiesThatAllWaitLetOneGoPastTheTotal) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  int woken_b = 0;
  EXPECT_EQ(budget.take(&a, "ann", 50, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "ann", 50, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&c, "ann", 10, [] {}), Grant::kWait);  // holds none
  EXPECT_EQ(budget.take(&a, "ann", 30, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&a, "ann", 20, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "ann", 30, [&] { ++woken_b; }), Grant::kWait);
  EXPECT_EQ(budget.in_use(), 150u);
  budget.give_back(&a, "ann", 100);  // a's request is over
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(budget.take(&b, "ann", 30, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.in_use(), 80u);
}

// When the body past the total ends, a waiting body that holds room is
// woken to go past it in turn, though its step does not fit.
TEST(BodyBudget, TheTurnPastTheTotalIsHandedOn) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  int woken_b = 0, woken_c = 0;
  EXPECT_EQ(budget.take(&a, "ann", 10, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&b, "ann", 45, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&c, "ann", 45, [] {}), Grant::kTaken);
  EXPECT_EQ(budget.take(&a, "ann", 16, [] {}), Grant::kTaken);  // past
  EXPECT_EQ(budget.take(&b, "ann", 30, [&] { ++woken_b; }), Grant::kWait);
  EXPECT_EQ(budget.take(&c, "ann", 30, [&] { ++woken_c; }), Grant::kWait);
  budget.give_back(&a, "ann", 26);
  EXPECT_EQ(woken_b + woken_c, 1);
  EXPECT_EQ(budget.take(woken_b ? &b : &c, "ann", 30, [] {}), Grant::kTaken);
}

}  // namespace
}  // namespace korvane::http
