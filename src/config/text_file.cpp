#include "config/text_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/unicode.h"
#include "core/util.h"

namespace korvane {

std::optional<std::string> read_text_file(const std::string& path,
                                          std::string* reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    *reason = std::strerror(errno);
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) {
    *reason = std::strerror(EISDIR);
    return std::nullopt;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    *reason = "not a regular file";
    return std::nullopt;
  }
  std::optional<std::string> text = read_file(path, reason);
  if (!text) return std::nullopt;
  if (!unicode::is_valid_utf8(*text)) {
    *reason = "not valid UTF-8 text";
    return std::nullopt;
  }
  return text;
}

}  // namespace korvane
