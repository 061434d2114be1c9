/*
 * Splits a command line into words shell-style: blanks separate words, a backslash outside quotes
 * keeps the next character as it is, single quotes keep everything, and double quotes drop a
 * backslash only before '"' or '\'. Malformed input gives kOther with status 0, since no HTTP
 * answer is involved.
 */
#include "docker/command.h"

namespace korvane::docker {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

DockerError split_error(std::string message) {
  return DockerError{ErrorKind::kOther, 0, std::move(message)};
}

}  // namespace

Result<std::vector<std::string>> split_command(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  // Lets '' produce one empty word, while runs of blanks produce none.
  bool in_word = false;  // a word has begun (possibly empty but quoted)
  size_t i = 0;
  const size_t n = command.size();
  while (i < n) {
    char c = command[i++];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else if (c == '\\') {
      if (i == n) return split_error("No escaped character");
      word.push_back(command[i++]);
      in_word = true;
    } else if (c == '\'' || c == '"') {
      // An adjoining quoted part joins the current word: ab"c d" gives one word, "abc d".
      in_word = true;
      for (;;) {
        if (i == n) return split_error("No closing quotation");
        char q = command[i++];
        if (q == c) break;
        if (c == '"' && q == '\\') {
          if (i == n) return split_error("No escaped character");
          char next = command[i++];
          // Inside double quotes, "a\"b" gives a"b, but "a\nb" keeps both the backslash and the n.
          if (next != '"' && next != '\\') word.push_back('\\');
          word.push_back(next);
        } else {
          word.push_back(q);
        }
      }
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) words.push_back(std::move(word));
  return words;
}

}  // namespace korvane::docker
