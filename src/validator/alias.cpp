#include "validator/alias.h"

#include <utility>

namespace korvane {

namespace {

const std::string& text_or_empty(const Value& config, std::string_view key) {
  static const std::string kEmpty;
  const Value* value = config.find(key);
  return value != nullptr && value->is_text() ? value->as_text() : kEmpty;
}

// One entry as {kind, lo, hi, status, text, raw_key}. Built key by key
// rather than from a list of pairs, which would copy every key and value.
Value entry_value(const ExitCodeEntry& entry) {
  ValueMap map;
  map.reserve(6);
  map.set("kind", entry.kind);
  map.set("lo", entry.lo);
  map.set("hi", entry.hi);
  map.set("status", entry.status);
  map.set("text", entry.text ? Value(*entry.text) : Value());
  map.set("raw_key", entry.raw_key);
  return Value(std::move(map));
}

}  // namespace

Value ParsedExitCodeMap::to_value() const {
  if (tag == Tag::kShorthand) return Value::list({"shorthand", status});
  ValueList items;
  items.reserve(entries.size());
  for (const ExitCodeEntry& entry : entries) {
    items.push_back(entry_value(entry));
  }
  return Value::list({"map", Value(std::move(items))});
}

const std::string& AliasDefinition::name() const {
  return text_or_empty(config, "name");
}

const std::string& AliasDefinition::type() const {
  return text_or_empty(config, "type");
}

}  // namespace korvane
