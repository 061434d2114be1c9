/*
 * Checks one alias definition and gathers every problem found as a message instead of stopping at
 * the first. validate_alias_definition turns down a non-mapping at once; otherwise it runs
 * DefinitionCheck, whose run walks a fixed order: identity, parameters, the container or process
 * checks, preserved streams, the exit code map, environment, output, timeout, and placeholder
 * references, all appending to one error list. While checking it compiles the parameter validators
 * and parses the exit code map. After the check the parsed map is written back into the definition
 * under `_exit_code_map`, and the caller's AliasDefinition, when one is given, receives the
 * definition, that map, the validators and the typed reading.
 */
#include "validator/definition.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/regex.h"
#include "core/run_paths.h"
#include "core/unicode.h"
#include "preserve/values.h"
#include "template/shell_variables.h"
#include "template/template.h"
#include "validator/exit_code_map.h"
#include "validator/parameters.h"
#include "validator/pattern_cache.h"
#include "validator/placeholders.h"
#include "validator/value_order.h"
#include "warmcache/policy.h"

namespace korvane {

// The only accepted `mode`. It is used both for the test and for the list named in the error
// message.
const std::vector<std::string> MODE_VALUES = {"inline"};

namespace {

bool is_listed(const std::vector<std::string>& set, std::string_view text) {
  return std::find(set.begin(), set.end(), text) != set.end();
}

// A value that is not text is never a member, so the number 1 does not match "1".
bool is_member(const std::vector<std::string>& set, const Value& value) {
  return value.is_text() && is_listed(set, value.as_text());
}

// A missing key and an explicit null both count as not present.
bool present(const Value* value) {
  return value != nullptr && !value->is_none();
}

bool has_separator(const std::string& text) {
  return text.find_first_of("/\\") != std::string::npos;
}

bool ends_with_slash(const Value* value) {
  return value != nullptr && value->is_text() &&
         value->as_text().ends_with('/');
}

// For example, ("volumes", 2) gives "volumes[2]", the label used in messages.
std::string indexed(std::string_view base, size_t i) {
  return std::string(base) + "[" + std::to_string(i) + "]";
}

// Whether the validator rejects the default's text form (a text is matched
// as it is, without a copy). A match that runs out of a budget decides
// nothing, so it rejects nothing here.
bool rejects_default(const Regex& regex, const Value& default_value) {
  const MatchOutcome outcome =
      default_value.is_text()
          ? regex.full_match_outcome(default_value.as_text())
          : regex.full_match_outcome(_stringify(default_value));
  // Only a clear non-match rejects. An outcome that ran out of its budget lets the default
  // through.
  return outcome == MatchOutcome::kNoMatch;
}

// "parameter '<key>'": how messages name a parameter.
std::string parameter_label(const Value& key) {
  return "parameter '" + plain_text_form(key) + "'";
}

class DefinitionCheck {
 public:
  // Keeps references to both Values, so they must outlive the check.
  DefinitionCheck(const Value& config, const Value& max_timeout)
      : config_(config), max_timeout_(max_timeout) {}

  std::vector<std::string> run();
  // Both accessors return mutable references so that validate_alias_definition can move the
  // results out once run has finished.
  std::optional<ParsedExitCodeMap>& exit_code_map() { return exit_code_map_; }
  CompiledValidators& validators() { return validators_; }

 private:
  void add(std::string message) { errors_.push_back(std::move(message)); }
  const Value* find(std::string_view key) const { return config_.find(key); }

  void check_identity();
  void check_parameters();
  void check_parameter(const Value& key, const Value& declared);
  void check_container();
  void check_policy(const char* key, const std::vector<std::string>& allowed);
  void check_volume(const std::string& at, const Value& item);
  void check_volume_source(const std::string& at, const Value& item,
                           const std::string& source, bool absolute);
  bool check_volume_preserve(const std::string& at, const Value& item,
                             bool absolute);
  void check_volume_prefix(const std::string& at, const Value& item,
                           bool preserve_on);
  void check_process();
  void check_file(const std::string& at, const Value& item);
  void check_streams();
  void check_stream(size_t index, const Value& item,
                    std::vector<std::string>* seen);
  void check_environment();
  void check_acted_on_variable(const std::string& name, const Value& value);
  void check_output();
  void check_single_value(const Value& single);
  void check_multiple_values(const Value& multiple);
  void check_timeout();
  void check_references();

