// Running a process alias through /bin/sh inside its run frame.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/result.h"
#include "executor/answer_bound.h"
#include "executor/answer_memory.h"
#include "executor/child_process.h"
#include "executor/executor.h"
#include "executor/outputs.h"
#include "executor/run_frame.h"
#include "executor/run_inputs.h"
#include "executor/text_codec.h"
#include "logger/logger.h"
#include "template/template.h"

namespace korvane {
namespace {

// Gives an entry to the account through a descriptor that opens nothing
// and follows no link. A file with more than one name may be a host file
// linked in by someone else: it keeps its owner.
void give(int dir_fd, const char* name, const ChildAccount& account) {
  const beneath::UniqueFd fd(
      ::openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) return;
  ::fchownat(fd.get(), "", account.uid, account.gid,
             AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW);
}

// Gives every entry of a tree to one account, bottom-up: a folder only
// once all that is in it has been given, so that the account can reach
// nothing in the tree (the run folder, given last, is private until
// then) while the walk goes on.
class ChownVisitor : public beneath::Visitor {
 public:
  explicit ChownVisitor(const ChildAccount& account) : account_(account) {}
  void visit(int dir_fd, const std::string&,
             std::vector<beneath::Listed>& entries,
             std::vector<std::string>& enter) override {
    for (beneath::Listed& entry : entries) {
      if (entry.type == DT_DIR) {
        enter.push_back(std::move(entry.name));
      } else {
        give(dir_fd, entry.name.c_str(), account_);
      }
    }
  }
  void leave(int parent_fd, const std::string& name) override {
    give(parent_fd, name.c_str(), account_);
  }

 private:
  const ChildAccount& account_;
};

// Hands the run directory to the account the command runs as, so the
// command can write its outputs there. The walk follows no link and has no
// depth of its own to fear (a run directory reused by a same-id run may be
// deep); the run folder itself goes last.
void hand_over(const std::optional<std::string>& run_dir,
               const ChildAccount& account) {
  if (!run_dir) return;
  const auto opened = beneath::open_root(*run_dir);
  if (!opened.ok()) return;
  const beneath::UniqueFd& root = opened.value();
  ChownVisitor visitor(account);
  beneath::walk(root.get(), visitor, static_cast<size_t>(-1));
  ::fchown(root.get(), account.uid, account.gid);
}

// Records the shell's process and control groups where a shutdown finds
// them, and drops them again before the shell is reaped (declared after
// the child, so it goes first).
class GroupRecord {
 public:
  GroupRecord(RunsInFlight::Run& run, const ChildProcess& child) : run_(run) {
    run_.set_process_group(child.pid(), child.group_fd());
  }
  ~GroupRecord() { run_.clear_process_group(); }
  GroupRecord(const GroupRecord&) = delete;
  GroupRecord& operator=(const GroupRecord&) = delete;

 private:
  RunsInFlight::Run& run_;
};

std::string output_limit_text() {
  return "the run's output exceeds the limit of " +
         std::to_string(kRunMemoryLimit >> 20) +
         " MiB that one answer may hold";
}

// Taken over, not copied, when the bytes are already text. Fails, saying
// why, when they are no text in the locale's encoding.
Result<std::string> decode_output(std::string&& bytes) {
  Result<std::string> text = codec::decode_strict(std::move(bytes));
  if (!text.ok()) return text.error();
  return codec::normalize_newlines(std::move(text).value());
}

// A run that failed: logged, and answered with its pid when it started.
ExecutionResult failed(const std::string& why, std::optional<int64_t> pid) {
  logger::error("Process execution error: " + why);
  ExecutionResult r = ExecutionResult::failure(why);
  r.ids = ProcessIds{pid};
  return r;
}

// A request value that the child's environment cannot carry through an
// `environment` entry: one with a NUL byte, or one longer than an
// environment string may be. The client's error, like the command's.
std::optional<std::string> refused_environment_value(const TypedAlias& typed,
                                                     const ValueMap& params) {
  for (const EnvironmentEntry& entry : typed.environment) {
    const std::string& text = entry.value_template;
    for (const auto& [name, value] : params) {
      if (!name.is_text() || !tmpl::refers_to(text, name.as_text())) continue;
      const std::string shown = "Parameter " + quoted_text(name.as_text());
      const std::string value_text = text_form(value);
      if (value_text.find('\0') != std::string::npos) {
        return shown + " contains a NUL byte";
      }
      if (entry.name.size() + value_text.size() + 2 >
          tmpl::kMaxEnvironmentString) {
        return shown + " is too long for the environment variable " +
               quoted_text(entry.name);
      }
    }
  }
  return std::nullopt;
}

// The run's pid, when it started, stays in its audit record.
ExecutionResult no_room(std::optional<int64_t> pid = std::nullopt) {
  ExecutionResult r = ExecutionResult::no_answer_memory();
  r.ids = ProcessIds{pid};
  return r;
}

// Whether the command line and environment the child gets pass what the
// kernel takes for one exec (strings with their NULs and pointers), which
// values together can do though each fits: the client's error. `env` is
// the whole environment, or nullopt for the service's own.
std::optional<std::string> refused_exec_size(
    const tmpl::ShellCommand& command,
    const std::optional<std::vector<std::string>>& env,
    const std::vector<std::string>& values) {
  const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0) return std::nullopt;
  size_t values_size = 0;
  for (const std::string& v : values) values_size += v.size() + 1 + 8;
  size_t size = values_size + command.text.size() + 32;
  if (env) {
    for (const std::string& e : *env) size += e.size() + 1 + 8;
  } else {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      size += std::char_traits<char>::length(*e) + 1 + 8;
    }
  }
  if (size <= static_cast<size_t>(limit)) return std::nullopt;
  return "Parameter values are too long together for the command (" +
         std::to_string(values_size) +
         " bytes of values; with the command and its environment the system "
         "takes at most " +
         std::to_string(limit) + " bytes)";
}

