// The record that every run of an alias comes back as.
//
// A member an outcome does not set is absent (nullopt); some members can
// also be present with the value none (`returncode` after a time-out, `pid`
// when the shell never started), hence the nested optionals.

#ifndef KORVANE_EXECUTOR_EXECUTION_RESULT_H_
#define KORVANE_EXECUTOR_EXECUTION_RESULT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvane {

// What one run may hold in memory for its answer: its captured standard
// output and standard error and its collected file and folder outputs
// together, before Base64. Past it the run fails. Large enough for
// outputs of tens of MiB; small enough that a run cannot swell the service.
inline constexpr size_t kRunMemoryLimit = size_t{64} << 20;

// Output source as written in the alias -> collected text, in collection
// order; a source collected twice keeps the later value at its first place.
class FileOutputs {
 public:
  void set(const std::string& source, std::string text);
  const std::string* find(const std::string& source) const;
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

  static ExecutionResult failure(std::string error) {
    ExecutionResult r;
    r.error = std::move(error);
    return r;
  }
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_EXECUTION_RESULT_H_
