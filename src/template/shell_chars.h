// Character classes of /bin/sh text, shared by the parts of the command
// tracker (ShellContext).

#ifndef KORVANE_TEMPLATE_SHELL_CHARS_H_
#define KORVANE_TEMPLATE_SHELL_CHARS_H_

#include <cstddef>
#include <string_view>

namespace korvane::tmpl::shell {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a word outside quotes.
inline bool is_meta(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' ||
         c == '<' || c == '>' || c == '(' || c == ')';
}

inline bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

inline bool is_continuation(std::string_view text, size_t i) {
  return i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '\n';
}

// The character at `i` or after, past line continuations ('\0' at the
// end); `at`, when given, receives its index.
inline char peek(std::string_view text, size_t i, size_t* at = nullptr) {
  while (is_continuation(text, i)) i += 2;
  if (at != nullptr) *at = i;
  return i < text.size() ? text[i] : '\0';
}

}  // namespace korvane::tmpl::shell

#endif  // KORVANE_TEMPLATE_SHELL_CHARS_H_
