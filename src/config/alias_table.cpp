/*
 * Keeps alias entries in insertion order in a vector and, as add runs, indexes each one twice:
 * text keys by position for find, and every key in a value map for contains.
 */
#include "config/alias_table.h"

namespace korvane {

void AliasTable::add(Value name, AliasPtr definition) {
  // Taken before the append, so the index is the slot the new entry lands in, and both side
  // indexes point at it.
  size_t index = entries_.size();
  if (name.is_text()) text_index_.emplace(name.as_text(), index);
  keys_.set(name, Value(static_cast<int64_t>(index)));
  entries_.emplace_back(std::move(name), std::move(definition));
}

AliasPtr AliasTable::find(std::string_view name) const {
  auto it = text_index_.find(name);
  return it == text_index_.end() ? nullptr : entries_[it->second].second;
}

bool AliasTable::contains(const Value& name) const {
  return keys_.find(name) != nullptr;
}

std::vector<AliasPtr> AliasTable::definitions() const {
  std::vector<AliasPtr> out;
  out.reserve(entries_.size());
  for (const Entry& entry : entries_) out.push_back(entry.second);
  return out;
}

}  // namespace korvane
