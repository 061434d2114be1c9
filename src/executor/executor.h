// The execution engine: runs one alias on the calling thread, as a local
// process or as a container, and reports every outcome of the run as one
// ExecutionResult. It never answers HTTP and never decides HTTP statuses.
//
// Thread-safe: any number of request threads call execute_alias at once on
// the one executor; each call works on its own copies and run directory.

#ifndef KORVANE_EXECUTOR_EXECUTOR_H_
#define KORVANE_EXECUTOR_EXECUTOR_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/instance_slot.h"
#include "core/mutex.h"
#include "core/value.h"
#include "docker/result.h"
#include "executor/answer_memory.h"
#include "executor/execution_result.h"
#include "executor/removal_backlog.h"
#include "executor/runs_in_flight.h"
#include "validator/alias.h"

namespace korvane {

namespace docker {
class Client;
}

class Config;

class Executor {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;

  // An executor over config(). This one and the next two count their
  // runs' answers in AnswerMemory::shared() as it is when they are made.
  Executor();
  // An executor that puts `container_labels` on every container it
  // starts, so that tests can find what their runs left behind. The
  // service's own executor puts none.
  explicit Executor(Labels container_labels);
  // An executor that reads its aliases and settings from `config`, which
  // must outlive it.
  explicit Executor(const Config& config, Labels container_labels = {});
  // The service's executor: its aliases and settings from `config`, its
  // runs' answers counted in `answers`; both must outlive it.
  Executor(const Config& config, AnswerMemory& answers);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Looks the alias up in the table in force, fills defaults, validates the
  // parameters and runs the alias. `parameters` (may be null) is never
  // changed. Failures of the run frame's opening steps (making the shared
  // or the run directory) are thrown, not reported.
  ExecutionResult execute_alias(std::string_view alias_name,
                                const RequestParameters* parameters = nullptr);
  // The same with parameters handed over, so that no copy of a large value
  // is made: defaults are filled in them.
  ExecutionResult execute_alias(std::string_view alias_name,
                                RequestParameters parameters);
  // Runs `alias`, the definition the caller looked up (and may have
  // validated against): a reload since then changes nothing for this run.
  // The rest as above.
  ExecutionResult execute_alias(const AliasDefinition& alias,
                                RequestParameters parameters);

  // The two runs, with the definition as found and the filled parameters.
  ExecutionResult _execute_process(const AliasDefinition& alias,
                                   const RequestParameters& params);
  ExecutionResult _execute_container(const AliasDefinition& alias,
                                     const RequestParameters& params);

  // Ends the runs still in flight (their shells' process groups, their
  // containers, their run folders; one log line each) and refuses every
  // run from then on. For the end of a shutdown whose wait for requests
  // ran out. Never throws.
  void end_runs_in_flight() noexcept { runs_.end_all(); }

 private:
  // The engine client of this executor, made on first use from the
  // process environment and then kept. Made under a lock, so two threads
  // never make two clients; a failed creation stores nothing and the next
  // run tries again. Thread-safe.
  docker::Result<std::shared_ptr<docker::Client>> _get_docker_client()
      EXCLUDES(docker_mutex_);

  const Config& config_;
  AnswerMemory& answers_;
  const Labels container_labels_{};
  Mutex docker_mutex_;
  std::shared_ptr<docker::Client> docker_client_ GUARDED_BY(docker_mutex_);
  // Containers left by runs that met the engine away; see removal_backlog.h.
  RemovalBacklog removal_backlog_;
  RunsInFlight runs_;
};

// The run's time limit in seconds: the alias's own (TypedAlias::timeout),
// lowered to `max_timeout` (MaxTimeout) when that is set and smaller.
int64_t _resolve_timeout(const TypedAlias& alias,
                         std::optional<int64_t> max_timeout);

// The execution engine of the running service, which installs the
// Executor it owns in executor_slot(); with none installed, a standalone
// one bound to config(), made on first use and destroyed at exit.
Executor& executor();
InstanceSlot<Executor>& executor_slot();

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_EXECUTOR_H_