  const Value& config_;
  const Value& max_timeout_;
  std::vector<std::string> errors_;
  // Filled during run with what parse_exit_code_map returns.
  std::optional<ParsedExitCodeMap> exit_code_map_;
  // One compiled validator for each text-named parameter whose validator compiled.
  CompiledValidators validators_;
};

// The type checks run only for the exact lower-case texts "process" and "container". Any other
// type gets neither set of checks, and check_identity reports it. The errors are moved out at the
// end, so run is meant to be called once.
std::vector<std::string> DefinitionCheck::run() {
  check_identity();
  check_parameters();
  const Value& type = config_.get("type");
  if (type.is_text() && type.as_text() == "container") check_container();
  if (type.is_text() && type.as_text() == "process") check_process();
  check_streams();
  // The parser appends its own messages straight into errors_, between the stream messages and the
  // environment messages.
  exit_code_map_ = parse_exit_code_map(config_.get("exitCodeMap"),
                                       config_.get("name"), &errors_);
  check_environment();
  check_output();
  check_timeout();
  check_references();
  return std::move(errors_);
}

// name, type and mode are each mandatory. type and mode must also be text that equals an allowed
// value exactly.
void DefinitionCheck::check_identity() {
  if (!is_filled(find("name"))) add("missing mandatory field 'name'");
  const Value* type = find("type");
  if (!is_filled(type)) {
    add("missing mandatory field 'type'");
  } else if (!is_member({"process", "container"}, *type)) {
    add("type must be 'process' or 'container', got " + quoted_form(*type));
  }
  const Value* mode = find("mode");
  if (!is_filled(mode)) {
    add("missing mandatory field 'mode'");
  } else if (!is_member(MODE_VALUES, *mode)) {
    add("mode must be one of " + allowed_values_text(MODE_VALUES) + ", got " +
        quoted_form(*mode));
  }
}

void DefinitionCheck::check_parameters() {
  const Value* parameters = find("parameters");
  if (!is_filled(parameters)) return;
  if (!parameters->is_map()) {
    add("parameters must be a mapping");
    return;
  }
  for (const auto& [key, declared] : parameters->as_map()) {
    check_parameter(key, declared);
  }
}

// A non-mapping declaration, or a validator that is not text, ends the check before the default is
// looked at. A validator that fails to compile leaves regex null, which counts as mandatory
// further down. For example, with validator '^x$' the empty text does not match, so any default is
// reported. With '[a-z]*' a default "A1" is matched against it and reported as not matching.
void DefinitionCheck::check_parameter(const Value& key, const Value& declared) {
  if (!declared.is_map()) {
    add(parameter_label(key) + " must be a mapping");
    return;
  }
  const Value* validator = declared.find("validator");
  std::shared_ptr<const Regex> regex;
  if (is_filled(validator)) {
    if (!validator->is_text()) {
      add(parameter_label(key) + " validator must be a string, got " +
          quoted_form(*validator));
      return;
    }
    Result<std::shared_ptr<const Regex>> compiled =
        compile_pattern(validator->as_text());
    if (!compiled.ok()) {
      add(parameter_label(key) +
          " has invalid regex: " + compiled.error().message);
    } else {
      regex = std::move(compiled).value();
      // Only parameters with text names get an entry, though the default of any parameter is still
      // checked against its regex.
      if (key.is_text()) validators_.emplace(key.as_text(), regex);
    }
  }
  const Value* default_value = declared.find("default");
  // The `default` key being there is enough, so `default: null` is still checked.
  if (default_value == nullptr) return;
  const bool required =
      is_filled(validator) && (regex == nullptr || !regex->full_match(""));
  if (required) {
    add(parameter_label(key) +
        " has 'default' but is mandatory (validator does not accept "
        "empty string)");
  } else if (regex != nullptr && rejects_default(*regex, *default_value)) {
    add(parameter_label(key) + " has 'default' value " +
        quoted_form(*default_value) +
        " that does not match its own validator " + quoted_form(*validator));
  }
}

// The image must be filled and must hold no parameter placeholder. Each volume is then checked
// under its label "volumes[i]".
void DefinitionCheck::check_container() {
  const Value* image = find("image");
  if (!is_filled(image)) {
    add("container alias missing mandatory field 'image'");
  } else if (!extract_param_refs(*image).empty()) {
    add("'image' cannot reference parameters");
  }
  check_policy("refreshImage", REFRESH_IMAGE_VALUES);
  check_policy("prefetchImage", PREFETCH_IMAGE_VALUES);
  const Value* volumes = find("volumes");
  if (!is_filled(volumes)) return;
  if (!volumes->is_list()) {
    add("volumes must be a list");
    return;
  }
  const ValueList& items = volumes->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    check_volume(indexed("volumes", i), items[i]);
  }
}

void DefinitionCheck::check_policy(const char* key,
                                   const std::vector<std::string>& allowed) {
  const Value* value = find(key);
  if (!present(value)) return;
  // The value's text form is lower-cased before the lookup, so a mix of upper and lower case
  // matches a listed value, and a value that is not text is compared through its text form.
  if (is_listed(allowed, unicode::to_lower(text_form(*value)))) return;
  add(std::string(key) + " must be one of " + allowed_values_text(allowed) +
      ", got " + quoted_form(*value));
}

// `absolute` stays false when `source` is missing or is not text. The preserve result then decides
// whether `preservePrefix` is allowed.
void DefinitionCheck::check_volume(const std::string& at, const Value& item) {
  if (!item.is_map()) {
    add(at + " must be a mapping");
    return;
  }
  const Value* source = item.find("source");
  bool absolute = false;
  if (present(source) && !source->is_text()) {
    add(at + ": 'source' must be a string, got " + quoted_form(*source));
  } else if (present(source)) {
    absolute = source->as_text().starts_with('/');
    check_volume_source(at, item, source->as_text(), absolute);
  }
  const bool preserve_on = check_volume_preserve(at, item, absolute);
  check_volume_prefix(at, item, preserve_on);
}

void DefinitionCheck::check_volume_source(const std::string& at,
                                          const Value& item,
                                          const std::string& source,
                                          bool absolute) {
  const bool folder = source.ends_with('/');
  // Only a relative source with no placeholders is confined. It is rejected when
  // confine_to_run_dir gives nothing or an empty path.
  if (!absolute && extract_param_refs(source).empty()) {
    const std::optional<std::string> rel = confine_to_run_dir(source);
    if (!rel || rel->empty()) {
      add(at + ": 'source' must lie below the run directory, got " +
          quoted_text(source));
    }
  }
  // A missing `location`, or one that is not text, counts as not ending in '/', so a directory
  // source needs a text location ending in '/'.
  if (folder != ends_with_slash(item.find("location"))) {
    add(at +
        ": 'location' and 'source' must both end with '/' (directory) "
        "or neither (file)");
  }
  // `content` is allowed only for a relative file source.
  if (present(item.find("content")) && (folder || absolute)) {
    add(at + ": 'content' is not allowed when source is " +
        (folder ? "a directory" : "an absolute path"));
  }
  const Value* mode = item.find("mode");
  // A `mode` that is absent or null passes. Any other mode on an absolute source must be the text
  // "ro".
  if (absolute && present(mode) &&
      !(mode->is_text() && mode->as_text() == "ro")) {
    add(at + ": absolute source requires mode 'ro', got " + quoted_form(*mode));
  }
}

// Returns whether preservation is on. After an invalid value it returns true, so that
// check_volume_prefix does not also report the prefix as not allowed.
bool DefinitionCheck::check_volume_preserve(const std::string& at,
                                            const Value& item, bool absolute) {
  const Value* preserve = item.find("preserve");
  if (!present(preserve)) return false;
  if (!is_listed(PRESERVE_VALUES, normalize_preserve(*preserve))) {
    add(at + ": 'preserve' must be one of " +
        allowed_values_text(PRESERVE_VALUES) + ", got " +
        quoted_form(*preserve));
    return true;
  }
  const bool on = is_preserve_enabled(*preserve);
  if (on && absolute) {
    add(at + ": 'preserve' is not applicable to an absolute-path source");
  }
  return on;
}

void DefinitionCheck::check_volume_prefix(const std::string& at,
                                          const Value& item, bool preserve_on) {
  const Value* prefix = item.find("preservePrefix");
  if (!present(prefix)) return;
  // All three prefix checks work on its plain text form.
  const std::string text = plain_text_form(*prefix);
  if (!preserve_on) {
    add(at +
        ": 'preservePrefix' is not allowed when 'preserve' is "
        "'none'/'false' or unset");
  }
  if (!extract_param_refs(text).empty()) {
    add(at +
        ": 'preservePrefix' must be a fixed literal string (no "
        "parameter placeholders)");
  }
  if (has_separator(text)) {
    add(at + ": 'preservePrefix' cannot contain '/' or '\\\\'");
  }
}

// Each problem that tmpl::command_problems finds becomes its own message, prefixed with 'command'.
void DefinitionCheck::check_process() {
  const Value* command = find("command");
  if (!is_filled(command)) {
    add("process alias missing mandatory field 'command'");
  } else {
    // Values reach the shell as variables; a place where no reference is
    // safe is refused here rather than guessed at each run.
    for (const std::string& problem :
         tmpl::command_problems(plain_text_form(*command))) {
      add("'command' " + problem);
    }
  }
  // The key's presence alone is reported here, even with a null value, unlike the present() checks
  // elsewhere.
  if (find("refreshImage") != nullptr) {
    add("'refreshImage' is only valid for container-type aliases");
  }
  if (find("prefetchImage") != nullptr) {
    add("'prefetchImage' is only valid for container-type aliases");
  }
  const Value* files = find("files");
  if (!is_filled(files)) return;
  if (!files->is_list()) {
    add("files must be a list");
    return;
  }
  const ValueList& items = files->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    check_file(indexed("files", i), items[i]);
  }
}

