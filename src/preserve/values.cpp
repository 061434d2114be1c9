/*
 * Defines the preserve vocabulary sets and normalizes a volume's preserve value: none becomes
 * "none", anything else becomes its plain text form in lower case, and only "none" or "false"
 * turns preservation off.
 */
#include "preserve/values.h"

#include "core/unicode.h"

namespace korvane {

const std::vector<std::string> PRESERVE_VALUES = {"false", "flatten", "none",
                                                  "true", "yes"};
const std::vector<std::string> STREAM_NAMES = {"stderr", "stdout"};

std::string normalize_preserve(const Value& value) {
  if (value.is_none()) return "none";
  return unicode::to_lower(plain_text_form(value));
}

bool is_preserve_enabled(const Value& value) {
  const std::string normalized = normalize_preserve(value);
  return normalized != "none" && normalized != "false";
}

}  // namespace korvane
