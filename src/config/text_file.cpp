/*
 * Reads the whole file through read_trusted_file, then refuses the contents unless they are valid
 * UTF-8.
 */
#include "config/text_file.h"

#include "core/unicode.h"
#include "core/util.h"

namespace korvane {

Result<std::string> read_text_file(const std::string& path) {
  Result<std::string> text = read_trusted_file(path);
  if (!text.ok()) return text;
  if (!unicode::is_valid_utf8(text.value())) {
    return Error{"not valid UTF-8 text"};
  }
  return text;
}

}  // namespace korvane