// `location` must be filled, and its text form must not start with '/'.
void DefinitionCheck::check_file(const std::string& at, const Value& item) {
  if (!item.is_map()) {
    add(at + " must be a mapping");
    return;
  }
  const Value* location = item.find("location");
  if (!is_filled(location)) {
    add(at + " missing mandatory field 'location'");
  } else if (plain_text_form(*location).starts_with('/')) {
    add(at + " 'location' must be a relative path, got absolute: " +
        quoted_form(*location));
  }
}

void DefinitionCheck::check_streams() {
  const Value* streams = find("preserveStreams");
  // A missing, null or boolean `preserveStreams` needs no further check. Only a list has entries
  // to check.
  if (!present(streams) || streams->is_bool()) return;
  if (!streams->is_list()) {
    add("'preserveStreams' must be a boolean or a list of stream entries, "
        "got " +
        quoted_form(*streams));
    return;
  }
  std::vector<std::string> seen;
  const ValueList& items = streams->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    check_stream(i, items[i], &seen);
  }
}

void DefinitionCheck::check_stream(size_t index, const Value& item,
                                   std::vector<std::string>* seen) {
  // The label is built only when a message needs it.
  const auto at = [index] { return indexed("preserveStreams", index); };
  if (!item.is_map()) {
    add(at() + " must be a mapping");
    return;
  }
  const Value& stream = item.get("stream");
  // Only a valid stream name is recorded in `seen`, so a second, invalid entry draws only the name
  // error and never the duplicate error.
  if (!is_member(STREAM_NAMES, stream)) {
    add(at() + ": 'stream' must be one of " +
        allowed_values_text(STREAM_NAMES) + ", got " + quoted_form(stream));
  } else if (is_member(*seen, stream)) {
    add("preserveStreams: duplicate stream " + quoted_form(stream));
  } else {
    seen->push_back(stream.as_text());
  }
  const Value* filename = item.find("filename");
  if (present(filename)) {
    const std::string text = plain_text_form(*filename);
    if (!extract_param_refs(text).empty()) {
      add(at() +
          ": 'filename' must be a fixed literal string (no parameter "
          "placeholders)");
    }
    if (has_separator(text)) {
      add(at() + ": 'filename' cannot contain '/' or '\\\\'");
    }
  }
  const Value* flatten = item.find("flatten");
  if (present(flatten) && !flatten->is_bool()) {
    add(at() + ": 'flatten' must be a boolean, got " + quoted_form(*flatten));
  }
}

