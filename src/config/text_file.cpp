#include "config/text_file.h"

#include "core/unicode.h"
#include "core/util.h"

namespace korvane {

std::optional<std::string> read_text_file(const std::string& path,
                                          std::string* reason) {
  std::optional<std::string> text = read_trusted_file(path, reason);
  if (!text) return std::nullopt;
  if (!unicode::is_valid_utf8(*text)) {
    *reason = "not valid UTF-8 text";
    return std::nullopt;
  }
  return text;
}

}  // namespace korvane
