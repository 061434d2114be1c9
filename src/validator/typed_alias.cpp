#include "validator/typed_alias.h"

#include <limits>

namespace korvane {
namespace {

std::string text_or_empty(const Value& v) {
  return v.is_none() ? std::string() : plain_text_form(v);
}

AliasKind kind_of(const Value& type) {
  if (!type.is_text()) return AliasKind::kOther;
  if (type.as_text() == "process") return AliasKind::kProcess;
  if (type.as_text() == "container") return AliasKind::kContainer;
  return AliasKind::kOther;
}

int64_t own_timeout(const Value& own) {
  int64_t limit = 60;
  if (own.is_int() && own.as_int() != 0) limit = own.as_int();
  // Beyond 64 bits: the largest limit there is, which no clock reaches.
  if (own.is_big_int()) {
    const bool negative = own.as_big_int().digits.starts_with('-');
    limit = negative ? std::numeric_limits<int64_t>::min()
                     : std::numeric_limits<int64_t>::max();
  }
  if (own.is_bool() && own.as_bool()) limit = 1;
  return limit;
}

}  // namespace

FileEntry read_file_entry(const Value& file_def) {
  if (!file_def.is_map()) return {false, "", ""};
  const Value* location = file_def.find("location");
  const Value* content = file_def.find("content");
  return {true, location ? text_or_empty(*location) : std::string(),
          content ? text_or_empty(*content) : std::string()};
}

TypedAlias read_typed_alias(const Value& config) {
  TypedAlias typed;
  if (!config.is_map()) return typed;
  const ValueMap& map = config.as_map();
  static const Value kNone;
  auto member = [&map](std::string_view key) -> const Value& {
    const Value* v = map.find(key);
    return v != nullptr ? *v : kNone;
  };
  typed.kind = kind_of(member("type"));
  typed.command = text_or_empty(member("command"));
  typed.image = text_or_empty(member("image"));
  if (is_filled(member("user"))) typed.user = plain_text_form(member("user"));
  typed.timeout = own_timeout(member("timeout"));
  if (const Value& environment = member("environment"); environment.is_map()) {
    for (const auto& [name, definition] : environment.as_map()) {
      typed.environment.push_back(
          {plain_text_form(name), text_form(definition)});
    }
  }
  if (const Value& files = member("files"); files.is_list()) {
    for (const Value& file : files.as_list()) {
      typed.files.push_back(read_file_entry(file));
    }
  }
  return typed;
}

}  // namespace korvane
