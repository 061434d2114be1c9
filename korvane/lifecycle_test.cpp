#include "korvane/lifecycle.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "auth/auth.h"
#include "config/config.h"
#include "korvane/testutil.h"
#include "logger/logger.h"
#include "watcher/config_watcher.h"

namespace korvane {
namespace {

// A front that serves until its graceful shutdown has been asked for a
// given number of times; the first `failures` shutdown calls throw. With
// `start_fails`, start() throws at once instead of serving.
class Front : public ServingFront {
 public:
  explicit Front(int failures = 0, bool start_fails = false)
      : failures_(failures), start_fails_(start_fails) {}
  void start() override {
    std::unique_lock<std::mutex> lock(mutex_);
    started_ = true;
    changed_.notify_all();
    if (start_fails_) throw std::runtime_error("address in use");
    changed_.wait(lock, [&] { return stopped_; });
  }
  void graceful_shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    if (calls_ <= failures_) throw std::runtime_error("stop refused");
    stopped_ = true;
    changed_.notify_all();
  }
  std::size_t active_requests() const override { return 0; }
  bool wait_connections_ended(std::chrono::milliseconds) override {
    return true;
  }
  void wait_started() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool stopped_ = false;
  int calls_ = 0;
  int failures_;
  bool start_fails_;
};

// How many times the loop has logged taking `signum`.
size_t handled(const logger::CaptureSink& sink, int signum) {
  const std::string prefix = signum == SIGHUP   ? "SIGHUP received"
                             : signum == SIGINT ? "SIGINT (Ctrl-C) received"
                                                : "SIGTERM received";
  size_t n = 0;
  for (const auto& line : sink.lines()) n += line.text.starts_with(prefix);
  return n;
}

// Sends signals to the main thread once the front serves.
class Sender {
 public:
  Sender(Front& front, std::vector<int> signals,
         const logger::CaptureSink& sink)
      : main_(pthread_self()), thread_([this, &front, signals, &sink] {
          front.wait_started();
          for (int signum : signals) {
            const size_t before = handled(sink, signum);
            pthread_kill(main_, signum);
            // One at a time: the next goes once this one was taken, as two
            // pending signals of one kind would merge into one.
            testutil::eventually(
                [&] { return handled(sink, signum) > before; });
          }
        }) {}
  ~Sender() { thread_.join(); }

 private:
  pthread_t main_;
  std::thread thread_;
};

std::vector<std::string> texts(const logger::CaptureSink& sink) {
  std::vector<std::string> out;
  for (const auto& line : sink.lines()) out.push_back(line.text);
  return out;
}

TEST(LifecycleTest, SigtermShutsDownAndEndsServing) {
  logger::CaptureSink sink;
  SignalLoop signals;
  Front front;
  ConfigWatcher watcher;
  {
    Sender sender(front, {SIGTERM}, sink);
    serve_until_shutdown(signals, front, watcher, config(), auth());
  }
  EXPECT_TRUE(signals.wait_for_shutdown_threads(testutil::kPatience));
  EXPECT_THAT(texts(sink),
              ::testing::ElementsAre(
                  "SIGTERM received \u2014 initiating graceful shutdown",
                  "Korvane shutdown complete"));
}

TEST(LifecycleTest, SighupReloadsAndSigintRepeatsAFailedShutdown) {
  logger::CaptureSink sink;
  SignalLoop signals;
  Front front(/*failures=*/1);
  ConfigWatcher watcher;
  {
    Sender sender(front, {SIGHUP, SIGINT, SIGINT}, sink);
    serve_until_shutdown(signals, front, watcher, config(), auth());
  }
  EXPECT_TRUE(signals.wait_for_shutdown_threads(testutil::kPatience));
  std::vector<std::string> got = texts(sink);
  // The reload of the process-wide configuration reports on both
  // directories, whatever they hold on this machine.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0],
            "SIGHUP received \u2014 reopening log files and reloading "
            "configuration");
  EXPECT_THAT(got[1], ::testing::StartsWith("Auth "));
  EXPECT_THAT(got, ::testing::Contains(::testing::StartsWith("Alias ")));
  EXPECT_THAT(got,
              ::testing::Contains("Graceful shutdown error: stop refused"));
  EXPECT_EQ(std::count(got.begin(), got.end(),
                       "SIGINT (Ctrl-C) received \u2014 initiating graceful "
                       "shutdown"),
            2);
  // The refused first shutdown runs on a thread of its own and may log its
  // failure after the second one has ended the serving.
  EXPECT_THAT(got, ::testing::Contains("Korvane shutdown complete"));
  EXPECT_EQ(front.calls(), 2);
}

TEST(LifecycleTest, AFailedStartIsRethrownWithoutTheLastLine) {
  struct Broken : ServingFront {
    void start() override { throw std::runtime_error("address in use"); }
    void graceful_shutdown() override {}
    std::size_t active_requests() const override { return 0; }
    bool wait_connections_ended(std::chrono::milliseconds) override {
      return true;
    }
  } front;
  logger::CaptureSink sink;
  SignalLoop signals;
  ConfigWatcher watcher;
  EXPECT_THROW(serve_until_shutdown(signals, front, watcher, config(), auth()),
               std::runtime_error);
  EXPECT_FALSE(sink.contains("Korvane shutdown complete"));
}

// Puts a write-only /dev/null in place of this process's signalfd, so
// that the loop's next read of it fails (EBADF) in the real kernel.
// Answers false when no signalfd was found.
bool break_signal_descriptor() {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) != "anon_inode:[signalfd]") {
      continue;
    }
    const int target = std::stoi(entry.path().filename().string());
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    const bool replaced = ::dup3(null, target, O_CLOEXEC) == target;
    ::close(null);
    return replaced;
  }
  return false;
}

TEST(LifecycleTest, ABrokenLoopStopsServingAndReportsItsOwnFailure) {
  struct Case {
    int shutdown_failures;
    bool start_fails;
    int calls;  // of graceful_shutdown
  };
  // A shutdown that keeps failing is tried until the server has ended.
  const Case cases[] = {
      {0, false, 1}, {1, false, 2}, {2, false, 3}, {1000, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.shutdown_failures << " " << c.start_fails);
    logger::CaptureSink sink;
    SignalLoop signals;
    Front front(c.shutdown_failures, c.start_fails);
    ConfigWatcher watcher;
    ASSERT_TRUE(break_signal_descriptor());
    // The serving thread is joined before the loop's failure comes out.
    EXPECT_THROW(
        {
          try {
            serve_until_shutdown(signals, front, watcher, config(), auth());
          } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), EBADF);
            throw;
          }
        },
        std::system_error);
    EXPECT_EQ(front.calls(), c.calls);
    std::vector<std::string> got = texts(sink);
    EXPECT_EQ(std::count(got.begin(), got.end(),
                         "Graceful shutdown error: stop refused"),
              std::min(c.calls, c.shutdown_failures));
    EXPECT_FALSE(sink.contains("Korvane shutdown complete"));
  }
}

}  // namespace
}  // namespace korvane
