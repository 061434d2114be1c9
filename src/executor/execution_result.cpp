/*
 * FileOutputs is a vector of pairs searched by key. ExecutionResult's record view checks which of
 * the four alternatives `outcome` holds and answers nullopt for any member that alternative lacks.
 */
#include "executor/execution_result.h"

#include <utility>

namespace korvane {

// A linear scan replaces the text of a source already present, keeping its first place; a new
// source is appended.
void FileOutputs::set(const std::string& source, std::string text) {
  for (auto& [key, value] : entries_) {
    if (key == source) {
      value = std::move(text);
      return;
    }
  }
  entries_.emplace_back(source, std::move(text));
}

const std::string* FileOutputs::find(const std::string& source) const {
  for (const auto& [key, value] : entries_) {
    if (key == source) return &value;
  }
  return nullptr;
}

std::string* FileOutputs::find(const std::string& source) {
  // The non-const lookup reuses the const one; removing const is sound because *this is not const
  // here.
  return const_cast<std::string*>(std::as_const(*this).find(source));
}

Member<std::optional<int64_t>> ExecutionResult::returncode() const {
  if (const Completed* done = completed()) return done->returncode;
  // This builds an engaged outer optional holding an empty inner one: "present, value none" after
  // a time-out. Refused and Failed fall to the plain nullopt below.
  if (timed_out()) return std::optional<int64_t>();
  return std::nullopt;
}

Member<std::string> ExecutionResult::stdout_text() const {
  if (const Completed* done = completed()) return done->stdout_text;
  return std::nullopt;
}

Member<std::string> ExecutionResult::stderr_text() const {
  if (const Completed* done = completed()) return done->stderr_text;
  return std::nullopt;
}

Member<FileOutputs> ExecutionResult::file_outputs() const {
  if (const Completed* done = completed()) return done->file_outputs;
  return std::nullopt;
}

Member<std::string> ExecutionResult::error() const {
  // Each alternative but Completed carries an error text, so only a completed run answers absent.
  if (const auto* over = std::get_if<TimedOut>(&outcome)) return over->error;
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    return refused->error;
  }
  if (const auto* failed = std::get_if<Failed>(&outcome)) return failed->error;
  return std::nullopt;
}

Member<std::vector<std::string>> ExecutionResult::errors() const {
  if (const auto* refused = std::get_if<Refused>(&outcome)) {
    return refused->errors;
  }
  return std::nullopt;
}

}  // namespace korvane
