#include "jobnest/rules.h"

#include <string_view>

namespace korvane {
namespace {

AliasKind kind_of(const Value* type) {
  if (type == nullptr || !type->is_text()) return AliasKind::kOther;
  if (type->as_text() == "process") return AliasKind::kProcess;
  if (type->as_text() == "container") return AliasKind::kContainer;
  return AliasKind::kOther;
}

// The value of `key` in `map` when filled, else nullptr.
const Value* filled(const Value* map, std::string_view key) {
  const Value* v = map != nullptr ? map->find(key) : nullptr;
  return is_filled(v) ? v : nullptr;
}

void add_source(const Value& item, std::vector<std::string>* sources) {
  const Value* source = filled(&item, "source");
  if (source != nullptr && source->is_text())
    sources->push_back(source->as_text());
}

}  // namespace

AliasRoom read_alias_room(const Value& alias_config) {
  AliasRoom room;
  room.kind = kind_of(alias_config.find("type"));
  room.files_filled = filled(&alias_config, "files") != nullptr;
  if (const Value* volumes = filled(&alias_config, "volumes");
      volumes != nullptr && volumes->is_list()) {
    for (const Value& volume : volumes->as_list()) {
      if (!volume.is_map()) continue;
      const Value& source = volume.get("source");
      room.volume_sources.push_back(
          source.is_none() ? std::nullopt
                           : std::optional(plain_text_form(source)));
    }
  }
  const Value* output = filled(&alias_config, "output");
  if (const Value* single = filled(output, "single_value")) {
    add_source(*single, &room.output_sources);
  }
  if (const Value* multiple = filled(output, "multiple_values");
      multiple != nullptr && multiple->is_list()) {
    for (const Value& item : multiple->as_list()) {
      add_source(item, &room.output_sources);
    }
  }
  return room;
}

bool has_file_output_sources(const AliasRoom& room) {
  for (const std::string& source : room.output_sources) {
    if (source.front() != '%') return true;  // filled, so never empty
  }
  return false;
}

bool needs_external_dir(const AliasRoom& room) {
  if (room.kind != AliasKind::kContainer) return false;
  for (const std::optional<std::string>& source : room.volume_sources) {
    if (!source || !source->starts_with('/')) return true;
  }
  return false;
}

bool needs_auto_dir(const AliasRoom& room) {
  if (room.kind != AliasKind::kContainer) return false;
  for (const std::optional<std::string>& source : room.volume_sources) {
    if (!source) return true;
  }
  return false;
}

bool needs_run_dir(const AliasRoom& room) {
  switch (room.kind) {
    case AliasKind::kProcess:
      return room.files_filled || has_file_output_sources(room);
    case AliasKind::kContainer:
      return needs_external_dir(room) || has_file_output_sources(room);
    case AliasKind::kOther:
      break;
  }
  return false;
}

}  // namespace korvane
