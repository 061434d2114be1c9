/*
 * Lists an output section's sources in answer order, and compares declared parameters field by
 * field, with compiled patterns compared through their pattern text.
 */
#include "jobnest/alias_model.h"

namespace korvane {

std::vector<std::string> OutputSection::sources() const {
  std::vector<std::string> out;
  // kSingle gives only the single source, even when members are filled too; any other form gives
  // each member's source, which is none when `members` is empty.
  if (form == Form::kSingle) {
    out.push_back(single.source);
    return out;
  }
  for (const OutputMember& member : members) out.push_back(member.source);
  return out;
}

bool DeclaredParameter::operator==(const DeclaredParameter& other) const {
  auto text = [](const std::shared_ptr<const Regex>& regex) {
    return regex != nullptr ? std::optional(regex->pattern()) : std::nullopt;
  };
  return name == other.name && name_shown == other.name_shown &&
         required == other.required && text(pattern) == text(other.pattern) &&
         pattern_shown == other.pattern_shown &&
         default_text == other.default_text;
}

}  // namespace korvane
