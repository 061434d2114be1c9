// The alias table: alias name to validated alias definition, in load order.
//
// A table is built whole by the alias loader and never changed once it is
// installed; readers share it (and each definition) by shared pointer, so
// what a reader took stays valid across a later reload.
//
// Thread safety: building (add) needs exclusive access; a built table may
// be read from any number of threads.

#ifndef KORVANE_CONFIG_ALIAS_TABLE_H_
#define KORVANE_CONFIG_ALIAS_TABLE_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/value.h"
#include "validator/alias.h"

namespace korvane {

class AliasTable {
 public:
  // The key is the alias name as the YAML reader typed it (normally text).
  using Entry = std::pair<Value, AliasPtr>;

  // Appends a definition. Precondition: no equal key is present and
  // `definition` is not null.
  void add(Value name, AliasPtr definition);

  // The definition under a text name, or nullptr. Exact comparison; an
  // entry whose key is not text is never found.
  AliasPtr find(std::string_view name) const;

  // Whether a key equal to `name` is present (value equality, so the key
  // 1 and the key true are the same name).
  bool contains(const Value& name) const;

  const std::vector<Entry>& entries() const { return entries_; }
  // The definitions in table order.
  std::vector<AliasPtr> definitions() const;
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> text_index_;
  ValueMap keys_;  // every key, for value-equality tests
};

}  // namespace korvane

#endif  // KORVANE_CONFIG_ALIAS_TABLE_H_
