// Running a container alias through the Docker Engine inside its run frame.

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "executor/answer_bound.h"
#include "executor/container_command.h"
#include "executor/container_engine.h"
#include "executor/container_volumes.h"
#include "executor/executor.h"
#include "executor/outputs.h"
#include "executor/run_frame.h"
#include "executor/run_inputs.h"
#include "logger/logger.h"
#include "warmcache/refresh.h"

namespace korvane {
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Removes the container, by force, on every way out of the part of the
// run that follows its creation. A removal that fails is left to the
// backlog, which a later run retries. Until then a shutdown that ends the
// runs in flight removes it too.
class ContainerGuard {
 public:
  ContainerGuard(const std::shared_ptr<docker::Client>& client, std::string id,
                 RemovalBacklog& backlog, RunsInFlight::Run& in_flight)
      : client_(*client),
        id_(std::move(id)),
        backlog_(backlog),
        in_flight_(in_flight) {
    in_flight_.set_container(client, id_);
  }
  ~ContainerGuard() {
    backlog_.remove(client_, id_);
    in_flight_.clear_container();
  }
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;

 private:
  const docker::Client& client_;
  std::string id_;
  RemovalBacklog& backlog_;
  RunsInFlight::Run& in_flight_;
};

// One container run inside its frame. Expected failures come back as
// errors, made into the run's failed result (failed()) once the container
// is gone; what that result needs (the short ids, whether the image was
// missing) is kept in the members.
class ContainerRun {
 public:
  ContainerRun(const AliasDefinition& alias, const ValueMap& params,
               RunFrame& frame, std::shared_ptr<docker::Client> client,
               const Executor::Labels& labels, RemovalBacklog& backlog,
               AnswerMemory& answers)
      : typed_(alias.typed),
        params_(params),
        frame_(frame),
        client_(std::move(client)),
        labels_(labels),
        backlog_(backlog),
        answers_(answers) {}

  Result<ExecutionResult> execute(const RunSettings& settings);
  // The failed result of this run, for `why`, logged unless the image was
  // missing.
  ExecutionResult failed(const std::string& why) const;

 private:
  Result<docker::ContainerSpec> prepare(
      const std::string& external_dir,
      std::optional<std::string>* command_text);
  Result<ExecutionResult> wait_and_collect(const std::string& id,
                                           int64_t timeout, double remaining);
  ExecutionResult timed_out(const std::string& id, int64_t timeout);
  ExecutionResult no_room() const;

