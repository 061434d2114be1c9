#include "config/text_file.h"

#include "core/unicode.h"
#include "core/util.h"

namespace korvane {

std::optional<std::string> read_text_file(const std::string& path,
                                          std::string* reason) {
  Result<std::string> text = read_trusted_file(path);
  if (!text.ok()) {
    *reason = text.error().message;
    return std::nullopt;
  }
  if (!unicode::is_valid_utf8(text.value())) {
    *reason = "not valid UTF-8 text";
    return std::nullopt;
  }
  return std::move(text).value();
}

}  // namespace korvane