void DefinitionCheck::check_environment() {
  const Value* environment = find("environment");
  if (!is_filled(environment)) return;
  if (!environment->is_map()) {
    add("environment must be a mapping");
    return;
  }
  const Value& type = config_.get("type");
  const bool is_process = type.is_text() && type.as_text() == "process";
  // Names are taken in their plain text form, so a key that is not text is checked as text. A list
  // value is not rejected here, only a mapping.
  for (const auto& [key, value] : environment->as_map()) {
    const std::string name = plain_text_form(key);
    if (!extract_param_refs(name).empty()) {
      add("environment variable name '" + name +
          "' must be a fixed string (no parameter placeholders)");
    }
    // Only a process command's values travel in such variables.
    if (is_process && name.starts_with(tmpl::kValueVariablePrefix)) {
      add("environment variable name '" + name +
          "' is reserved (names "
          "beginning with '" +
          std::string(tmpl::kValueVariablePrefix) +
          "' carry parameter values)");
    }
    if (value.is_map()) {
      add("environment variable '" + name +
          "' value must be a plain scalar (e.g. MY_VAR: \"value\"), not a "
          "mapping");
    } else if (tmpl::shell_acts_on(name)) {
      check_acted_on_variable(name, value);
    }
  }
}

// A variable that the shell, bash or the loader acts on takes no value
// from a request: PS4 runs $(...) under `set -x`, LD_PRELOAD chooses a
// library, IFS changes how every expansion is split.
void DefinitionCheck::check_acted_on_variable(const std::string& name,
                                              const Value& value) {
  std::set<std::string> refs = extract_param_refs(value);
  refs.erase("run_dir");  // the run's own directory, never a request value
  if (refs.empty()) return;
  // refs is an ordered set, so only the alphabetically first placeholder is named. For example,
  // {b} and {a} together report {a}.
  add("environment variable '" + name + "' cannot take the placeholder '{" +
      *refs.begin() +
      "}': the shell or the program loader acts on its value (as code, a "
      "prompt, a separator, a search path, a library or locale to load); "
      "write its value as fixed text, and pass the request value in a "
      "variable of another name");
}

