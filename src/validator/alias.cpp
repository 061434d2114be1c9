#include "validator/alias.h"

#include <utility>

namespace korvane {

namespace {

const std::string& text_or_empty(const Value& config, std::string_view key) {
  static const std::string kEmpty;
  const Value* value = config.find(key);
  return value != nullptr && value->is_text() ? value->as_text() : kEmpty;
}

}  // namespace

Value ParsedExitCodeMap::to_value() const {
  if (tag == Tag::kShorthand) return Value::list({"shorthand", status});
  ValueList items;
  items.reserve(entries.size());
  for (const ExitCodeEntry& entry : entries) {
    items.push_back(
        Value::map({{"kind", entry.kind},
                    {"lo", entry.lo},
                    {"hi", entry.hi},
                    {"status", entry.status},
                    {"text", entry.text ? Value(*entry.text) : Value()},
                    {"raw_key", entry.raw_key}}));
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
