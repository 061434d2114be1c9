// The alias definition as the other modules see it.
//
// `config` is the mapping read from the alias file, exactly as the YAML
// reader typed it (unknown keys survive), with "name" set by the loader and
// "_exit_code_map" written by validation (its Value form, see below). The
// typed parse of the exit-code map and the compiled parameter validators
// travel beside it, made once at validation and reused by every request,
// with the typed reading of what a run needs (TypedAlias,
// jobnest/alias_model.h).
//
// An installed definition is immutable and shared: hold it by AliasPtr.

#ifndef KORVANE_VALIDATOR_ALIAS_H_
#define KORVANE_VALIDATOR_ALIAS_H_

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/regex.h"
#include "core/value.h"
#include "validator/typed_alias.h"

namespace korvane {

// The request's parameters: name (text key) to value, in request order.
using RequestParameters = ValueMap;

// One accepted key of an exit-code map.
struct ExitCodeEntry {
  std::string kind;  // "zero", "wildcard", "exact", "range", "from", "to"
  int lo = 0;
  int hi = 0;
  int status = 0;
  std::optional<std::string> text;  // none when not written
  std::string raw_key;
  bool operator==(const ExitCodeEntry&) const = default;
};

// The parsed exitCodeMap: none, ("shorthand", status) or ("map", entries).
struct ParsedExitCodeMap {
  enum class Tag { kShorthand, kMap };
  Tag tag = Tag::kMap;
  int status = 0;                      // kShorthand only
  std::vector<ExitCodeEntry> entries;  // kMap only
  bool operator==(const ParsedExitCodeMap&) const = default;

  // The Value form stored under "_exit_code_map": ["shorthand", status] or
  // ["map", [{kind, lo, hi, status, text, raw_key}, ...]].
  Value to_value() const;
};

struct AliasDefinition {
  Value config;  // a mapping; see above
  std::optional<ParsedExitCodeMap> exit_code_map;
  // Compiled validators by parameter name, for parameters whose validator
  // is a non-empty text that compiles. Immutable; definitions with the same
  // pattern may share one.
  std::unordered_map<std::string, std::shared_ptr<const Regex>> validators;
  // The typed reading of `config`; runs read this, not the mapping.
  TypedAlias typed;

  const std::string& name() const;  // config["name"] as text ("" if not)
  const std::string& type() const;  // config["type"] as text ("" if not)

  // Definitions are equal when their mappings are (the parse follows).
  bool operator==(const AliasDefinition& other) const {
    return config == other.config;
  }
};

using AliasPtr = std::shared_ptr<const AliasDefinition>;

}  // namespace korvane

#endif  // KORVANE_VALIDATOR_ALIAS_H_
