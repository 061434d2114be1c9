#include "executor/answer_memory.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(AnswerMemoryTest, OneLeaseAtATimeRunsOverAndOthersWaitForRoom) {
  AnswerMemory memory(1000, 20ms);
  std::unique_ptr<AnswerMemory::Lease> a = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> b = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> c = memory.enter();
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->take(800));
  EXPECT_TRUE(b->take(300));  // no room: b runs over
  EXPECT_EQ(memory.in_use(), 1100u);
  EXPECT_FALSE(c->take(100));  // b is running over already
  EXPECT_EQ(c->held(), 0u);
  EXPECT_TRUE(b->take(kRunMemoryLimit - 100));  // up to one answer over
  EXPECT_FALSE(b->take(1));
  // Past the total nobody new starts.
  EXPECT_EQ(memory.enter(), nullptr);
  b.reset();
  a->give_back(800);
  EXPECT_TRUE(c->take(100));
  EXPECT_TRUE(a->hold(50));
  EXPECT_EQ(memory.in_use(), 150u);
  EXPECT_EQ(memory.peak(), 1000 + kRunMemoryLimit);
  a.reset();
  c.reset();
  EXPECT_EQ(memory.in_use(), 0u);
}

TEST(AnswerMemoryTest, AWaitingLeaseGetsRoomWhenAnotherGivesBack) {
  AnswerMemory memory(1000, std::chrono::minutes(5));
  std::unique_ptr<AnswerMemory::Lease> a = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> b = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> c = memory.enter();
  ASSERT_TRUE(a->take(1000));
  ASSERT_TRUE(b->take(10));  // over
  std::future<bool> waiting =
      std::async(std::launch::async, [&] { return c->take(500); });
  // Whether or not c is waiting yet, giving back lets it in.
  std::this_thread::yield();
  a.reset();
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(memory.in_use(), 510u);
  // A full budget lets a new run in once room comes back.
  ASSERT_TRUE(c->take(490));
  std::future<std::unique_ptr<AnswerMemory::Lease>> entering =
      std::async(std::launch::async, [&] { return memory.enter(); });
  b.reset();
  EXPECT_NE(entering.get(), nullptr);
}

TEST(AnswerMemoryTest, ATakePastItsDeadlineWaitsNoLonger) {
  AnswerMemory memory(100, std::chrono::minutes(5));
  std::unique_ptr<AnswerMemory::Lease> a = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> b = memory.enter();
  std::unique_ptr<AnswerMemory::Lease> c = memory.enter();
  ASSERT_TRUE(a->take(100));
  ASSERT_TRUE(b->take(1));
  EXPECT_FALSE(c->take(1, AnswerMemory::Clock::now()));
}

}  // namespace
}  // namespace korvane
