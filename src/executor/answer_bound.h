// The bound on what one run may hold for its answer, counted while the
// run's values are gathered, so that a run fails before it makes a large
// answer rather than after.
//
// Two counts, each against kRunMemoryLimit: the bytes read from the run
// (captured streams and the files read for outputs, as read), and the
// bytes of the answer as the HTTP layer will send it: each value in the
// form the output section gives it, as many times as it appears (a single
// value or standard output as it is, a member of "multiple_values" as a
// JSON string in ASCII with its name, a folder as the Base64 text of its
// archive). Past either count the run fails with std::length_error.
//
// With the run's share of the answer memory, what is read for outputs is
// taken from the share as it is read, before it is kept; past the share's
// patience AnswerMemory::NoRoom is thrown.
//
// Not thread-safe: one per run, used by the run's own thread.

#ifndef KORVANE_EXECUTOR_ANSWER_BOUND_H_
#define KORVANE_EXECUTOR_ANSWER_BOUND_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/value.h"
#include "executor/answer_memory.h"
#include "executor/execution_result.h"
#include "validator/typed_alias.h"

namespace korvane {

class AnswerBound {
 public:
  // Takes the shape of the answer from the alias's output section (which
  // need not outlive the bound: what is needed is copied). `read` is what
  // the run has read already (its captured streams). `memory`, when not
  // null, is the run's share (not owned; it outlives the bound).
  explicit AnswerBound(const OutputSection& output, size_t read = 0,
                       AnswerMemory::Lease* memory = nullptr);

  // Counts the captured streams and the exit code where the answer
  // carries them, and the answer's own frame (JSON names and punctuation).
  // Throws std::length_error past the bound.
  void count_streams(std::string_view out, std::string_view err);

  // Takes `bytes` read from the run, and as much from the share. Throws
  // std::length_error past the bound, taking nothing, and
  // AnswerMemory::NoRoom when the share gets no room.
  void take_read(size_t bytes);
  size_t read_left() const { return read_left_; }
  // The run's share, or null.
  AnswerMemory::Lease* memory() const { return memory_; }

  // Counts `text` as the value of `source` in the answer, in place of
  // what an earlier value of the same source counted. Throws
  // std::length_error past the bound.
  void count_value(const std::string& source, std::string_view text);

  // Throws std::length_error unless a text of at least `text_bytes` bytes
  // could still fit as the value of `source` (in place of its earlier
  // value): a value's answer costs never less than its size each time it
  // appears. Takes nothing.
  void check_text(const std::string& source, size_t text_bytes) const;
  // Throws std::length_error unless the Base64 text of an archive of
  // `archive_bytes` bytes would still fit as the value of `source` (in
  // place of its earlier value). Takes nothing.
  void check_archive(const std::string& source, size_t archive_bytes) const;

  // The failure every bound of a run reports.
  [[noreturn]] static void over_limit();

 private:
  struct Uses {
    size_t plain = 0;    // times carried as it is
    size_t json = 0;     // times carried as a JSON string
    size_t counted = 0;  // what its last value counted
  };

  // What `text` costs in the answer for `uses`.
  static size_t cost(const Uses& uses, size_t plain_size, size_t json_size);
  void spend(Uses& uses, size_t amount);

  std::map<std::string, Uses, std::less<>> uses_;  // by source as written
  size_t frame_ = 0;  // JSON braces, names, colons and commas
  size_t read_left_ = kRunMemoryLimit;
  size_t answer_left_ = kRunMemoryLimit;
  AnswerMemory::Lease* memory_;
};

}  // namespace korvane

#endif  // KORVANE_EXECUTOR_ANSWER_BOUND_H_
