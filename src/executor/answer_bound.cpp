/*
 * Keeps two byte budgets for one run, each starting at kRunMemoryLimit: read_left_ for bytes read
 * and answer_left_ for the answer's size. The constructor records, per source, how often it
 * appears as plain text or as a JSON string, plus the JSON frame. count_streams spends the frame
 * once and then costs the streams and exit code. count_value replaces a source's earlier cost
 * through spend(), while the check_ methods only test. Products and sums saturate at SIZE_MAX, so
 * an oversized cost fails instead of wrapping.
 */
#include "executor/answer_bound.h"

#include <stdexcept>

#include "core/unicode.h"

namespace korvane {
namespace {

// The longest text an exit code answers.
constexpr std::string_view kWidestExitCode = "-9223372036854775808";

// a * b, or the largest size_t when that overflows: never less.
size_t times(size_t a, size_t b) {
  // The b != 0 test avoids dividing by zero; a product with zero is just 0.
  return b != 0 && a > SIZE_MAX / b ? SIZE_MAX : a * b;
}

size_t plus(size_t a, size_t b) { return a > SIZE_MAX - b ? SIZE_MAX : a + b; }

size_t base64_size(size_t bytes) {
  // Rounds up to whole 3-byte groups of 4 characters: 48 MiB gives 64 MiB, and 48 MiB + 1 gives
  // four bytes more.
  return times(bytes / 3 + (bytes % 3 != 0), 4);
}

}  // namespace

// Bytes already read count against the read budget; more than the limit leaves it at 0.
AnswerBound::AnswerBound(const OutputSection& output, size_t read,
                         AnswerMemory::Lease* memory)
    : read_left_(read > kRunMemoryLimit ? 0 : kRunMemoryLimit - read),
      memory_(memory) {
  switch (output.form) {
    case OutputSection::Form::kSingle:
      ++uses_[output.single.source].plain;
      break;
    case OutputSection::Form::kMultiple:
      frame_ = 3;  // {, } and the closing line feed
      for (const OutputMember& member : output.members) {
        ++uses_[member.source].json;
        // The name, ":", the value's quotes and a ",".
        frame_ = plus(frame_, unicode::json_quoted_size(member.name) + 4);
      }
      break;
    case OutputSection::Form::kStandardOutput:
      ++uses_["%stdOut"].plain;
      break;
  }
}

void AnswerBound::over_limit() {
  // The shift turns bytes into MiB; the tests read 60 MiB and find 4 MiB left, so the message says
  // 64.
  throw std::length_error("the run's outputs exceed the limit of " +
                          std::to_string(kRunMemoryLimit >> 20) +
                          " MiB that one answer may hold");
}

size_t AnswerBound::cost(const Uses& uses, size_t plain_size,
                         size_t json_size) {
  return plus(times(uses.plain, plain_size), times(uses.json, json_size));
}

void AnswerBound::spend(Uses& uses, size_t amount) {
  // The source's earlier cost is added back first, so a new value replaces the old. For example,
  // 40 MiB counted twice checks 40 against 24 + 40 and fits.
  const size_t left = answer_left_ + uses.counted;
  // Throwing before any change leaves the counts as they were.
  if (amount > left) over_limit();
  answer_left_ = left - amount;
  uses.counted = amount;
}

void AnswerBound::count_streams(std::string_view out, std::string_view err) {
  if (frame_ > answer_left_) over_limit();
  answer_left_ -= frame_;
  // Zeroed so that a second count_streams does not charge the frame again.
  frame_ = 0;
  count_value("%stdOut", out);
  count_value("%stdErr", err);
  // The exit code is costed at its widest text, so any code fits.
  count_value("%exitCode", kWidestExitCode);
}

void AnswerBound::take_read(size_t bytes) {
  // Checked before the lease is touched, so a refusal takes nothing from either; a NoRoom from the
  // lease also leaves read_left_ unchanged.
  if (bytes > read_left_) over_limit();
  if (memory_ != nullptr) memory_->take_or_refuse(bytes);
  read_left_ -= bytes;
}

void AnswerBound::count_value(const std::string& source,
                              std::string_view text) {
  auto found = uses_.find(source);
  if (found == uses_.end()) return;  // not in the answer
  Uses& uses = found->second;
  // Only pay for the escapes when the text goes into JSON at all.
  const size_t json_size =
      uses.json == 0 ? 0 : unicode::json_quoted_size(text) - 2;
  spend(uses, cost(uses, text.size(), json_size));
}

void AnswerBound::check_text(const std::string& source,
                             size_t text_bytes) const {
  auto found = uses_.find(source);
  if (found == uses_.end()) return;
  const Uses& uses = found->second;
  // Plain and JSON sizes are both taken as the raw size, a floor, since escapes only add.
  if (cost(uses, text_bytes, text_bytes) > answer_left_ + uses.counted) {
    over_limit();
  }
}

void AnswerBound::check_archive(const std::string& source,
                                size_t archive_bytes) const {
  check_text(source, base64_size(archive_bytes));  // Base64 needs no escapes
}

}  // namespace korvane
