// The record that every run of an alias comes back as.
//
// One outcome of four (completed, timed out, refused, failed) with the
// run's ids beside it. Read by outcome (std::visit or completed()); the
// record view (success(), returncode(), ...) answers absent (nullopt) for
// a member its outcome lacks, and some members can be present with the
// value none (`returncode` after a time-out, `pid` when the shell never
// started), hence the nested optionals there.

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
};

using RunOutcome = std::variant<Completed, TimedOut, Refused, Failed>;

class ExecutionResult {
 public:
  // A failure without an error text (for tests that fill one by hand).
  ExecutionResult() : outcome(Failed{}) {}
  ExecutionResult(RunOutcome outcome) : outcome(std::move(outcome)) {}

  static ExecutionResult failure(std::string error) {
    return ExecutionResult(Failed{std::move(error)});
  }
  // No answer memory came free for the run in time.
  static ExecutionResult no_answer_memory() {
    return ExecutionResult(
        Failed{"no answer memory came free for the run in time", true});
  }

  RunOutcome outcome;
  // The run's ids, beside whichever outcome: absent in the results of the
  // dispatch itself, present (possibly holding none) once a run is under
  // way: `pid` for a process, `container_id` and `image_id` for a
  // container.
  Member<std::optional<int64_t>> pid;
  Member<std::optional<std::string>> container_id;
  Member<std::optional<std::string>> image_id;
  // The run's share of answer memory, for the answer to hold until sent;
  // a result is thus moved, never copied.
  std::unique_ptr<AnswerMemory::Lease> memory;

  const Completed* completed() const {
    return std::get_if<Completed>(&outcome);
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
