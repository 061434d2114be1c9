// The shared body total: first come, first served, and a waiter woken
// only when it may try again.

#include "api/body_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvane::http {
namespace {

TEST(BodyBudget, GrantsWhatFitsAndQueuesTheRestInOrder) {
  BodyBudget budget(100);
  int a = 0, b = 0, c = 0;
  int woken_b = 0, woken_c = 0;
  EXPECT_TRUE(budget.take(&a, 60, [] {}));
  EXPECT_FALSE(budget.take(&b, 50, [&] { ++woken_b; }));
  // c would fit, but b came first: no overtaking.
  EXPECT_FALSE(budget.take(&c, 10, [&] { ++woken_c; }));
  EXPECT_EQ(budget.in_use(), 60u);
  budget.give_back(60);
  EXPECT_EQ(woken_b, 1);
  EXPECT_EQ(woken_c, 0);
  EXPECT_FALSE(budget.take(&c, 10, [] {}));  // still behind b
  EXPECT_TRUE(budget.take(&b, 50, [] {}));
  EXPECT_EQ(woken_c, 1);  // what is left may fit the next one
  EXPECT_TRUE(budget.take(&c, 10, [] {}));
  EXPECT_EQ(budget.in_use(), 60u);
}

TEST(BodyBudget, LeavingTheHeadWakesTheNext) {
  BodyBudget budget(10);
  int a = 0, b = 0, c = 0;
  int woken_c = 0;
  EXPECT_TRUE(budget.take(&a, 10, [] {}));
  EXPECT_FALSE(budget.take(&b, 5, [] {}));
  EXPECT_FALSE(budget.take(&c, 5, [&] { ++woken_c; }));
  budget.leave(&c);  // not the head: nobody is woken
  EXPECT_EQ(woken_c, 0);
  EXPECT_FALSE(budget.take(&c, 5, [&] { ++woken_c; }));
  budget.leave(&b);
  EXPECT_EQ(woken_c, 1);
  budget.leave(&b);  // not queued any more: nothing happens
}

TEST(BodyBudget, MoreThanTheTotalIsNeverGranted) {
  BodyBudget budget(10);
  int a = 0;
  EXPECT_FALSE(budget.take(&a, 11, [] {}));
  budget.give_back(0);
  EXPECT_FALSE(budget.take(&a, 11, [] {}));
  budget.leave(&a);
  EXPECT_TRUE(budget.take(&a, 10, [] {}));
}

// Many threads taking and giving back never hold more than the total
// between them.
TEST(BodyBudget, NeverExceedsTheTotalUnderContention) {
  BodyBudget budget(1000);
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> over{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::atomic<bool> woken{true};
      for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bytes = 100 + 50 * t;
        while (!budget.take(&woken, bytes, [&] { woken = true; })) {
          std::this_thread::yield();
        }
        if ((held += bytes) > 1000) over = true;
        held -= bytes;
        budget.give_back(bytes);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(over);
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace korvane::http
