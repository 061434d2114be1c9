#include "validator/validator.h"

#include <string_view>

namespace korvane {

std::string sanitize_input(const Value& input_string) {
  if (!input_string.is_text()) return plain_text_form(input_string);
  std::string text = input_string.as_text();
  // One pass per sequence, in this order: a removal may join a sequence
  // whose pass is still to come, never one whose pass is over.
  for (std::string_view sequence :
       {";", "&&", "||", "`", "$(", "${", "<", ">"}) {
    std::string kept;
    kept.reserve(text.size());
    size_t pos = 0;
    for (size_t hit = text.find(sequence); hit != std::string::npos;
         hit = text.find(sequence, pos)) {
      kept.append(text, pos, hit - pos);
      pos = hit + sequence.size();
    }
    kept.append(text, pos);
    text = std::move(kept);
  }
  return text;
}

}  // namespace korvane
