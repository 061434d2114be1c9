// The runs under way, so that a shutdown whose wait for requests ran out
// ends them before the process exits: no shell, container or run folder
// outlives the service.
//
// Each run holds one Run from the start of its frame to its end and
// records there what it has under way: its run folder, the process group
// of its shell and its control group, its container. end_all() kills the
// groups, removes the
// containers (by force) and the run folders, logs one line per run and
// closes the registry: a run that records something afterwards has it
// ended at once, and no run enters any more.
//
// Thread-safe: runs enter, record and leave on their request threads while
// a shutdown thread may call end_all(). Each Run's record lives beside its
// mutex; RunsInFlight's set of runs beside its own. end_all() holds a Run's
// mutex while it ends that run, so a run that clears a record waits for it.

#ifndef KORVANE_EXECUTOR_RUNS_IN_FLIGHT_H_
#define KORVANE_EXECUTOR_RUNS_IN_FLIGHT_H_

#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/mutex.h"

namespace korvane {

namespace docker {
class Client;
}

class RunsInFlight {
 public:
  // What one run has under way.
  class Run {
   public:
    // The run folder. False once the run was ended: the caller removes the
    // folder itself and gives up.
    bool set_run_dir(const std::string& run_dir) EXCLUDES(mu_);
    // The process group of the run's shell (its pid) and the folder of its
    // control group (-1: none). The caller keeps the shell unreaped and the
    // folder open until clear_process_group() has returned, so neither
    // can name another meanwhile. Once the run was ended, both are killed
    // at once.
    void set_process_group(pid_t pgid, int group_fd = -1) EXCLUDES(mu_);
    void clear_process_group() EXCLUDES(mu_);
    // Whether end_all() has ended the run.
    bool ended() EXCLUDES(mu_);
    // The run's container. Once the run was ended, it is removed at once.
    void set_container(std::shared_ptr<docker::Client> client,
                       const std::string& id) EXCLUDES(mu_);
    void clear_container() EXCLUDES(mu_);

   private:
    friend class RunsInFlight;
    // Ends what is recorded; answers the log line's description.
    std::string end() EXCLUDES(mu_);

    Mutex mu_;
    bool ended_ GUARDED_BY(mu_) = false;
    std::string run_dir_ GUARDED_BY(mu_);
    std::optional<pid_t> pgid_ GUARDED_BY(mu_);
    int group_fd_ GUARDED_BY(mu_) = -1;
    std::shared_ptr<docker::Client> client_ GUARDED_BY(mu_);
    std::string container_id_ GUARDED_BY(mu_);
  };

  // Adds a run. Throws std::runtime_error once end_all() has run.
  std::shared_ptr<Run> enter() EXCLUDES(mu_);
  // Removes a run that has ended on its own. Never throws.
  void leave(const std::shared_ptr<Run>& run) noexcept EXCLUDES(mu_);
  // Ends every run in flight, logging "Ended a run still in flight at
  // shutdown: " and what was ended, and closes the registry. Never throws.
  void end_all() noexcept EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::set<std::shared_ptr<Run>> runs_ GUARDED_BY(mu_);
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_RUNS_IN_FLIGHT_H_
