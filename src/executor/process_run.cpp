// Running a process alias through /bin/sh inside its run frame.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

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

}  // namespace

ExecutionResult Executor::_execute_process(const AliasDefinition& alias,
                                           const RequestParameters& params) {
  const RunSettings settings = RunSettings::read(config_);
  RunFrame frame(alias, settings, runs_);
  const std::optional<std::string>& run_dir = frame.run_dir();
  std::optional<int64_t> pid;
  try {
    const TypedAlias& typed = alias.typed;
    auto rendered = tmpl::render_command(typed.command, params,
                                         tmpl::RenderOptions{run_dir});
    if (!rendered && rendered.error().value_refused) {
      return refused_value(rendered.error().message);
    }
    if (std::optional<std::string> why =
            refused_environment_value(typed, params)) {
      return refused_value(std::move(*why));
    }
    if (!rendered) throw std::runtime_error(rendered.error().message);
    const tmpl::ShellCommand& command = rendered.value();
    const std::vector<std::string> values = value_entries(command);
    std::optional<std::vector<std::string>> env =
        _build_env(typed.environment, params, run_dir);
    if (std::optional<std::string> why =
            refused_exec_size(command, env, values)) {
      return refused_value(std::move(*why));
    }
    for (const FileEntry& file : typed.files) {
      _create_process_file(file, params, run_dir.value_or(""));
    }
    _precreate_output_dirs(typed.output, params, run_dir);
    const int64_t limit = _resolve_timeout(typed, settings.max_timeout);
    std::optional<ChildAccount> account;
    if (typed.user) {
      Result<ChildAccount> found = lookup_account(*typed.user);
      if (!found) throw std::runtime_error(found.error().message);
      account = std::move(found).value();
      hand_over(run_dir, *account);
    }
    if (logger::enabled(logger::Level::kDebug)) {
      logger::debug("Executing process: " + quoted_text(command.text));
    }
    // Before the start: a run that waits for room holds no process.
    std::unique_ptr<AnswerMemory::Lease> memory = answers_.enter();
    if (!memory) return no_room();
    Result<ChildProcess> started = ChildProcess::start(
        command.text, env ? &*env : nullptr, account, values);
    if (!started) throw std::runtime_error(started.error().message);
    ChildProcess& child = started.value();
    pid = child.pid();
    const GroupRecord group(frame.in_flight(), child);
    ChildOutcome outcome = child.collect(std::chrono::seconds(limit),
                                         std::chrono::seconds(2), memory.get());
    // A shutdown ended it: whatever it printed, the run did not complete.
    if (frame.in_flight().ended()) {
      throw std::runtime_error("the run was ended by the service's shutdown");
    }
    if (outcome.over_limit) throw std::length_error(output_limit_text());
    if (outcome.no_room) return no_room(pid);
    if (outcome.status_lost) {
      throw std::runtime_error(
          "the exit status of the run's shell could not be collected");
    }
    const size_t read =
        outcome.stdout_bytes.size() + outcome.stderr_bytes.size();
    Result<std::string> out = decode_output(std::move(outcome.stdout_bytes));
    if (!out) return failed(out.error().message, pid);
    Result<std::string> err = decode_output(std::move(outcome.stderr_bytes));
    if (!err) return failed(err.error().message, pid);
    if (outcome.timed_out) {
      frame.captured_stdout = std::move(out).value();
      frame.captured_stderr = std::move(err).value();
      ExecutionResult r(TimedOut{"Command timed out after " +
                                 std::to_string(limit) + " seconds"});
      r.ids = ProcessIds{pid};
      return r;
    }
    if (frame.keeps_streams()) {
      // Copies for the preserved streams count as the streams do.
      if (!memory->take(out.value().size() + err.value().size())) {
        return no_room(pid);
      }
      frame.captured_stdout = out.value();
      frame.captured_stderr = err.value();
    }
    Completed done;
    done.returncode = outcome.returncode.value_or(0);
    // The outputs count as they are read and made; then the share holds
    // what the run keeps.
    const size_t kept = memory->held();
    AnswerBound bound(typed.output, read, memory.get());
    bound.count_streams(out.value(), err.value());
    done.file_outputs = _collect_output_files(
        typed.output, params, run_dir, &bound,
        account ? std::optional<uid_t>(account->uid) : std::nullopt);
    if (!memory->hold(kept + held_size(done.file_outputs))) {
      return no_room(pid);
    }
    done.stdout_text = std::move(out).value();
    done.stderr_text = std::move(err).value();
    ExecutionResult r(std::move(done));
    r.ids = ProcessIds{pid};
    r.memory = std::move(memory);
    return r;
  } catch (const AnswerMemory::NoRoom&) {
    return no_room(pid);
  } catch (const std::exception& e) {
    return failed(e.what(), pid);
  }
}

}  // namespace korvane
