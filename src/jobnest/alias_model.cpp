#include "jobnest/alias_model.h"

namespace korvane {

std::vector<std::string> OutputSection::sources() const {
  std::vector<std::string> out;
  if (form == Form::kSingle) {
    out.push_back(single.source);
    return out;
  }
  for (const OutputMember& member : members) out.push_back(member.source);
  return out;
}

}  // namespace korvane