// Presence is tested with find, so `single_value: null` counts as defined and is then reported as
// not a mapping. Giving both keys, or neither, is an error.
void DefinitionCheck::check_output() {
  const Value* output = find("output");
  if (!is_filled(output)) {
    add("missing mandatory field 'output'");
    return;
  }
  if (!output->is_map()) {
    add("output must be a mapping");
    return;
  }
  const Value* single = output->find("single_value");
  const Value* multiple = output->find("multiple_values");
  if (single != nullptr && multiple != nullptr) {
    add("output cannot define both 'single_value' and 'multiple_values'");
  } else if (single == nullptr && multiple == nullptr) {
    add("output must define either 'single_value' or 'multiple_values'");
  } else if (single != nullptr) {
    check_single_value(*single);
  } else {
    check_multiple_values(*multiple);
  }
}

void DefinitionCheck::check_single_value(const Value& single) {
  if (!single.is_map()) {
    add("output.single_value must be a mapping");
    return;
  }
  const Value* source = single.find("source");
  if (!is_filled(source)) {
    add("output.single_value missing 'source'");
  } else if (!source->is_text()) {
    add("output.single_value 'source' must be a string, got " +
        quoted_form(*source));
  }
  if (!is_filled(single.find("content-type"))) {
    add("output.single_value missing 'content-type'");
  }
}

// A non-mapping entry is reported and skipped, and the check goes on with the next entry.
void DefinitionCheck::check_multiple_values(const Value& multiple) {
  if (!multiple.is_list()) {
    add("output.multiple_values must be a list");
    return;
  }
  const ValueList& items = multiple.as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    const auto at = [i] { return indexed("output.multiple_values", i); };
    if (!items[i].is_map()) {
      add(at() + " must be a mapping");
      continue;
    }
    if (!is_filled(items[i].find("parameter_name"))) {
      add(at() + " missing 'parameter_name'");
    }
    const Value* source = items[i].find("source");
    if (!is_filled(source)) {
      add(at() + " missing 'source'");
    } else if (!source->is_text()) {
      add(at() + " 'source' must be a string, got " + quoted_form(*source));
    }
  }
}

