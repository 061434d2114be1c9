// The whole life of the service process on its main thread: command line,
// settings, logging, the auth and alias directories, the start-up checks
// in their fixed order, optional detach, the configuration watcher, the
// PID file, the health record, the signal loop and serving; and the one
// object that owns every part of it.

#ifndef KORVANE_KORVANE_SERVICE_H_
#define KORVANE_KORVANE_SERVICE_H_

#include <memory>
#include <optional>
#include <string>

#include "api/api.h"
#include "auth/auth.h"
#include "config/config.h"
#include "core/instance_slot.h"
#include "executor/answer_memory.h"
#include "executor/executor.h"
#include "korvane/lifecycle.h"
#include "korvane/serve.h"
#include "warmcache/refresh.h"
#include "watcher/config_watcher.h"

namespace korvane {

// The parts of the running service, made in the order in which each needs
// the one before (the engine, the API and its front only once start-up has
// ended) and installed for their modules' facade functions (config(),
// auth(), ...). Destroyed in reverse: the shutdown threads joined first,
// then the server's threads, the engine, the watcher's thread, the image
// pulls (cancelled and joined), and the rest. Main thread only, one per
// process.
class Service {
 public:
  Service();
  // Joins every thread the service started, waiting for those still
  // running; not to be destroyed when needs_quick_exit() says so.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Runs the service and answers the exit status: 0 after a normal
  // shutdown, --help, --version, and in the processes that detaching
  // leaves behind; 1 for a fatal start-up error; 2 for a usage error.
  // Throws what a step raises beyond its error lists (the caller reports
  // it, status 1). Once.
  int run(int argc, char** argv);

  // Whether serving left threads that did not end within their bounded
  // waits (a shutdown thread still waiting, requests still running after
  // a shutdown that timed out, an answer its client does not take, or a
  // watcher reload still pulling an image): the process then ends
  // without destroying the service.
  bool needs_quick_exit() const;

 private:
  // Serving: the engine, the API and the signal loop, then the main loop.
  int serve(bool detached);

  Config config_;
  InstanceSlot<Config>::Scope config_installed_{config_slot(), config_};
  Auth auth_{config_};
  InstanceSlot<Auth>::Scope auth_installed_{auth_slot(), auth_};
  AnswerMemory answers_;
  InstanceSlot<AnswerMemory>::Scope answers_installed_{AnswerMemory::slot(),
                                                       answers_};
  ImagePulls pulls_;
  InstanceSlot<ImagePulls>::Scope pulls_installed_{image_pulls_slot(), pulls_};
  ConfigWatcher watcher_;
  InstanceSlot<ConfigWatcher>::Scope watcher_installed_{config_watcher_slot(),
                                                        watcher_};
  std::optional<Executor> executor_;
  std::optional<InstanceSlot<Executor>::Scope> executor_installed_;
  std::optional<API> api_;
  std::optional<InstanceSlot<API>::Scope> api_installed_;
  std::unique_ptr<ServingFront> front_;
  // Last, so that it goes first: its shutdown threads use the front.
  std::optional<SignalLoop> signals_;
  bool quick_exit_needed_ = false;
};

// Reports a failure that escaped Service::run: "ERROR: <text>" on standard
// error and, once logging is set up, an error line in the service log (so
// a detached service leaves a trace). Never throws.
void report_uncaught(const std::string& text) noexcept;

}  // namespace korvane

#endif  // KORVANE_KORVANE_SERVICE_H_
