#include "executor/execution_result.h"

#include <utility>

namespace korvane {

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
  return const_cast<std::string*>(std::as_const(*this).find(source));
}

}  // namespace korvane
