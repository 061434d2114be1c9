/*
 * Checks an alias mapping for problems and answers them as text, without changing it. One check
 * reports keys that are absent from fixed allowed lists, at the places where the format nests
 * mappings. A second reports keys that a container alias ignores. A third warns about {run_dir}
 * references that will resolve to nothing. Missing or wrongly typed sections are skipped, not
 * reported. Reported keys carry dotted paths such as "parameters.p.", "volumes[1]." or
 * "output.multiple_values[0].".
 */
#include "validator/alias_keys.h"

#include <span>
#include <string_view>

#include "jobnest/rules.h"
#include "template/template.h"
#include "validator/typed_alias.h"

namespace korvane {

namespace {

using Keys = std::span<const std::string_view>;

// "_exit_code_map" is listed because validation writes it into the mapping itself.
constexpr std::string_view kAliasKeys[] = {"name",
                                           "type",
                                           "mode",
                                           "parameters",
                                           "command",
                                           "image",
                                           "refreshImage",
                                           "prefetchImage",
                                           "volumes",
                                           "files",
                                           "preserveStreams",
                                           "exitCodeMap",
                                           "environment",
                                           "output",
                                           "timeout",
                                           "user",
                                           "_exit_code_map"};
constexpr std::string_view kParameterKeys[] = {"validator", "default"};
constexpr std::string_view kVolumeKeys[] = {
    "source", "location", "mode", "content", "preserve", "preservePrefix"};
constexpr std::string_view kFileKeys[] = {"location", "content"};
constexpr std::string_view kOutputKeys[] = {"single_value", "multiple_values"};
constexpr std::string_view kSingleValueKeys[] = {"source", "content-type"};
constexpr std::string_view kNamedValueKeys[] = {"parameter_name", "source"};
constexpr std::string_view kStreamKeys[] = {"stream", "filename", "flatten"};

// A key that is not text is never listed, so it is always reported.
bool listed(const Value& key, Keys keys) {
  if (!key.is_text()) return false;
  for (std::string_view known : keys) {
    if (key.as_text() == known) return true;
  }
  return false;
}

// Adds "<prefix><key>" for each key of the mapping `value` not in `keys`.
void check_map(const Value* value, Keys keys, const std::string& prefix,
               std::vector<std::string>* found) {
  if (value == nullptr || !value->is_map()) return;
  for (const auto& [key, item] : value->as_map()) {
    // A top-level key "imgae", for example, is reported as "imgae".
    if (!listed(key, keys)) found->push_back(prefix + plain_text_form(key));
  }
}

// check_map for each item of the list `value`, labelled "<name>[<i>].".
void check_items(const Value* value, Keys keys, const std::string& name,
                 std::vector<std::string>* found) {
  if (value == nullptr || !value->is_list()) return;
  const ValueList& items = value->as_list();
  for (size_t i = 0; i < items.size(); ++i) {
    // The second volume's key "sorce" becomes "volumes[1].sorce".
    check_map(&items[i], keys, name + "[" + std::to_string(i) + "].", found);
  }
}

}  // namespace

std::vector<std::string> unknown_alias_keys(const Value& alias_config) {
  std::vector<std::string> found;
  // A configuration that is not a mapping has no unknown keys.
  if (!alias_config.is_map()) return found;
  check_map(&alias_config, kAliasKeys, "", &found);
  const Value* parameters = alias_config.find("parameters");
  if (parameters != nullptr && parameters->is_map()) {
    // Each parameter's definition is checked on its own; a definition that is not a mapping is
    // skipped by check_map.
    for (const auto& [name, definition] : parameters->as_map()) {
      check_map(&definition, kParameterKeys,
                "parameters." + plain_text_form(name) + ".", &found);
    }
  }
  check_items(alias_config.find("volumes"), kVolumeKeys, "volumes", &found);
  check_items(alias_config.find("files"), kFileKeys, "files", &found);
  const Value* output = alias_config.find("output");
  check_map(output, kOutputKeys, "output.", &found);
  // The nested output sections are checked only when output is a mapping.
  if (output != nullptr && output->is_map()) {
    check_map(output->find("single_value"), kSingleValueKeys,
              "output.single_value.", &found);
    check_items(output->find("multiple_values"), kNamedValueKeys,
                "output.multiple_values", &found);
  }
  check_items(alias_config.find("preserveStreams"), kStreamKeys,
              "preserveStreams", &found);
  return found;
}

std::vector<std::string> container_ignored_keys(const Value& alias_config) {
  std::vector<std::string> found;
  if (!alias_config.is_map()) return found;
  const Value* type = alias_config.find("type");
  // Only a type that is exactly the text "container" counts.
  if (type == nullptr || !type->is_text() || type->as_text() != "container") {
    return found;
  }
  // Presence alone, with any value, triggers the message.
  if (alias_config.find("user") != nullptr) {
    found.push_back(
        "key 'user' is ignored on a container alias: the container runs as "
        "its image's user");
  }
  if (alias_config.find("files") != nullptr) {
    found.push_back(
        "key 'files' is ignored on a container alias: no input file is "
        "written for it; use a volume with 'content'");
  }
  return found;
}

namespace {

bool uses_run_dir(const Value& value) {
  // Only values are searched, never the keys of a mapping.
  if (value.is_text()) return tmpl::refers_to(value.as_text(), "run_dir");
  if (value.is_list()) {
    for (const Value& item : value.as_list()) {
      if (uses_run_dir(item)) return true;
    }
  }
  if (value.is_map()) {
    for (const auto& [key, item] : value.as_map()) {
      if (uses_run_dir(item)) return true;
    }
  }
  return false;
}

}  // namespace

std::string run_dir_warning(const Value& alias_config) {
  // When the typed reading needs a run directory, {run_dir} gets a real value, so there is nothing
  // to warn about.
  if (!alias_config.is_map() || needs_run_dir(read_typed_alias(alias_config)))
    return {};
  for (const auto& [key, value] : alias_config.as_map()) {
    // References under description or parameters never cause this warning.
    if (key.is_text() &&
        (key.as_text() == "description" || key.as_text() == "parameters")) {
      continue;
    }
    if (uses_run_dir(value)) {
      // Only the first offending top-level key, in mapping order, is named.
      return "{run_dir} in " + quoted_form(key) +
             " is the empty text: the alias gets no run directory (it has "
             "no files and no file outputs)";
    }
  }
  return {};
}

}  // namespace korvane
