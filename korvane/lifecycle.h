// The running service's main loop: the signals SIGHUP, SIGTERM and SIGINT
// (and SIGCHLD when the service is PID 1) reach the main thread through a
// signalfd and are handled there, in ordinary code, between waits; the
// server runs on a serving thread of its own, and its end also wakes the
// loop.
//
// SIGHUP reopens the log files and reloads the auth and alias directories.
// SIGTERM and SIGINT log their line, stop the configuration watcher (which
// does not wait for a reload of its own in progress) and start one
// shutdown thread each, which shuts the server down gracefully; the
// signal loop owns those threads and joins them.
// Every signal repeats its whole action.

#ifndef KORVANE_KORVANE_LIFECYCLE_H_
#define KORVANE_KORVANE_LIFECYCLE_H_

#include <chrono>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "korvane/serve.h"

namespace korvane {

class Auth;
class Config;
class ConfigWatcher;

// Undoes what the starting parent may have left that the service relies
// on: SIGCHLD back to its default disposition (ignored, the kernel would
// reap every run's shell and its exit status would be lost) and an empty
// signal mask for the calling thread. Call first thing in main, before
// any thread or child exists. Never throws.
void reset_inherited_signals() noexcept;

// Whether the service is the first process of its PID namespace (a
// container's), which inherits every orphan and must reap them.
bool reaps_orphans();
// When it is, blocks SIGCHLD in the calling thread, so that the signal
// waits for the main loop, which reaps orphans then (see
// executor/orphans.h), and starts recording runs' shells. Call before any
// thread starts, so that all inherit the mask.
void prepare_orphan_reaping();

// The three signals, blocked and read through a signalfd.
class SignalLoop {
 public:
  // Blocks SIGHUP, SIGTERM and SIGINT (and SIGCHLD when reaps_orphans())
  // in the calling thread (threads made
  // after this inherit the mask) and opens the signalfd. Signals that
  // arrive from here on wait for wait(). Throws std::system_error.
  SignalLoop();
  // Waits for the shutdown threads still running (each ends within the
  // server's graceful limit) and joins them; closes the descriptor. The
  // signals stay blocked.
  ~SignalLoop();
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;

  // Waits for the next signal or for `done_fd` to become readable; answers
  // the signal number, or 0 for `done_fd`. Throws std::system_error.
  int wait(int done_fd);

  // Starts a shutdown thread that calls front.graceful_shutdown() (a
  // failure there is logged after "Graceful shutdown error: "). `front`
  // must outlive the thread. Never throws.
  void start_shutdown(ServingFront& front) noexcept EXCLUDES(mutex_);

  // Waits up to `limit` for the shutdown threads started so far to end and
  // joins them; answers whether none is left. Thread-safe.
  bool wait_for_shutdown_threads(std::chrono::milliseconds limit)
      EXCLUDES(mutex_);

 private:
  void shut_down(ServingFront& front) noexcept EXCLUDES(mutex_);

  int fd_ = -1;
  Mutex mutex_;
  CondVar done_;  // a shutdown thread has ended
  int running_ GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> threads_ GUARDED_BY(mutex_);
};

// The SIGHUP action: logs "SIGHUP received — reopening log files and
// reloading configuration", reopens the log files of `config` (a failure
// is logged after "Log reopen failed: "), tells `watcher` that the
// directories are about to be read (so it does not repeat the reload) and
// reloads `config` and `auth` through do_reload. Never throws.
void on_sighup(Config& config, Auth& auth, ConfigWatcher& watcher);

// The SIGTERM/SIGINT action: logs "SIGINT (Ctrl-C) received — initiating
// graceful shutdown" (for SIGINT) or "SIGTERM received — ..." (any other
// number), stops `watcher`, and starts a shutdown thread of `signals`
// (SignalLoop::start_shutdown). Returns at once. Never throws.
void on_sigterm(int signum, ConfigWatcher& watcher, ServingFront& front,
                SignalLoop& signals);

// Runs front.start() on a serving thread and handles the signals on the
// calling (main) thread until start() returns, a SIGHUP reloading `config`
// and `auth` (see on_sighup); then logs "Korvane shutdown
// complete". Rethrows what start() threw (the line is then not logged).
// When waiting for signals itself fails (std::system_error), shuts the
// server down gracefully on the calling thread (a failed shutdown is
// logged after "Graceful shutdown error: " and repeated until one
// returns), joins the serving thread and rethrows that first failure.
void serve_until_shutdown(SignalLoop& signals, ServingFront& front,
                          ConfigWatcher& watcher, Config& config, Auth& auth);

}  // namespace korvane

#endif  // KORVANE_KORVANE_LIFECYCLE_H_