ExecutionResult refused_value(std::string error) {
  std::string joined = "Parameter validation failed: " + error;
  return ExecutionResult(
      Refused{std::vector<std::string>{std::move(error)}, std::move(joined)});
}

// What the collected outputs hold.
size_t held_size(const FileOutputs& outputs) {
  size_t bytes = 0;
  for (const auto& [source, text] : outputs) bytes += text.size();
  return bytes;
}

// The command's variables as environment entries.
std::vector<std::string> value_entries(const tmpl::ShellCommand& command) {
  std::vector<std::string> out;
  out.reserve(command.variables.size());
  for (const auto& [name, value] : command.variables) {
    out.push_back(name + "=" + value);
  }
  return out;
}

// One process run inside its frame. Expected failures come back as
// errors (the run's failed result is made from them once the child and
// its group record are gone); refusals and results as the answer.
class ProcessRun {
 public:
  ProcessRun(const TypedAlias& typed, const ValueMap& params, RunFrame& frame,
             AnswerMemory& answers, const RunSettings& settings)
      : typed_(typed),
        params_(params),
        frame_(frame),
        answers_(answers),
        settings_(settings) {}

  Result<ExecutionResult> execute();
  // The shell's pid once it started.
  std::optional<int64_t> pid() const { return pid_; }

 private:
  std::optional<ExecutionResult> render();
  Result<void> lay_out();
  Result<ExecutionResult> finish(ChildOutcome& outcome,
                                 std::unique_ptr<AnswerMemory::Lease> memory,
                                 int64_t limit);
  Result<ExecutionResult> complete(Completed done, size_t read,
                                   std::unique_ptr<AnswerMemory::Lease> memory);

  const TypedAlias& typed_;
  const ValueMap& params_;
  RunFrame& frame_;
  AnswerMemory& answers_;
  const RunSettings& settings_;
  std::optional<tmpl::ShellCommand> command_;
  std::vector<std::string> values_;
  std::optional<std::vector<std::string>> env_;
  std::optional<ChildAccount> account_;
  std::optional<int64_t> pid_;
};

// Renders the command and its environment. The answer when the run ends
// here (a refused value, or a failure before anything started); nullopt
// when the child may start.
std::optional<ExecutionResult> ProcessRun::render() {
  const std::optional<std::string>& run_dir = frame_.run_dir();
  auto rendered = tmpl::render_command(typed_.command, params_,
                                       tmpl::RenderOptions{run_dir});
  if (!rendered && rendered.error().value_refused) {
    return refused_value(rendered.error().message);
  }
  if (std::optional<std::string> why =
          refused_environment_value(typed_, params_)) {
    return refused_value(std::move(*why));
  }
  if (!rendered) return failed(rendered.error().message, std::nullopt);
  command_ = std::move(rendered).value();
  values_ = value_entries(*command_);
  Result<std::optional<std::vector<std::string>>> env =
      _build_env(typed_.environment, params_, run_dir);
  if (!env) return failed(env.error().message, std::nullopt);
  env_ = std::move(env).value();
  if (std::optional<std::string> why =
          refused_exec_size(*command_, env_, values_)) {
    return refused_value(std::move(*why));
  }
  return std::nullopt;
}

// The input files, the output folders and the account the child runs as,
// which is then handed the run directory.
Result<void> ProcessRun::lay_out() {
  const std::optional<std::string>& run_dir = frame_.run_dir();
  for (const FileEntry& file : typed_.files) {
    Result<void> made =
        _create_process_file(file, params_, run_dir.value_or(""));
    if (!made) return made;
  }
  Result<void> folders =
      _precreate_output_dirs(typed_.output, params_, run_dir);
  if (!folders) return folders;
  if (typed_.user) {
    Result<ChildAccount> found = lookup_account(*typed_.user);
    if (!found) return found.error();
    account_ = std::move(found).value();
    hand_over(run_dir, *account_);
  }
  return {};
}

