// The record that every run of an alias comes back as.
//
// One outcome of four (completed, timed out, refused, failed) with the
// run's ids beside it (those of a process or of a container run, or none
// before a run got under way). Read by outcome (std::visit or
// completed()); the record view (success(), returncode(), ...) answers
// absent (nullopt) for a member its outcome lacks, and `returncode` can be
// present with the value none (after a time-out), hence the nested
// optional there.

#ifndef KORVANE_EXECUTOR_EXECUTION_RESULT_H_
#define KORVANE_EXECUTOR_EXECUTION_RESULT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "executor/answer_memory.h"

namespace korvane {

// Output source as written in the alias -> collected text, in collection
// order; a source collected twice keeps the later value at its first place.
class FileOutputs {
 public:
  void set(const std::string& source, std::string text);
  const std::string* find(const std::string& source) const;
  std::string* find(const std::string& source);
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

template <typename T>
using Member = std::optional<T>;  // absent when nullopt

// The outcomes of a run, one of which every result holds.
//
// The run ended with an exit status (whatever its value).
struct Completed {
  int64_t returncode = 0;
  std::string stdout_text;
  std::string stderr_text;
  FileOutputs file_outputs;
};
// The time limit ran out; the run was ended.
struct TimedOut {
  std::string error;
};
// The parameters were refused: by the engine's own validation, or a value
// the command cannot carry. `error` joins `errors`.
struct Refused {
  std::vector<std::string> errors;
  std::string error;
};
// Any other failure: alias not found, an unknown type, a run that failed.
// `no_room`: no answer memory came free within the patience, so the run
// did not start or was stopped; the request is answered busy.
struct Failed {
  std::string error;
  bool no_room = false;
  // The run could not be set up (its folders, a shutdown): nothing ran,
  // and the failure is the request's rather than the run's.
  bool not_set_up = false;
};

using RunOutcome = std::variant<Completed, TimedOut, Refused, Failed>;

// The ids a run is known by, once it is under way; each none until what
// it names exists.
//
// A process run: its shell's pid, none when the shell never started.
struct ProcessIds {
  std::optional<int64_t> pid;
};
// A container run: the short ids of its container and of the image that
// container was made from, none until the container was made and started.
struct ContainerIds {
  std::optional<std::string> container_id;
  std::optional<std::string> image_id;
};
// monostate: no run got under way (the alias was not found, its
// parameters were refused before it ran, ...).
using RunIds = std::variant<std::monostate, ProcessIds, ContainerIds>;

class ExecutionResult {
 public:
  // A failure without an error text (for tests that fill one by hand).
  ExecutionResult() : outcome(Failed{}) {}
  ExecutionResult(RunOutcome outcome) : outcome(std::move(outcome)) {}

  static ExecutionResult failure(std::string error) {
    return ExecutionResult(Failed{std::move(error)});
  }
  // The run could not be set up, for `error`.
  static ExecutionResult not_set_up(std::string error) {
    return ExecutionResult(Failed{std::move(error), false, true});
  }
  // No answer memory came free for the run in time.
  static ExecutionResult no_answer_memory() {
    return ExecutionResult(
        Failed{"no answer memory came free for the run in time", true});
  }

  RunOutcome outcome;
  // The run's ids, beside whichever outcome; none in the results of the
  // dispatch itself, where no run got under way.
  RunIds ids;
  // The run's share of answer memory, for the answer to hold until sent;
  // a result is thus moved, never copied.
  std::unique_ptr<AnswerMemory::Lease> memory;

  const Completed* completed() const {
    return std::get_if<Completed>(&outcome);
  }
  // The ids of a process run, or null when the result is of no process
  // run; the same for a container run.
  const ProcessIds* process_ids() const {
    return std::get_if<ProcessIds>(&ids);
  }
  const ContainerIds* container_ids() const {
    return std::get_if<ContainerIds>(&ids);
  }

  // The record's members as its readers name them; a member the outcome
  // does not have reads as absent. Those holding output copy it: tests and
  // messages, not answers.
  bool success() const { return completed() != nullptr; }
  bool timed_out() const { return std::holds_alternative<TimedOut>(outcome); }
  bool validation_error() const {
    return std::holds_alternative<Refused>(outcome);
  }
  bool no_room() const {
    const auto* failed = std::get_if<Failed>(&outcome);
    return failed != nullptr && failed->no_room;
  }
  // Present after a completed run and a time-out (holding none then).
  Member<std::optional<int64_t>> returncode() const;
  Member<std::string> stdout_text() const;
  Member<std::string> stderr_text() const;
  Member<FileOutputs> file_outputs() const;
  // Present in every failure.
  Member<std::string> error() const;
  Member<std::vector<std::string>> errors() const;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_EXECUTION_RESULT_H_
