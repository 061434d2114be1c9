// The typed alias definition: what a run needs of an alias, read once
// when the definition is validated at load (validator/typed_alias.h reads
// it), so that no request reads the mapping by key or decides a kind or a
// time limit from a text. Plain data; each installed definition holds one,
// never changed, read by any thread.
//
// The mapping stays in AliasDefinition::config for what is shown from it
// (messages, the reload's comparison) and for the image pulls at start and
// reload, which their own module decides from it.

#ifndef KORVANE_JOBNEST_ALIAS_MODEL_H_
#define KORVANE_JOBNEST_ALIAS_MODEL_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/regex.h"
#include "core/stream_copy.h"
#include "core/value.h"

namespace korvane {

// The alias's `type`, told apart as exact, case-sensitive text; kOther for
// any other value (never installed, but a definition built by hand may
// hold one).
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

// One `volumes` item of a container alias; texts in plain text form.
// `is_map` is false for an item that is no mapping, which a run refuses.
struct AliasVolume {
  bool is_map = true;
  std::optional<std::string> source;  // none when absent or none
  std::string location;               // "" when absent or none
  std::string mode;                   // "" when absent or none
  std::string content;                // template; "" when absent or none
  // The normalized `preserve` (preserve/values.h) when it is enabled.
  std::optional<std::string> preserve;
  std::optional<std::string> preserve_prefix;  // none when absent or none
  bool operator==(const AliasVolume&) const = default;
};

// One value the answer is made of: a `source` (its text, "" when absent or
// no text) and, in "multiple_values", the member's name (the text form of
// `parameter_name`).
struct OutputMember {
  std::string name;
  std::string source;
  bool operator==(const OutputMember&) const = default;
};

// The `output` section as the answer takes it.
struct OutputSection {
  enum class Form {
    kStandardOutput,  // no `single_value` nor `multiple_values`
    kSingle,          // `single_value` (chosen when both are written)
    kMultiple,        // `multiple_values`
  };
  Form form = Form::kStandardOutput;
  OutputMember single;  // kSingle: its source
  // kSingle: `content-type` when it is text, else "text/plain".
  std::string content_type = "text/plain";
  // The items of `multiple_values` in order (none when it is no list),
  // also when `single_value` is chosen: the run-directory rules look at
  // both.
  std::vector<OutputMember> members;
  bool operator==(const OutputSection&) const = default;

  // The sources of the answer in order: the single one (kSingle), or
  // each member's (kMultiple).
  std::vector<std::string> sources() const;
};

// One declared parameter, as a request is checked against it.
struct DeclaredParameter {
  Value name;              // the key as written
  std::string name_shown;  // its plain text form, as messages show it
  // A filled validator that is no text, does not compile or rejects the
  // empty text makes the parameter required.
  bool required = false;
  // The filled text validator, compiled; null when there is none or it
  // does not compile (then no value is checked against it).
  std::shared_ptr<const Regex> pattern;
  std::string pattern_shown;  // the validator in quoted form, when text
  // The text a missing or empty value becomes: `default`'s text form when
  // the key is written (even as none).
  std::optional<std::string> default_text;

  // Patterns compare by their text: each reading compiles its own.
  bool operator==(const DeclaredParameter& other) const;
};

// `parameters` in the mapping's order (none when it is no mapping).
struct ParameterList {
  std::vector<DeclaredParameter> entries;
  // Each entry's position in `entries` (an integer) under its name, so that a
  // request's name finds it as it finds the mapping's key (1, 1.0 and true
  // find one another).
  ValueMap positions;

  // The entry named `name`, or nullptr. Valid while the list lives.
  const DeclaredParameter* find(const Value& name) const {
    const Value* at = positions.find(name);
    return at != nullptr ? &entries[static_cast<size_t>(at->as_int())]
                         : nullptr;
  }
  bool operator==(const ParameterList& other) const {
    return entries == other.entries;
  }
};

struct TypedAlias {
  AliasKind kind = AliasKind::kOther;
  std::string command;  // `command` as text; "" when none
  std::string image;    // `image` as text; "" when none
  // `image` in quoted form, as log lines show it (a number stays a number).
  std::string image_shown;
  std::optional<std::string> user;  // `user` as text when filled
  // `refreshImage` as the image policy reads it (warmcache/policy.h,
  // own_image_policy): none when absent or none, so that the RefreshImage
  // setting applies.
  std::optional<std::string> refresh_image;
  // The alias's own time limit in seconds before MaxTimeout: `timeout`, 60
  // when absent, none, 0 or false, 1 for true; beyond 64 bits saturated.
  int64_t timeout = 60;
  std::vector<EnvironmentEntry> environment;  // in the mapping's order
  std::vector<FileEntry> files;               // in the list's order
  std::vector<AliasVolume> volumes;           // in the list's order
  ParameterList parameters;
  OutputSection output;
  // `preserveStreams` as the copies to make, in order (preserve/streams.h
  // reads them); none for a value that is neither a boolean nor a list.
  std::vector<StreamCopy> preserve_streams;
  bool operator==(const TypedAlias&) const = default;
};

}  // namespace korvane

#endif  // KORVANE_JOBNEST_ALIAS_MODEL_H_