Result<ExecutionResult> ProcessRun::execute() {
  if (std::optional<ExecutionResult> ended = render()) return std::move(*ended);
  if (Result<void> laid = lay_out(); !laid) return laid.error();
  const int64_t limit = _resolve_timeout(typed_, settings_.max_timeout);
  if (logger::enabled(logger::Level::kDebug)) {
    logger::debug("Executing process: " + quoted_text(command_->text));
  }
  // Before the start: a run that waits for room holds no process.
  std::unique_ptr<AnswerMemory::Lease> memory = answers_.enter();
  if (!memory) return no_room();
  Result<ChildProcess> started = ChildProcess::start(
      command_->text, env_ ? &*env_ : nullptr, account_, values_);
  if (!started) return started.error();
  ChildProcess& child = started.value();
  pid_ = child.pid();
  const GroupRecord group(frame_.in_flight(), child);
  ChildOutcome outcome = child.collect(std::chrono::seconds(limit),
                                       std::chrono::seconds(2), memory.get());
  return finish(outcome, std::move(memory), limit);
}

// What the shell left: its streams as text, or why the run did not
// complete.
Result<ExecutionResult> ProcessRun::finish(
    ChildOutcome& outcome, std::unique_ptr<AnswerMemory::Lease> memory,
    int64_t limit) {
  // A shutdown ended it: whatever it printed, the run did not complete.
  if (frame_.in_flight().ended()) {
    return Error{"the run was ended by the service's shutdown"};
  }
  if (outcome.over_limit) return Error{output_limit_text()};
  if (outcome.no_room) return no_room(pid_);
  if (outcome.status_lost) {
    return Error{"the exit status of the run's shell could not be collected"};
  }
  const size_t read = outcome.stdout_bytes.size() + outcome.stderr_bytes.size();
  Result<std::string> out = decode_output(std::move(outcome.stdout_bytes));
  if (!out) return failed(out.error().message, pid_);
  Result<std::string> err = decode_output(std::move(outcome.stderr_bytes));
  if (!err) return failed(err.error().message, pid_);
  if (outcome.timed_out) {
    frame_.captured_stdout = std::move(out).value();
    frame_.captured_stderr = std::move(err).value();
    ExecutionResult r(TimedOut{"Command timed out after " +
                               std::to_string(limit) + " seconds"});
    r.ids = ProcessIds{pid_};
    return r;
  }
  if (frame_.keeps_streams()) {
    // Copies for the preserved streams count as the streams do.
    if (!memory->take(out.value().size() + err.value().size())) {
      return no_room(pid_);
    }
    frame_.captured_stdout = out.value();
    frame_.captured_stderr = err.value();
  }
  Completed done;
  done.returncode = outcome.returncode.value_or(0);
  done.stdout_text = std::move(out).value();
  done.stderr_text = std::move(err).value();
  return complete(std::move(done), read, std::move(memory));
}

// Collects the outputs of a run that completed. The outputs count as they
// are read and made; then the share holds what the run keeps.
Result<ExecutionResult> ProcessRun::complete(
    Completed done, size_t read, std::unique_ptr<AnswerMemory::Lease> memory) {
  const size_t kept = memory->held();
  AnswerBound bound(typed_.output, read, memory.get());
  Result<FileOutputs, CollectFailure> files = _collect_run_outputs(
      typed_.output, params_, frame_.run_dir(), bound, done.stdout_text,
      done.stderr_text,
      account_ ? std::optional<uid_t>(account_->uid) : std::nullopt);
  if (!files) {
    if (files.error().no_room) return no_room(pid_);
    return Error{files.error().message};
  }
  done.file_outputs = std::move(files).value();
  if (!memory->hold(kept + held_size(done.file_outputs))) {
    return no_room(pid_);
  }
  ExecutionResult r(std::move(done));
  r.ids = ProcessIds{pid_};
  r.memory = std::move(memory);
  return r;
}

}  // namespace

ExecutionResult Executor::_execute_process(const AliasDefinition& alias,
                                           const RequestParameters& params) {
  const RunSettings settings = RunSettings::read(config_);
  Result<std::unique_ptr<RunFrame>> frame =
      RunFrame::open(alias, settings, runs_);
  if (!frame) return ExecutionResult::not_set_up(frame.error().message);
  ProcessRun run(alias.typed, params, **frame, answers_, settings);
  // What a library throws (no memory, ...) fails this run alone.
  Result<ExecutionResult> ran = Error{};
  try {
    ran = run.execute();
  } catch (const std::exception& e) {
    return failed(e.what(), run.pid());
  }
  if (!ran) return failed(ran.error().message, run.pid());
  return std::move(ran).value();
}

}  // namespace korvane
