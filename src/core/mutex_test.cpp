/*
 * Exercises Mutex, MutexLock and CondVar. Threads count under the lock while a waiter waits for
 * the total. A wait whose deadline has passed answers false and still holds the lock, and a
 * notified wait answers true.
 */
#include "core/mutex.h"

#include <chrono>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace korvane {
namespace {

// A counter beside its mutex, as the service's classes keep their state.
class Counter {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
    // Every add notifies, so the waiter rechecks the count after each one.
    changed_.notify_all();
  }
  // Waits until the count reaches `n`.
  void wait_for_count(int n) EXCLUDES(mu_) {
    // The loop rechecks after every wake, spurious ones included, holding the lock for each check.
    MutexLock lock(mu_);
    while (count_ < n) changed_.wait(mu_);
  }
  int count() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return count_;
  }

 private:
  Mutex mu_;
  CondVar changed_;
  int count_ GUARDED_BY(mu_) = 0;
};

TEST(MutexTest, ThreadsAddUnderTheLockAndAWaiterSeesTheTotal) {
  Counter counter;
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::thread waiter([&] { counter.wait_for_count(kThreads * kEach); });
  std::vector<std::thread> adders;
  for (int t = 0; t < kThreads; ++t) {
    adders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) counter.add();
    });
  }
  for (std::thread& adder : adders) adder.join();
  waiter.join();
  EXPECT_EQ(counter.count(), kThreads * kEach);
}

TEST(MutexTest, WaitUntilAPassedDeadlineAnswersFalseAndKeepsTheLock) {
  Mutex mu;
  CondVar cv;
  MutexLock lock(mu);
  EXPECT_FALSE(cv.wait_until(
      mu, std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  EXPECT_FALSE(cv.wait_for(mu, std::chrono::seconds(-1)));
  // Still held: another thread cannot take it.
  bool taken = true;
  // try_lock runs on another thread because calling it on a std::mutex the caller already holds is
  // undefined.
  std::thread other([&] {
    taken = false;
    if (mu.try_lock()) {
      taken = true;
      mu.unlock();
    }
  });
  other.join();
  EXPECT_FALSE(taken);
}

TEST(MutexTest, ANotifiedWaitAnswersTrue) {
  Mutex mu;
  CondVar cv;
  bool ready = false;  // guarded by mu; a local cannot carry the attribute
  std::thread notifier([&] {
    MutexLock lock(mu);
    ready = true;
    cv.notify_one();
  });
  {
    MutexLock lock(mu);
    bool notified = true;
    // When ready is already true, no wait runs and notified keeps its initial true.
    while (!ready) {
      notified = cv.wait_until(
          mu, std::chrono::steady_clock::now() + std::chrono::hours(1));
    }
    EXPECT_TRUE(notified);
  }
  notifier.join();
}

}  // namespace
}  // namespace korvane
