/*
 * Builds the warning from stat, which follows links, and quotes the path as one shell word so the
 * printed chmod command can be pasted as it stands.
 */
#include "core/secret_file.h"

#include <sys/stat.h>

#include <cstdio>

namespace korvane {

namespace {

// `text` as one word of the shell.
std::string shell_word(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // An embedded quote closes the quoting, adds an escaped quote and reopens: it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::optional<std::string> readable_secret_warning(const std::string& path,
                                                   std::string_view what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  if ((st.st_mode & S_IROTH) == 0) return std::nullopt;
  char mode[8];
  // 0740 keeps the owner's bits and the group's read: 0644 gives 0640, 0777 gives 0740.
  std::snprintf(mode, sizeof mode, "%04o",
                static_cast<unsigned>(st.st_mode & 0740));
  const std::string word = shell_word(path);
  return word + " holds " + std::string(what) +
         " and is readable by every account; make it private: chmod " + mode +
         " " + word;
}

}  // namespace korvane
