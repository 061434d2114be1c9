// The commands of a shell text as ShellContext reads them: where a command
// begins, its words, reserved words and case structure, and whether its
// name is a builtin that runs its argument as code.

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "core/value.h"
#include "template/shell_chars.h"
#include "template/shell_context.h"
#include "template/shell_variables.h"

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
  static constexpr std::array<const char*, 5> kNames = {"eval", "trap", "alias",
                                                        ".", "source"};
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

bool one_of(std::string_view word,
            std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Words before a command name that leave the name still to come.
bool is_modifier(std::string_view name) {
  return one_of(name, {"command", "builtin", "exec", "time"});
}

// Command names that bash alone reads as syntax of its own, or as builtins
// that take variable names, arithmetic or code (compgen -C runs its
// argument), and dash does not know.
bool bash_only(std::string_view name) {
  return one_of(name, {"[[", "function", "select", "coproc", "let", "declare",
                       "typeset", "mapfile", "readarray", "shopt", "enable",
                       "compgen", "complete", "bind", "fc", "history"});
}

// How a word assigns: NAME=..., or the forms that only bash reads as an
// assignment, NAME+=... and NAME[...]=...
enum class Assigns { kNo, kPlain, kBashOnly };

Assigns assignment_form(std::string_view raw, std::string_view* name) {
  size_t n = 0;
  while (n < raw.size() && is_word_char(raw[n])) ++n;
  if (n == 0 || (raw[0] >= '0' && raw[0] <= '9') || n == raw.size()) {
    return Assigns::kNo;
  }
  *name = raw.substr(0, n);
  if (raw[n] == '=') return Assigns::kPlain;
  if (raw.substr(n).starts_with("+=")) return Assigns::kBashOnly;
  if (raw[n] == '[' && raw.find("]=", n) != std::string_view::npos) {
    return Assigns::kBashOnly;
  }
  return Assigns::kNo;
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
  at_.redirect = at_.copy = false;
  at_.after_command = false;
  const std::string& nest = stack_.back().nest;
  const bool pattern =
      !nest.empty() && (nest.back() == 'P' || nest.back() == 'C');
  at_.command = !pattern;
  at_.name = !pattern;
  at_.for_words = 0;
  Frame& top = stack_.back();
  top.code = nullptr;
  top.command.clear();
  top.args = 0;
  top.options = top.v_option = false;
}

size_t ShellContext::step_meta(std::string_view text, size_t i) {
  const char c = text[i];
  size_t at = 0;
  const char next = peek(text, i + 1, &at);
  if (c == '(' && next == '(') {
    set_unsure(
        "((, which bash reads as arithmetic and dash as two "
        "subshells; write ( ( with a space, or $((...))");
  } else if ((c == '<' || c == '>') && next == '(') {
    set_unsure("a process substitution, which only bash reads");
  } else if ((c == '&' && next == '>') || (c == '|' && next == '&')) {
    set_unsure(
        "&> or |&, which bash reads as one redirection and dash as "
        "two commands; write >file 2>&1");
  }
  if ((c == '<' || c == '>') && next == '&' && in_word_ && word_value_) {
    set_unsure(
        "a placeholder joined to >& or <& ({x}>&2), where bash takes a "
        "{NAME} for a variable that holds a descriptor; put a blank before "
        "the operator");
  }
  end_word(c);
  Frame& top = stack_.back();
  const char inner = top.nest.empty() ? '\0' : top.nest.back();
  if (c == '<' && next == '<') {
    size_t third = 0;
    if (peek(text, at + 1, &third) == '<') {
      set_unsure("<<<, a here-string that only bash reads");
    }
    reading_ = Heredoc{};
    reading_->ordinal = heredocs_++;
    reading_->depth = stack_.size();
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
    at_.copy = next == '&';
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
      if (std::any_of(pending_.begin(), pending_.end(), [&](const Heredoc& h) {
            return h.depth == stack_.size();
          })) {
        // dash ends such a body at the ")", bash looks for it after.
        set_unsure(
            "a here-document inside $(...) whose body would begin "
            "after the ')'; end the line inside the $(...)");
      }
      at_ = top.outer;
      std::string outer_word = std::move(top.outer_word);
      word_braces_ = top.outer_braces;
      word_brace_list_ = top.outer_brace_list;
      const bool value = top.outer_value || placed_ > top.placed_before;
      stack_.pop_back();
      word_value_ = value;
      // The substitution is part of a word of the outer command.
      in_word_ = true;
      word_ = std::move(outer_word) + "$";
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
  std::string_view assigned;
  const Assigns assigns = assignment_form(word_, &assigned);
  if (terminator == '(' && assigns != Assigns::kNo) {
    set_unsure(
        "NAME=(...), an array that only bash reads; assign a plain "
        "value");
  }
  if (inner == 'C' || inner == 'P') {
    case_word();
  } else if (at_.redirect) {
    // A target: the command name may still follow.
    at_.redirect = at_.copy = false;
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
  } else if (word_plain_ && at_.command && word_ == "for") {
    at_.command = at_.name = false;
    at_.for_words = 1;
  } else if (at_.for_words == 1) {
    at_.for_words = 2;  // the loop variable's name
  } else if (at_.for_words == 2) {
    // `for NAME do` and bash's `for NAME {`: the word is reserved.
    at_.for_words = 0;
    const bool body = word_plain_ && (word_ == "do" || word_ == "{");
    at_.command = at_.name = body;
  } else if (at_.name && assigns != Assigns::kNo) {
    assignment(assigns == Assigns::kBashOnly, assigned);
    at_.command = false;
  } else if (at_.name) {
    command_name(literal_word(word_));
  } else {
    at_.command = false;
    command_argument();
  }
  word_.clear();
  word_plain_ = true;
  word_value_ = false;
}

// An assignment word, before a command name or as an argument of export,
// readonly or local.
void ShellContext::assignment(bool bash_form, std::string_view name) {
  if (bash_form) {
    set_unsure(
        "NAME+=... or NAME[...]=..., which only bash reads as an "
        "assignment (its index as arithmetic); assign NAME=...");
  } else if (shell_acts_on(name) && word_value_) {
    set_unsure("an assignment of a value to " + std::string(name) +
               ", which the shell reads as code or arithmetic, splits by or "
               "finds programs through");
  }
}

// The word at the place of a command's name (`name`: as written without
// quotes, or nullopt when an expansion makes it).
void ShellContext::command_name(const std::optional<std::string>& name) {
  Frame& top = stack_.back();
  at_.command = false;
  if (name && bash_only(*name)) {
    set_unsure(quoted_text(*name) +
               ", which bash alone knows and reads "
               "its arguments as names or arithmetic");
  }
  // `command eval ...` and `command -p eval ...` still run eval.
  at_.name = name && (is_modifier(*name) ||
                      (at_.after_command && name->starts_with("-")));
  at_.after_command = at_.name;
  if (top.code == nullptr) {
    // A name that an expansion makes can be any command, eval included,
    // unless a "/" of its own text makes it a path (never a builtin).
    top.code = name        ? code_builtin(*name)
               : at_.slash ? nullptr
                           : "a command whose name is not fixed text";
  }
  // What may run alias makes every later plain name one that an alias
  // may stand for.
  if (top.code != nullptr && (!name || (*name != "trap" && *name != "eval"))) {
    aliases_ = true;
  }
  if (name && !at_.name) top.command = *name;
}

// A word after the command's name.
void ShellContext::command_argument() {
  Frame& top = stack_.back();
  const std::optional<std::string> arg = literal_word(word_);
  if (top.command == "trap" && top.args == 0 && arg == "--") return;
  ++top.args;
  const bool option = arg && (arg->starts_with("-") || arg->starts_with("+"));
  top.options = top.options || option;
  top.v_option = top.v_option || arg == "-v";
  // eval reads its arguments as code: plain words without "alias" and
  // without anything that could spell it define none.
  if (top.command == "eval" &&
      (!arg || arg->find("alias") != std::string::npos ||
       arg->find_first_of("\\$`'\".") != std::string::npos ||
       arg->find("source") != std::string::npos ||
       arg->find("eval") != std::string::npos)) {
    aliases_ = true;
  }
  // A trap on a signal can run its action, alias included, between any two
  // commands; one on EXIT runs when nothing is left to read.
  if (top.command == "trap" && top.args > 1 && arg != "EXIT" && arg != "0") {
    aliases_ = true;
  }
  if (option && top.command == "local") {
    set_unsure("options to local, which bash alone takes");
  }
  if (option && arg != "-p" &&
      (top.command == "export" || top.command == "readonly")) {
    set_unsure("options to " + top.command + " other than -p");
  }
  std::string_view assigned;
  const Assigns assigns = assignment_form(word_, &assigned);
  if (assigns != Assigns::kNo &&
      one_of(top.command, {"export", "readonly", "local"})) {
    assignment(assigns == Assigns::kBashOnly, assigned);
  }
}

// Why a placeholder cannot stand in the current word of a command, or in
// a $(...) within it: a builtin takes the word as the name of a variable
// (bash evaluates an index in a name as arithmetic, running $(...) there).
// A here-document body is input to a command of the frame below it, not
// one of its words, but that frame's $(...) output may still be a name.
// A redirection's target is a file, never a name.
std::string ShellContext::name_refusal() const {
  std::string_view word = word_;
  bool redirect = at_.redirect;
  bool body = false;
  for (auto f = stack_.rbegin(); f != stack_.rend(); ++f) {
    if (f->kind == Kind::kSingle || f->kind == Kind::kDouble) continue;
    if (f->kind == Kind::kHeredoc) {
      body = true;
      continue;
    }
    if (f->kind != Kind::kUnquoted && f->kind != Kind::kSubst) break;
    if (!body) {
      if (std::string why = name_refusal(*f, word, redirect); !why.empty()) {
        return why;
      }
    }
    body = false;
    word = f->outer_word;
    redirect = f->outer.redirect;
  }
  return {};
}

std::string ShellContext::name_refusal(const Frame& frame,
                                       std::string_view word,
                                       bool redirect) const {
  const std::string& name = frame.command;
  if (name.empty() || redirect) return {};
  const std::string takes =
      "in the arguments of " + name + ", which takes variable names";
  if (one_of(name, {"read", "getopts", "unset"})) return takes;
  if (name == "hash") {
    return "in the arguments of hash, which chooses the programs that "
           "names run";
  }
  if (name == "wait" && frame.options) return takes;
  std::string_view assigned;
  if (one_of(name, {"export", "readonly", "local"}) &&
      assignment_form(word, &assigned) != Assigns::kPlain) {
    return takes + ", unless after a literal NAME=";
  }
  if ((name == "printf" || name == "test" || name == "[") && frame.v_option) {
    return takes + " after -v";
  }
  if (name == "printf" && frame.args == 0) {
    return "as the format of printf, where a value may be the option -v "
           "and its % signs are read as conversions; write printf '%s' "
           "{value}";
  }
  return {};
}

namespace {

// Whether a target that begins with `prefix` (quotes removed) may still
// name one of the network paths bash opens itself.
bool may_name_socket(std::string_view prefix) {
  return std::string_view("/dev/tcp/").starts_with(prefix) ||
         std::string_view("/dev/udp/").starts_with(prefix);
}

}  // namespace

// A placeholder in a redirection's target, or in a $(...) within one: as
// the descriptor of >& or <& (bash writes to a file named so, with both
// streams), or where the value could complete /dev/tcp/HOST/PORT, which
// bash opens as a connection to a host the value names.
std::string ShellContext::target_refusal(bool run_dir) const {
  Position at = at_;
  std::string_view word = in_word_ ? std::string_view(word_) : "";
  bool body = false;
  for (auto f = stack_.rbegin(); f != stack_.rend(); ++f) {
    if (f->kind == Kind::kSingle || f->kind == Kind::kDouble) continue;
    if (f->kind == Kind::kHeredoc) {
      body = true;
      continue;
    }
    if (f->kind != Kind::kUnquoted && f->kind != Kind::kSubst) break;
    if (!body && at.redirect && at.copy) {
      return "as the descriptor of >& or <&, which bash opens as a file "
             "(both output streams) when the value is no number; write the "
             "descriptor as fixed text (2>&1), or redirect to a file under a "
             "fixed directory: >/srv/out/{x} 2>&1";
    }
    const std::string_view prefix = word.substr(0, word.find_first_of("$`"));
    if (!body && at.redirect && !run_dir &&
        may_name_socket(literal_word(prefix).value_or(""))) {
      return "at the start of a redirection's target, where bash opens "
             "/dev/tcp/HOST/PORT and /dev/udp/HOST/PORT as a network "
             "connection to the host the value names; put a fixed directory "
             "before it: >/srv/out/{x}";
    }
    body = false;
    at = f->outer;
    word = f->outer_word;
  }
  return {};
}

// An unquoted character of a word: bash expands {a,b} and {1..3} (and
// their empty forms, eval{,}) into several words, dash keeps them.
void ShellContext::brace_character(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '{') {
    ++word_braces_;
  } else if (word_braces_ > 0 &&
             (c == ',' || (c == '.' && peek(text, i + 1) == '.'))) {
    word_brace_list_ = true;
  } else if (c == '}' && word_braces_ > 0) {
    --word_braces_;
    if (word_brace_list_) {
      set_unsure(
          "a brace expansion ({a,b}, {1..3}, x{,.1}), which bash makes "
          "into several words and dash keeps as one; write each word out, "
          "or quote the braces ('{a,b}')");
    }
  }
}

bool ShellContext::output_exposed() const {
  const Frame& top = stack_.back();
  if (top.kind == Kind::kDouble || top.kind == Kind::kHeredoc) return false;
  if (top.kind != Kind::kUnquoted && top.kind != Kind::kSubst) return true;
  const char inner = top.nest.empty() ? '\0' : top.nest.back();
  if (inner == 'C') return at_.case_subject;  // `case $(...) in` is safe
  if (inner == 'P') return true;              // a pattern
  std::string_view assigned;
  // An assignment before a command's name; after export, readonly or
  // local older dash splits it too.
  return !(in_word_ && at_.name && !at_.redirect &&
           assignment_form(word_, &assigned) == Assigns::kPlain);
}

bool ShellContext::word_assigns() const {
  std::string_view assigned;
  return assignment_form(word_, &assigned) == Assigns::kPlain;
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
