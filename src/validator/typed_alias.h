// The typed reading of an alias definition: what a run needs of it, read
// once when the definition is validated at load, so that no request reads
// the mapping by key or decides a kind or a time limit from a text.
//
// The mapping stays in AliasDefinition::config for what is shown or
// rendered from it (messages, the output section, the preservation and
// image policy entries, which their own modules read).

#ifndef KORVANE_VALIDATOR_TYPED_ALIAS_H_
#define KORVANE_VALIDATOR_TYPED_ALIAS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/value.h"

namespace korvane {

// The alias's `type`; kOther for any other value (never installed, but a
// definition built by hand may hold one).
enum class AliasKind { kOther, kProcess, kContainer };

// One `environment` entry: the variable's name and its value's template,
// both as text.
struct EnvironmentEntry {
  std::string name;
  std::string value_template;
  bool operator==(const EnvironmentEntry&) const = default;
};

// One `files` entry of a process alias: location and content templates as
// text ("" when absent). `is_map` is false for an entry that is no mapping,
// which a run refuses.
struct FileEntry {
  bool is_map = true;
  std::string location;
  std::string content;
  bool operator==(const FileEntry&) const = default;
};

struct TypedAlias {
  AliasKind kind = AliasKind::kOther;
  std::string command;              // `command` as text; "" when none
  std::string image;                // `image` as text; "" when none
  std::optional<std::string> user;  // `user` as text when filled
  // The alias's own time limit in seconds before MaxTimeout: `timeout`, 60
  // when absent, none, 0 or false, 1 for true; beyond 64 bits saturated.
  int64_t timeout = 60;
  std::vector<EnvironmentEntry> environment;  // in the mapping's order
  std::vector<FileEntry> files;               // in the list's order
  bool operator==(const TypedAlias&) const = default;
};

// Reads one `files` entry (any shape).
FileEntry read_file_entry(const Value& file_def);

// Reads `config` (any shape; what is not of its expected shape reads as
// absent). Never throws. Thread-safe.
TypedAlias read_typed_alias(const Value& config);

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_TYPED_ALIAS_H_
