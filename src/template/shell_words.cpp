// The commands of a shell text as ShellContext reads them: where a command
// begins, its words, reserved words and case structure, and whether its
// name is a builtin that runs its argument as code.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "template/shell_chars.h"
#include "template/shell_context.h"

namespace korvane::tmpl {
namespace {

using shell::is_blank;
using shell::is_meta;
using shell::is_word_char;
using shell::peek;

// Reserved words after which a command (and so another reserved word)
// may follow.
bool keeps_command_position(std::string_view word) {
  for (std::string_view w :
       {"then", "do", "else", "elif", "if", "while", "until", "!", "{"}) {
    if (word == w) return true;
  }
  return false;
}

// The builtins that run a text argument as shell code, now or later.
const char* code_builtin(std::string_view name) {
  static constexpr std::array<const char*, 3> kNames = {"eval", "trap",
                                                        "alias"};
  for (const char* n : kNames) {
    if (name == n) return n;
  }
  return nullptr;
}

// The word as the shell reads it after quote removal, or nullopt when an
// expansion makes it depend on more than its own text.
std::optional<std::string> literal_word(std::string_view raw) {
  std::string out;
  char quote = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (quote == '\'') {
      if (c == '\'')
        quote = 0;
      else
        out.push_back(c);
    } else if (c == '$' || c == '`') {
      return std::nullopt;
    } else if (c == '\\' && i + 1 < raw.size()) {
      out.push_back(raw[++i]);
    } else if (c == '"' || (c == '\'' && quote == 0)) {
      quote = quote == c ? 0 : c;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// NAME=... : an assignment, after which the command name is still to come.
bool is_assignment(std::string_view raw) {
  const size_t eq = raw.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  if (raw[0] >= '0' && raw[0] <= '9') return false;
  return std::all_of(raw.begin(), raw.begin() + eq, is_word_char);
}

bool is_number(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
}

}  // namespace

// A new command begins: in a fresh $( ), or after a separator.
void ShellContext::start_command() {
  in_word_ = false;
  word_.clear();
  word_plain_ = true;
  at_.redirect = false;
  at_.after_command = false;
  const std::string& nest = stack_.back().nest;
  const bool pattern =
      !nest.empty() && (nest.back() == 'P' || nest.back() == 'C');
  at_.command = !pattern;
  at_.name = !pattern;
  stack_.back().code = nullptr;
}

size_t ShellContext::step_meta(std::string_view text, size_t i) {
  const char c = text[i];
  size_t at = 0;
  const char next = peek(text, i + 1, &at);
  end_word(c);
  Frame& top = stack_.back();
  const char inner = top.nest.empty() ? '\0' : top.nest.back();
  if (c == '<' && next == '<') {
    reading_ = Heredoc{};
    reading_->ordinal = heredocs_++;
    reading_->code = top.code;
    reading_->unquote = std::find(unquote_.begin(), unquote_.end(),
                                  reading_->ordinal) != unquote_.end();
    reading_started_ = false;
    reading_quote_ = 0;
    size_t dash = 0;
    if (peek(text, at + 1, &dash) == '-') {
      reading_->strip_tabs = true;
      return dash + 1 - i;
    }
    return at + 1 - i;
  }
  if (c == '<' || c == '>') {  // also >>, >|, >&, <&, <>
    at_.redirect = true;
    const bool joined = next == '>' || next == '&' || (c == '>' && next == '|');
    return joined ? at + 1 - i : 1;
  }
  if (is_blank(c)) return 1;
  if (inner == 'P') {  // "(" before a pattern, "|" between, ")" after
    if (c == ')') {
      top.nest.back() = 'B';
      start_command();
    }
    if (c == '\n' && !pending_.empty()) begin_heredoc_body();
    return 1;
  }
  if (inner == 'B' && c == ';' && (next == ';' || next == '&')) {
    top.nest.back() = 'P';  // ;; ends a case item, ;& and ;;& too
    start_command();
    size_t amp = 0;
    if (next == ';' && peek(text, at + 1, &amp) == '&') return amp + 1 - i;
    return at + 1 - i;
  }
  if (c == '(') {
    top.nest.push_back('(');
  } else if (c == ')') {
    if (!top.nest.empty() && top.nest.back() == '(') {
      top.nest.pop_back();
    } else if (top.kind == Kind::kSubst) {
      at_ = top.outer;
      stack_.pop_back();
      // The substitution is part of a word of the outer command.
      in_word_ = true;
      word_ = "$";
      word_plain_ = false;
      return 1;
    }
  }
  if (inner != 'C') start_command();
  if (c == '\n' && !pending_.empty()) begin_heredoc_body();
  return 1;
}

// At the end of a word of a command: keywords, case structure, and the
// name of the command, which may take code as its argument.
void ShellContext::end_word(char terminator) {
  if (!in_word_) return;
  in_word_ = false;
  Frame& top = stack_.back();
  const char inner = top.nest.empty() ? '\0' : top.nest.back();
  if (inner == 'C' || inner == 'P') {
    case_word();
  } else if (at_.redirect) {
    at_.redirect = false;  // a target: the command name may still follow
  } else if ((terminator == '<' || terminator == '>') && is_number(word_)) {
    // 2>file: the number belongs to the redirection.
  } else if (word_plain_ && at_.command && word_ == "case") {
    top.nest.push_back('C');
    at_.case_subject = false;
    at_.command = at_.name = false;
  } else if (word_plain_ && at_.command && word_ == "esac" && inner == 'B') {
    top.nest.pop_back();
    at_.command = at_.name = false;
  } else if (word_plain_ && at_.command && keeps_command_position(word_)) {
    at_.name = true;
  } else if (at_.name && is_assignment(word_)) {
    at_.command = false;
  } else if (at_.name) {
    const std::optional<std::string> name = literal_word(word_);
    at_.command = false;
    // `command eval ...` and `command -p eval ...` still run eval.
    at_.name = name && (*name == "command" ||
                        (at_.after_command && name->starts_with("-")));
    at_.after_command = at_.name;
    if (top.code == nullptr) {
      // A name that an expansion makes can be any command, eval included,
      // unless a "/" of its own text makes it a path (never a builtin).
      top.code = name        ? code_builtin(*name)
                 : at_.slash ? nullptr
                             : "a command whose name is not fixed text";
    }
    // Once the text defines aliases, a plain name may stand for one.
    if (top.code == nullptr && aliases_ && word_plain_) {
      top.code = "a command that an alias may stand for";
    }
    if (name && *name == "alias") aliases_ = true;
  } else {
    at_.command = false;
  }
  word_.clear();
  word_plain_ = true;
}

// A word of a case header or of its patterns.
void ShellContext::case_word() {
  std::string& nest = stack_.back().nest;
  if (nest.back() == 'C') {
    if (at_.case_subject && word_plain_ && word_ == "in") {
      nest.back() = 'P';
    }
    at_.case_subject = true;
  } else if (word_plain_ && word_ == "esac") {
    nest.pop_back();
    at_.command = at_.name = false;
  }
  word_.clear();
  word_plain_ = true;
}

}  // namespace korvane::tmpl
