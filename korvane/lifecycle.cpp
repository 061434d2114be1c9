/*
 * Runs the server on a thread of its own while the main thread reads the service signals from a
 * signalfd and acts on them between polls. serve_until_shutdown ties these together: a DoneEvent
 * raised when start() returns wakes SignalLoop::wait, which then answers 0 and ends the loop.
 * Shutdown threads started by SIGTERM or SIGINT are counted in running_ and stored in threads_
 * under mutex_; done_ is notified as each ends, and both the destructor and
 * wait_for_shutdown_threads wait for running_ to reach zero before joining.
 */
#include "korvane/lifecycle.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "config/config.h"
#include "config/log_reopen.h"
#include "executor/orphans.h"
#include "logger/logger.h"
#include "watcher/config_watcher.h"
#include "watcher/reload.h"

namespace korvane {

namespace {

// The one set that SignalLoop both blocks and reads through its signalfd; SIGCHLD joins it only
// when the process reaps orphans.
sigset_t service_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  if (reaps_orphans()) sigaddset(&set, SIGCHLD);
  return set;
}

[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Rethrowing is how the captured exception's type is recovered: what() for a std::exception, a
// fixed text for anything else.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// An eventfd that the serving thread raises when start() has returned.
class DoneEvent {
 public:
  // The counter starts at 0, so poll sees the descriptor unreadable until raise().
  DoneEvent() : fd_(::eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0) throw_errno("eventfd");
  }
  ~DoneEvent() { ::close(fd_); }
  int fd() const { return fd_; }
  // Nothing ever reads the counter back, so once raised it stays readable for every later poll.
  void raise() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
  }
  // Waits up to `limit` for raise(); answers whether it came (it stays
  // raised).
  bool wait_for(std::chrono::milliseconds limit) const {
    pollfd watch = {fd_, POLLIN, 0};
    // A timeout (0) and an error such as EINTR (-1) both answer false.
    int n = ::poll(&watch, 1, static_cast<int>(limit.count()));
    return n > 0;
  }

 private:
  int fd_;
};

// Shuts `front` down gracefully, repeating a shutdown that fails (each
// failure logged as a shutdown thread logs it) until one returns or the
// serving thread, whose end raises `served`, has ended, so that it can be
// joined. Never throws.
void stop_serving(ServingFront& front, const DoneEvent& served) noexcept {
  // Each pass ends either after a shutdown that returned or after the serving thread raised
  // `served`; a throwing logger is swallowed to keep noexcept.
  while (true) {
    try {
      front.graceful_shutdown();
      return;
    } catch (...) {
      try {
        logger::error("Graceful shutdown error: " +
                      failure_text(std::current_exception()));
      } catch (...) {
      }
    }
    // A failure that repeats at once must not spin.
    if (served.wait_for(std::chrono::seconds(1))) return;
  }
}

}  // namespace

void reset_inherited_signals() noexcept {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

bool reaps_orphans() { return ::getpid() == 1; }

void prepare_orphan_reaping() {
  if (!reaps_orphans()) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Orphans that ended while a run's shell hid them are looked at again.
  track_run_shells([] { ::kill(::getpid(), SIGCHLD); });
}

SignalLoop::SignalLoop() {
  sigset_t set = service_signals();
  // pthread_sigmask returns its error rather than setting errno, so rc is passed on. The block
  // must come before signalfd, or SIGTERM would still take its default action instead of waiting
  // in the descriptor.
  int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "sigmask");
  fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd_ < 0) throw_errno("signalfd");
}

SignalLoop::~SignalLoop() {
  std::vector<std::thread> threads;
  {
    MutexLock lock(mutex_);
    while (running_ != 0) done_.wait(mutex_);
    // The threads are moved out so they are joined without holding mutex_; each has already
    // decremented running_ and only has to return.
    threads = std::move(threads_);
  }
  for (std::thread& thread : threads) thread.join();
  if (fd_ >= 0) ::close(fd_);
}

int SignalLoop::wait(int done_fd) {
  while (true) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {done_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("poll");
    // The signalfd is checked first, so a signal pending when the server ends is still answered
    // before the 0 for `done_fd`; a short read or EAGAIN just polls again.
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info{};
      ssize_t got = ::read(fd_, &info, sizeof info);
      if (got == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
      if (got < 0 && errno != EINTR && errno != EAGAIN) throw_errno("read");
      continue;
    }
    // Any event on `done_fd`, POLLHUP or POLLERR included, counts as the server's end.
    if (fds[1].revents != 0) return 0;
  }
}