void DefinitionCheck::check_timeout() {
  const Value* timeout = find("timeout");
  if (!present(timeout)) return;
  // Booleans pass the integer test, while floats and texts fail. A value not above zero is
  // rejected before the maximum is looked at.
  const bool integer = timeout->is_integer() || timeout->is_bool();
  if (!integer || compare_numbers(*timeout, Value(0)) <= 0) {
    add("timeout must be a positive integer, got " + quoted_form(*timeout));
    return;
  }
  // The maximum applies only when it is a number. For example, timeout 120 with a maximum of 60
  // gives "timeout 120 exceeds MaxTimeout 60".
  if (is_number(max_timeout_) && compare_numbers(*timeout, max_timeout_) > 0) {
    add("timeout " + plain_text_form(*timeout) + " exceeds MaxTimeout " +
        plain_text_form(max_timeout_));
  }
}

// For names that a "{...}" meant as literal text holds.
std::string literal_brace_hint(const std::string& block) {
  // With no block that names the parameters, nothing is added. Otherwise the advice that follows
  // quotes that block.
  if (block.empty()) return {};
  return " (every {...} of a template is a placeholder block, " +
         quoted_text(block) +
         " included, and its words are read as parameter names; keep braces "
         "out of the template: ( ...; ) for a group or a function body, "
         "v=$V; [ -n \"$v\" ] || v=default for ${V:-default}, printf "
         "'\\173 ... \\175' for text a program reads (awk \"$(printf "
         "'\\173print $1\\175')\"), or a file the command reads)";
}

// Each placeholder field of the definition is checked against the declared parameters, or against
// none when `parameters` is missing or not a mapping. One message is produced per field that uses
// undefined names.
void DefinitionCheck::check_references() {
  static const ValueMap kNoParameters;
  const Value* parameters = find("parameters");
  const ValueMap& defined = parameters != nullptr && parameters->is_map()
                                ? parameters->as_map()
                                : kNoParameters;
  for (const PlaceholderField& field : _placeholder_fields(config_)) {
    ValueList undefined;
    for (const std::string& name : extract_param_refs(field.field_text)) {
      // Text lookup: only parameters with text names count as defined.
      if (!defined.contains(name)) undefined.emplace_back(name);
    }
    if (undefined.empty()) continue;
    std::set<std::string> names;
    // The names are gathered so that literal_block_naming can find a block of the field text that
    // uses them, and that block feeds the hint.
    for (const Value& name : undefined) names.insert(name.as_text());
    add("'" + field.field_label + "' references undefined parameters: " +
        plain_text_form(Value(std::move(undefined))) +
        literal_brace_hint(literal_block_naming(field.field_text, names)));
  }
}

}  // namespace

// The definition is taken by non-const reference because it is changed. A non-mapping gets one
// error, no `_exit_code_map` key, and an output that holds it with no parsed map and no
// validators.
std::vector<std::string> validate_alias_definition(Value& alias_config,
                                                   const Value& max_timeout,
                                                   AliasDefinition* out) {
  if (!alias_config.is_map()) {
    if (out != nullptr) *out = AliasDefinition{alias_config, {}, {}};
    return {"alias definition must be a mapping"};
  }
  DefinitionCheck check(alias_config, max_timeout);
  std::vector<std::string> errors = check.run();
  const std::optional<ParsedExitCodeMap>& parsed = check.exit_code_map();
  // Written whether or not there are errors, as a null Value when no map was parsed.
  alias_config.mutable_map().set("_exit_code_map",
                                 parsed ? parsed->to_value() : Value());
  if (out != nullptr) {
    out->config = alias_config;
    out->exit_code_map = std::move(check.exit_code_map());
    out->validators = std::move(check.validators());
    // This must follow the moves above, since the typed reading uses the validators already moved
    // into out and the definition that now carries `_exit_code_map`.
    out->typed = read_typed_alias(alias_config, out->validators);
  }
  return errors;
}

}  // namespace korvane
