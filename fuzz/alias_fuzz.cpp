// An alias file through the definition check, as the alias loader reads
// it: a YAML mapping from alias name to definition. A top-level "_request"
// mapping, when present, is not an alias but request parameters, checked
// and completed against every definition that passes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"
#include "core/yaml.h"
#include "validator/alias.h"
#include "validator/definition.h"
#include "validator/parameters.h"

namespace {

using korvane::Value;

void check_alias(const Value& name, const Value& definition,
                 const Value& request) {
  if (!definition.is_map()) return;
  Value config = definition;
  config.mutable_map().set("name", name);
  korvane::AliasDefinition alias;
  auto errors = korvane::validate_alias_definition(config, Value(3600), &alias);
  if (!errors.empty() || !request.is_map()) return;
  korvane::validate_parameters(request.as_map(), alias);
  korvane::apply_defaults(request.as_map(), alias);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = korvane::parse_yaml(text);
  if (!parsed.ok() || !parsed.value().is_map()) return 0;
  const Value& document = parsed.value();
  const Value& request = document.get("_request");
  for (const auto& [name, definition] : document.as_map()) {
    if (name == Value("_request")) continue;
    check_alias(name, definition, request);
  }
  return 0;
}