  const TypedAlias& typed_;
  const ValueMap& params_;
  RunFrame& frame_;
  std::shared_ptr<docker::Client> client_;
  const Executor::Labels& labels_;
  RemovalBacklog& backlog_;
  AnswerMemory& answers_;
  bool image_missing_ = false;
  ContainerIds ids_;
};

// Steps before the engine is asked for anything: command, environment,
// volumes and output folders.
Result<docker::ContainerSpec> ContainerRun::prepare(
    const std::string& external_dir, std::optional<std::string>* command_text) {
  const std::optional<std::string>& run_dir = frame_.run_dir();
  docker::ContainerSpec container;
  container.image = typed_.image;
  const std::string& command = typed_.command;
  if (!command.empty()) {
    Result<std::string> text =
        render_text(command, params_, std::nullopt, false);
    if (!text) return text.error();
    *command_text = std::move(text).value();
    Result<std::vector<std::string>> argv =
        render_container_command(command, params_);
    if (!argv) return argv.error();
    // Rendered to blanks only: the image's own command runs.
    if (!is_blank(**command_text) && !argv->empty()) {
      container.cmd = std::move(argv).value();
    }
  }
  for (const EnvironmentEntry& entry : typed_.environment) {
    Result<std::string> value =
        render_text(entry.value_template, params_, run_dir, true);
    if (!value) return value.error();
    container.env.emplace_back(entry.name, std::move(value).value());
  }
  Result<BuiltVolumes> built = _build_volumes(
      typed_.volumes, params_, run_dir, frame_.shared_dir(), external_dir);
  if (!built) return built.error();
  frame_.preserve_specs = std::move(built->preserve_specs);
  for (const auto& [host_path, binding] : built->volumes) {
    container.binds.push_back({host_path, binding.bind, binding.mode});
  }
  container.labels = labels_;
  Result<void> folders =
      _precreate_output_dirs(typed_.output, params_, run_dir);
  if (!folders) return folders.error();
  return container;
}

ExecutionResult ContainerRun::failed(const std::string& why) const {
  ExecutionResult r = ExecutionResult::failure(
      image_missing_ ? "Container image not found: " + why : why);
  if (!image_missing_) logger::error("Container execution error: " + why);
  r.ids = ids_;
  return r;
}

Result<ExecutionResult> ContainerRun::execute(const RunSettings& settings) {
  std::optional<std::string> command_text;
  Result<docker::ContainerSpec> prepared =
      prepare(settings.external_dir, &command_text);
  if (!prepared) return prepared.error();
  const docker::ContainerSpec& container = *prepared;
  const int64_t timeout = _resolve_timeout(typed_, settings.max_timeout);
  const double pull_elapsed =
      refresh_before_run(client_, typed_.image, typed_.image_shown,
                         typed_.refresh_image, settings.refresh_image, timeout);
  const double remaining =
      std::max(0.0, static_cast<double>(timeout) - pull_elapsed);
  logger::debug("Running container: image=" + quoted_text(container.image) +
                " cmd=" + (command_text ? quoted_text(*command_text) : "None"));
  docker::Result<std::string> created = client_->container_create(container);
  if (!created.ok()) {
    image_missing_ = created.error().kind == docker::ErrorKind::kNotFound;
    return Error{created.error().message};
  }
  const std::string& id = created.value();
  // From here on the container goes whatever happens, also when it never
  // starts.
  ContainerGuard guard(client_, id, backlog_, frame_.in_flight());
  docker::Result<docker::ContainerInfo> info = client_->container_inspect(id);
  if (!info.ok()) return Error{info.error().message};
  docker::Status started = client_->container_start(id);
  if (!started.ok()) return Error{started.error().message};
  ids_ = ContainerIds{_short_id(id), _short_id(info.value().image)};
  return wait_and_collect(id, timeout, remaining);
}

// The run's ids stay in its audit record.
ExecutionResult ContainerRun::no_room() const {
  ExecutionResult r = ExecutionResult::no_answer_memory();
  r.ids = ids_;
  return r;
}

Result<ExecutionResult> ContainerRun::wait_and_collect(const std::string& id,
                                                       int64_t timeout,
                                                       double remaining) {
  ContainerWait wait(client_, id, std::chrono::duration<double>(remaining));
  if (!wait.returned_within_limit()) return timed_out(id, timeout);
  docker::Result<docker::WaitResult> waited = wait.join();
  if (!waited.ok()) return Error{waited.error().message};
  // Counted while the logs arrive, before each piece is kept: the engine
  // waits while the run waits for room.
  std::unique_ptr<AnswerMemory::Lease> memory = answers_.enter();
  if (!memory) return no_room();
  bool refused = false;
  docker::Result<docker::Logs> logs = client_->container_logs(
      id, true, true, {}, kRunMemoryLimit, [&](size_t bytes) {
        refused = !memory->take(bytes);
        return !refused;
      });
  if (refused) return no_room();
  if (!logs.ok()) return Error{logs.error().message};
  const size_t held = logs.value().out.size() + logs.value().err.size();
  AnswerBound bound(typed_.output, held, memory.get());
  std::string out, err;
  try {
    out = _container_log_text(std::move(logs.value().out), "%stdOut", bound);
    err = _container_log_text(std::move(logs.value().err), "%stdErr", bound);
  } catch (const AnswerMemory::NoRoom&) {
    return no_room();
  } catch (const std::length_error& e) {
    return Error{e.what()};
  }
  if (frame_.keeps_streams()) {
    // Copies for the preserved streams count as the streams do.
    if (!memory->take(out.size() + err.size())) return no_room();
    frame_.captured_stdout = out;
    frame_.captured_stderr = err;
  }
  Completed done;
  done.returncode = waited.value().status_code.value_or(0);
  // The outputs count as they are read and made; then the share holds
  // what the run keeps.
  const size_t kept = memory->held();
  Result<FileOutputs, CollectFailure> files = _collect_run_outputs(
      typed_.output, params_, frame_.run_dir(), bound, out, err);
  if (!files) {
    if (files.error().no_room) return no_room();
    return Error{files.error().message};
  }
  done.file_outputs = std::move(files).value();
  size_t collected = 0;
  for (const auto& [source, text] : done.file_outputs) collected += text.size();
  if (!memory->hold(kept + collected)) return no_room();
  done.stdout_text = std::move(out);
  done.stderr_text = std::move(err);
  ExecutionResult r(std::move(done));
  r.ids = ids_;
  r.memory = std::move(memory);
  return r;
}

// The limit passed: kill, keep what it wrote, and name the full limit. A
// container that has just stopped refuses the kill, which is fine; any
// other refusal is worth an operator's look, as the removal that follows
// may then leave it running. The worker is joined when `wait` goes,
// before the container is removed.
ExecutionResult ContainerRun::timed_out(const std::string& id,
                                        int64_t timeout) {
  docker::Status killed = client_->container_kill(id);
  if (!killed.ok() && killed.error().kind != docker::ErrorKind::kConflict) {
    logger::warning(
        "Container " + id.substr(0, 12) +
        " could not be killed at its time limit: " + killed.error().message);
  }
  std::tie(frame_.captured_stdout, frame_.captured_stderr) =
      _safe_container_logs(*client_, id);
  ExecutionResult r(TimedOut{"Container timed out after " +
                             std::to_string(timeout) + " seconds"});
  r.ids = ids_;
  return r;
}

}  // namespace

docker::Result<std::shared_ptr<docker::Client>> Executor::_get_docker_client() {
  MutexLock lock(docker_mutex_);
  if (!docker_client_) {
    docker::Result<std::shared_ptr<docker::Client>> made =
        docker::Client::from_env();
    if (!made.ok()) return made.error();
    docker_client_ = std::move(made).value();
  }
  return docker_client_;
}

ExecutionResult Executor::_execute_container(const AliasDefinition& alias,
                                             const RequestParameters& params) {
  const RunSettings settings = RunSettings::read(config_);
  Result<std::unique_ptr<RunFrame>> frame =
      RunFrame::open(alias, settings, runs_);
  if (!frame) return ExecutionResult::not_set_up(frame.error().message);
  docker::Result<std::shared_ptr<docker::Client>> client = _get_docker_client();
  if (!client.ok()) {
    const std::string& why = client.error().message;
    logger::error("Docker client unavailable: " + why);
    return ExecutionResult::failure("Docker not available: " + why);
  }
  // Containers that earlier runs could not remove go first.
  removal_backlog_.retry(*client.value());
  ContainerRun run(alias, params, **frame, client.value(), container_labels_,
                   removal_backlog_, answers_);
  // What a library throws (no memory, ...) fails this run alone.
  Result<ExecutionResult> ran = Error{};
  try {
    ran = run.execute(settings);
  } catch (const std::exception& e) {
    return run.failed(e.what());
  }
  if (!ran) return run.failed(ran.error().message);
  return std::move(ran).value();
}

}  // namespace korvane