void on_sighup(Config& config, Auth& auth, ConfigWatcher& watcher) {
  logger::info(
      "SIGHUP received \u2014 reopening log files and reloading "
      "configuration");
  // Each step has its own try, so a failed log reopen or watcher note still leaves the reload to
  // run.
  try {
    reopen_logs_recorded(config);
  } catch (...) {
    logger::error("Log reopen failed: " +
                  failure_text(std::current_exception()));
  }
  try {
    watcher.note_reload();
  } catch (...) {
    logger::error("Configuration watcher: " +
                  failure_text(std::current_exception()));
  }
  do_reload(config, auth);
}

void SignalLoop::shut_down(ServingFront& front) noexcept {
  try {
    front.graceful_shutdown();
  } catch (...) {
    logger::error("Graceful shutdown error: " +
                  failure_text(std::current_exception()));
  }
  // The decrement and notify come after graceful_shutdown has returned or failed, so waiters see
  // zero only when every shutdown call is over.
  MutexLock lock(mutex_);
  --running_;
  done_.notify_all();
}

void SignalLoop::start_shutdown(ServingFront& front) noexcept {
  MutexLock lock(mutex_);
  try {
    // Room first: a thread once started is always kept.
    threads_.reserve(threads_.size() + 1);
    threads_.emplace_back(&SignalLoop::shut_down, this, std::ref(front));
    ++running_;
  } catch (...) {
    logger::error("Graceful shutdown error: " +
                  failure_text(std::current_exception()));
  }
}

bool SignalLoop::wait_for_shutdown_threads(std::chrono::milliseconds limit) {
  // The deadline is fixed once, so repeated wake-ups do not extend it; false leaves threads_ for a
  // later call or the destructor.
  const auto until = std::chrono::steady_clock::now() + limit;
  std::vector<std::thread> ended;
  {
    MutexLock lock(mutex_);
    while (running_ != 0) {
      if (!done_.wait_until(mutex_, until) && running_ != 0) return false;
    }
    ended = std::move(threads_);
  }
  // Each has only its return left.
  for (std::thread& thread : ended) thread.join();
  return true;
}

void on_sigterm(int signum, ConfigWatcher& watcher, ServingFront& front,
                SignalLoop& signals) {
  std::string name = signum == SIGINT ? "SIGINT (Ctrl-C)" : "SIGTERM";
  logger::info(name + " received \u2014 initiating graceful shutdown");
  try {
    watcher.stop();
  } catch (...) {
    logger::error("Configuration watcher stop failed: " +
                  failure_text(std::current_exception()));
  }
  signals.start_shutdown(front);
}

void serve_until_shutdown(SignalLoop& signals, ServingFront& front,
                          ConfigWatcher& watcher, Config& config, Auth& auth) {
  // `failure` is written before done.raise() and read only after serving.join().
  DoneEvent done;
  std::exception_ptr failure;
  std::thread serving([&] {
    try {
      front.start();
    } catch (...) {
      failure = std::current_exception();
    }
    done.raise();
  });
  try {
    // The loop ends when wait answers 0; SIGHUP and SIGCHLD are handled inline on this thread.
    while (int signum = signals.wait(done.fd())) {
      if (signum == SIGHUP) {
        on_sighup(config, auth, watcher);
      } else if (signum == SIGCHLD) {
        reap_orphans();
      } else {
        on_sigterm(signum, watcher, front, signals);
      }
    }
  } catch (...) {
    // The loop itself broke: no signal can stop the server any more, so
    // stop it here before reporting what broke the loop.
    const std::exception_ptr broken = std::current_exception();
    // Because stop_serving returns once the serving thread has ended, the join cannot wait
    // forever; anything start() threw is dropped in favour of the loop's own failure.
    stop_serving(front, done);
    serving.join();
    std::rethrow_exception(broken);
  }
  serving.join();
  if (failure) std::rethrow_exception(failure);
  logger::info("Korvane shutdown complete");
}

}  // namespace korvane
