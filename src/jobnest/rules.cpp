#include "jobnest/rules.h"

#include <stdexcept>
#include <string>

namespace korvane {
namespace {

const Value kEmpty;

bool type_is(const Value& alias_config, std::string_view type) {
  const Value& v = alias_config.get("type");
  return v.is_text() && v.as_text() == type;
}

// The value of `key` in `map` when filled, else none.
const Value& filled_or_none(const Value& map, std::string_view key) {
  const Value* v = map.find(key);
  return is_filled(v) ? *v : kEmpty;
}

// A filled `volumes` must be a list.
const ValueList& volume_items(const Value& alias_config) {
  static const ValueList kNoItems;
  const Value& volumes = filled_or_none(alias_config, "volumes");
  if (volumes.is_none()) return kNoItems;
  if (!volumes.is_list()) {
    throw std::invalid_argument("'volumes' is not a list");
  }
  return volumes.as_list();
}

// The volume's `source`; none when absent.
const Value& volume_source(const Value& volume) {
  if (!volume.is_map()) {
    throw std::invalid_argument("a volume is not a mapping");
  }
  return volume.get("source");
}

bool is_file_source(const Value& source) {
  if (!source.is_text()) {
    throw std::invalid_argument("an output 'source' is not text");
  }
  return source.as_text().front() != '%';  // filled, so never empty
}

}  // namespace

bool has_file_output_sources(const Value& alias_config) {
  const Value& output = filled_or_none(alias_config, "output");
  if (!output.is_none() && !output.is_map()) {
    throw std::invalid_argument("'output' is not a mapping");
  }
  ValueList sources;
  const Value& single = filled_or_none(output, "single_value");
  if (!single.is_none()) {
    if (!single.is_map()) {
      throw std::invalid_argument("'single_value' is not a mapping");
    }
    const Value& source = single.get("source");
    if (is_filled(source)) sources.push_back(source);
  }
  const Value& multiple = filled_or_none(output, "multiple_values");
  if (multiple.is_list()) {
    for (const Value& item : multiple.as_list()) {
      if (!item.is_map()) continue;
      const Value& source = item.get("source");
      if (is_filled(source)) sources.push_back(source);
    }
  } else if (!multiple.is_none() && !multiple.is_map() && !multiple.is_text()) {
    // A mapping or a text walks as keys or characters, none of them a
    // mapping; anything else cannot be walked at all.
    throw std::invalid_argument("'multiple_values' cannot be walked");
  }
  for (const Value& source : sources) {
    if (is_file_source(source)) return true;
  }
  return false;
}

bool needs_external_dir(const Value& alias_config) {
  if (!type_is(alias_config, "container")) return false;
  for (const Value& volume : volume_items(alias_config)) {
    const Value& source = volume_source(volume);
    if (source.is_none()) return true;
    if (!source.is_text()) {
      throw std::invalid_argument("a volume 'source' is not text");
    }
    if (!source.as_text().starts_with('/')) return true;
  }
  return false;
}

bool needs_auto_dir(const Value& alias_config) {
  if (!type_is(alias_config, "container")) return false;
  for (const Value& volume : volume_items(alias_config)) {
    if (volume_source(volume).is_none()) return true;
  }
  return false;
}

bool needs_run_dir(const Value& alias_config) {
  if (type_is(alias_config, "process")) {
    return is_filled(alias_config.find("files")) ||
           has_file_output_sources(alias_config);
  }
  if (type_is(alias_config, "container")) {
    return needs_external_dir(alias_config) ||
           has_file_output_sources(alias_config);
  }
  return false;
}

}  // namespace korvane
