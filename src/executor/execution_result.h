// The record that every run of an alias comes back as.
//
// A member an outcome does not set is absent (nullopt); some members can
// also be present with the value none (`returncode` after a time-out, `pid`
// when the shell never started), hence the nested optionals.

#ifndef KORVANE_EXECUTOR_EXECUTION_RESULT_H_
#define KORVANE_EXECUTOR_EXECUTION_RESULT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

struct ExecutionResult {
  bool success = false;
  Member<std::optional<int64_t>> returncode;
  Member<std::string> stdout_text;  // "stdout"
  Member<std::string> stderr_text;  // "stderr"
  Member<FileOutputs> file_outputs;
  Member<std::optional<int64_t>> pid;
  Member<std::optional<std::string>> container_id;
  Member<std::optional<std::string>> image_id;
  Member<std::string> error;
  bool timed_out = false;         // present (and true) only after a time-out
  bool validation_error = false;  // present (and true) only then
  Member<std::vector<std::string>> errors;
  // No answer memory came free within the patience: the run did not
  // start, or was stopped; the request is answered busy.
  bool no_room = false;
  // The run's share of answer memory, for the answer to hold until sent.
  std::shared_ptr<AnswerMemory::Lease> memory;

  static ExecutionResult failure(std::string error) {
    ExecutionResult r;
    r.error = std::move(error);
    return r;
  }
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_EXECUTION_RESULT_H_
