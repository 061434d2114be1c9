#include "template/shell_context.h"

#include <algorithm>
#include <array>

#include "core/value.h"
#include "template/functions.h"
#include "template/shell_chars.h"

namespace korvane::tmpl {
namespace {

using Kind = ShellContext::Kind;

using shell::is_blank;
using shell::is_continuation;
using shell::is_meta;
using shell::is_word_char;
using shell::peek;

// A delimiter that reads the same written without quotes.
bool has_unquoted_form(std::string_view delimiter) {
  return !delimiter.empty() &&
         std::all_of(delimiter.begin(), delimiter.end(), is_word_char);
}

std::string_view without_leading_tabs(std::string_view line) {
  while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  return line;
}

}  // namespace

void ShellContext::feed(std::string_view literal) {
  after_dollar_ = false;
  size_t i = 0;
  if (escaped_ && !literal.empty()) {  // its escaped character
    escaped_ = false;
    emit(literal.substr(0, 1), false, false);
    if (in_word_) word_.push_back(literal[0]);
    last_dollar_ = false;
    i = 1;
  }
  while (i < literal.size()) {
    const Frame& top = stack_.back();
    const bool body = top.kind == Kind::kHeredoc && top.heredoc.unquote;
    const bool hide = reading_ && reading_->unquote;
    if (is_continuation(literal, i) && eats_continuation()) {
      if (heredoc_open()) {
        // dash compares a body line with the delimiter as written, bash
        // after joining it to the next.
        set_unsure(
            "a here-document whose body holds a line ending in '\\', which "
            "dash and bash end at different lines; write the line whole");
      }
      // The shell removes it before reading: the state stays as it was.
      emit(literal.substr(i, 2), body, hide);
      i += 2;
      continue;
    }
    if (literal[i] == '\n' && !line_break_is_clear()) {
      // Which line a pending body begins on, and where a body ends, differ
      // between dash, which keeps pending here-documents per $( ), and bash.
      set_unsure(
          "a line break inside quotes, $(...) or ${...} while a "
          "here-document is open; end the quotes or the substitution on the "
          "line where they begin");
    }
    const bool expanding = expands();
    const size_t n = step(literal, i);
    last_dollar_ = n == 1 && literal[i] == '$' && expanding;
    if (in_word_) {
      word_.append(literal.substr(i, n));
      if (literal.substr(i, n).find('/') != std::string_view::npos &&
          at_word_level()) {
        at_.slash = true;
      }
    }
    emit(literal.substr(i, n), body, hide);
    i += n;
  }
  after_dollar_ = last_dollar_;
}

// Everywhere but in single quotes, a comment, a quoted here-document and
// a single-quoted delimiter, the shell joins a line ending in "\" to the
// next before it reads either.
bool ShellContext::eats_continuation() const {
  if (reading_) return reading_quote_ != '\'';
  const Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::kSingle:
    case Kind::kComment:
      return false;
    case Kind::kHeredoc:
      return !top.heredoc.quoted;
    default:
      return true;
  }
}

void ShellContext::emit(std::string_view consumed, bool escape_body,
                        bool hide) {
  if (out_ == nullptr || hide) return;
  if (!escape_body) {
    out_->append(consumed);
    return;
  }
  for (char c : consumed) {  // literal text of a body that now expands
    if (c == '\\' || c == '$' || c == '`') out_->push_back('\\');
    out_->push_back(c);
  }
}

// Whether the current place is the text of a command's word itself, or
// quotes within it, rather than an expansion inside the word.
bool ShellContext::at_word_level() const {
  for (auto f = stack_.rbegin(); f != stack_.rend(); ++f) {
    if (f->kind == Kind::kSingle || f->kind == Kind::kDouble) continue;
    return f->kind == Kind::kUnquoted || f->kind == Kind::kSubst;
  }
  return false;
}

// Places where "$" starts an expansion.
bool ShellContext::expands() const {
  if (reading_) return false;
  const Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::kSingle:
    case Kind::kComment:
    case Kind::kBacktick:
      return false;
    case Kind::kHeredoc:
      return !top.heredoc.quoted;
    default:
      return true;
  }
}

void ShellContext::push(Kind kind) { stack_.push_back(Frame{kind}); }

// Whether a line break here ends a line the way both shells read it: in a
// body, a comment, or the command frame that announced every pending
// here-document, with no body open below.
bool ShellContext::line_break_is_clear() const {
  const Kind top = stack_.back().kind;
  if (top == Kind::kHeredoc || top == Kind::kComment) return true;
  if (heredoc_open()) return false;
  const bool command_frame = top == Kind::kUnquoted || top == Kind::kSubst;
  return std::all_of(pending_.begin(), pending_.end(), [&](const Heredoc& h) {
    return command_frame && h.depth == stack_.size();
  });
}

bool ShellContext::heredoc_open() const {
  return std::any_of(stack_.begin(), stack_.end(),
                     [](const Frame& f) { return f.kind == Kind::kHeredoc; });
}

void ShellContext::set_unsure(std::string why) {
  if (unsure_.empty()) unsure_ = std::move(why);
}

size_t ShellContext::escape(std::string_view text, size_t i) {
  if (i + 1 < text.size()) return 2;
  escaped_ = true;  // the escaped character comes after this literal
  escaped_after_dollar_ = last_dollar_;
  return 1;
}

// ${ ... }, $( ... ), $(( ... )) and `...` where they open in every place
// but a comment, single quotes and a quoted here-document.
size_t ShellContext::open_expansion(std::string_view text, size_t i) {
  const char c = text[i];
  size_t at = 0;
  const char next = peek(text, i + 1, &at);
  const Kind where = stack_.back().kind;
  if (c == '$' && next == '\'' && where != Kind::kDouble &&
      where != Kind::kHeredoc) {
    set_unsure(
        "$'...', which bash reads as a quoted string and dash does "
        "not; write '...' instead");
  }
  if (c == '$' && next == '[') {
    set_unsure("$[...], which bash reads as arithmetic; write $((...))");
  }
  if (c == '$' && next == '{') {
    if (peek(text, at + 1) == '!') {
      set_unsure("${!...}, which bash reads as the name of a variable");
    }
    const Frame& outer = stack_.back();
    Frame frame{Kind::kParam};
    frame.quotes =
        outer.kind == Kind::kParam
            ? outer.quotes
            : outer.kind != Kind::kDouble && outer.kind != Kind::kHeredoc;
    stack_.push_back(frame);
    return at + 1 - i;
  }
  if (c == '$' && next == '(') {
    size_t second = 0;
    if (peek(text, at + 1, &second) == '(') {
      push(Kind::kArith);
      return second + 1 - i;
    }
    Frame frame{Kind::kSubst};
    frame.exposed = output_exposed();
    frame.outer = at_;
    frame.outer_word = in_word_ ? word_ : std::string();
    frame.outer_braces = in_word_ ? word_braces_ : 0;
    frame.outer_brace_list = in_word_ && word_brace_list_;
    frame.outer_value = in_word_ && word_value_;
    frame.placed_before = placed_;
    stack_.push_back(std::move(frame));
    start_command();
    return at + 1 - i;
  }
  if (c == '`') push(Kind::kBacktick);
  return 1;
}

size_t ShellContext::step(std::string_view text, size_t i) {
  const char c = text[i];
  Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::kSingle:
      if (c == '\'') stack_.pop_back();
      return 1;
    case Kind::kComment:
      if (c == '\n') {
        stack_.pop_back();
        return 0;
      }
      return 1;
    case Kind::kBacktick:
      // Read as the shell finds its end: up to a "`" that no "\" escapes,
      // whatever quotes, here-documents or comments lie between.
      if (c == '<' && peek(text, i + 1) == '<') {
        set_unsure("a here-document inside backquotes; write $(...)");
      }
      if (c == '\\') return escape(text, i);
      if (c == '`') stack_.pop_back();
      return 1;
    case Kind::kHeredoc:
      return step_heredoc(text, i);
    case Kind::kParam:
      return step_param(text, i);
    case Kind::kDouble:
      if (c == '\\') return escape(text, i);
      if (c == '"') {
        stack_.pop_back();
        return 1;
      }
      return open_expansion(text, i);
    case Kind::kArith:
      if (c == '\\') return escape(text, i);
      if (c == '(') {
        ++top.parens;
        return 1;
      }
      if (c == ')') {
        if (top.parens > 0) {
          --top.parens;
          return 1;
        }
        stack_.pop_back();
        size_t at = 0;
        if (peek(text, i + 1, &at) == ')') return at + 1 - i;
        // bash may read such a $(( as $( ( instead.
        set_unsure("$(( ended by a single ')'; write $( ( with a space");
        return 1;
      }
      return open_expansion(text, i);
    default:
      return step_command(text, i);
  }
}

// Inside ${ ... }: quotes nest; a ' quotes outside double quotes and, as
// dash reads it, after the pattern operators # and %.
size_t ShellContext::step_param(std::string_view text, size_t i) {
  Frame& top = stack_.back();
  const char c = text[i];
  if (c == '\\') return escape(text, i);
  if (c == '}') {
    stack_.pop_back();
    return 1;
  }
  if (c == '"') {
    push(Kind::kDouble);
    return 1;
  }
  if (c == '\'' && top.quotes) {
    push(Kind::kSingle);
    return 1;
  }
  if (c == '#' || c == '%') top.quotes = true;
  // After the name only the operators both shells know: bash alone reads
  // ${name[i]} (an array, its index arithmetic), ${name:offset},
  // ${name/...}, ${name@P} (the value as a prompt, $(...) run) and more.
  const bool lead = top.parens == 0 && c == '#';
  if (top.naming && top.parens > 0 && !is_word_char(c)) {
    const char next = peek(text, i + 1);
    const bool both =
        c == '-' || c == '=' || c == '?' || c == '+' || c == '#' || c == '%' ||
        (c == ':' &&
         (next == '-' || next == '=' || next == '?' || next == '+'));
    if (!both) {
      set_unsure("${name" + std::string(1, c) +
                 "...}, which bash alone reads (arrays, offsets, "
                 "replacements, transformations)");
    }
  }
  top.naming = top.naming && (is_word_char(c) || lead);
  ++top.parens;
  return open_expansion(text, i);
}

size_t ShellContext::step_command(std::string_view text, size_t i) {
  if (reading_) return step_delimiter(text, i);
  const char c = text[i];
  if (c == '#' && !in_word_) {
    push(Kind::kComment);
    return 1;
  }
  if (is_meta(c)) return step_meta(text, i);
  const bool start = !in_word_;
  in_word_ = true;
  if (start) {
    word_.clear();
    at_.slash = false;
    word_value_ = false;
    word_braces_ = 0;
    word_brace_list_ = false;
  }
  size_t n = 1;
  if (c == '\\') {
    n = escape(text, i);
  } else if (c == '\'' || c == '"') {
    push(c == '\'' ? Kind::kSingle : Kind::kDouble);
  } else if (c == '$' || c == '`') {
    n = open_expansion(text, i);
  } else {
    brace_character(text, i);
  }
  if (!is_word_char(c) && c != '!' && c != '{' && c != '}') {
    word_plain_ = false;
  }
  return n;
}

size_t ShellContext::step_delimiter(std::string_view text, size_t i) {
  const char c = text[i];
  std::string& word = reading_->delimiter;
  if (reading_quote_ == '\'') {
    if (c == '\'') {
      reading_quote_ = 0;
    } else {
      word.push_back(c);
    }
    return 1;
  }
  // The shell reads an expansion in a delimiter as it reads one in a
  // word, to ends that this reading does not follow.
  if (c == '$' || c == '`') lost_ = true;
  if (reading_quote_ == '"') {
    if (c == '"') {
      reading_quote_ = 0;
      return 1;
    }
    if (c == '\\' && i + 1 < text.size()) {
      word.push_back(text[i + 1]);
      return 2;
    }
    word.push_back(c);
    return 1;
  }
  if (!reading_started_ && is_blank(c)) return 1;
  if (is_meta(c)) {  // the word is complete
    if (reading_started_) {
      if (reading_->unquote && out_ != nullptr) out_->append(word);
      pending_.push_back(std::move(*reading_));
    }
    reading_.reset();
    return 0;
  }
  reading_started_ = true;
  if (c == '\'' || c == '"') {
    reading_->quoted = true;
    reading_quote_ = c;
    return 1;
  }
  if (c == '\\') {
    reading_->quoted = true;
    if (i + 1 < text.size()) word.push_back(text[i + 1]);
    return i + 1 < text.size() ? 2 : 1;
  }
  word.push_back(c);
  return 1;
}

void ShellContext::begin_heredoc_body() {
  Frame frame{Kind::kHeredoc};
  frame.heredoc = std::move(pending_.front());
  pending_.erase(pending_.begin());
  stack_.push_back(std::move(frame));
  line_.clear();
  line_has_value_ = false;
}

size_t ShellContext::step_heredoc(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '\n') {
    end_heredoc_line();
    return 1;
  }
  line_.push_back(c);
  if (stack_.back().heredoc.quoted) return 1;
  if (c == '\\') {
    if (i + 1 < text.size()) line_.push_back(text[i + 1]);
    return escape(text, i);
  }
  return open_expansion(text, i);
}

// At the end of a body line: the line that equals the delimiter ends the
// here-document. A line with a reference never does: the shell compares
// the text as written.
void ShellContext::end_heredoc_line() {
  const Heredoc& doc = stack_.back().heredoc;
  std::string_view line = line_;
  if (doc.strip_tabs) line = without_leading_tabs(line);
  if (doc.depth > 1 && line.size() > doc.delimiter.size() &&
      line.starts_with(doc.delimiter)) {
    // Inside $( ), bash ends the body at "EOF)", dash reads on.
    set_unsure(
        "a here-document inside $(...) with a body line that begins "
        "with its delimiter; end the body with the delimiter alone");
  }
  if (line == doc.delimiter && !line_has_value_) {
    stack_.pop_back();
    start_command();
    if (!pending_.empty()) begin_heredoc_body();
  }
  line_.clear();
  line_has_value_ = false;
}

int ShellContext::backtick_depth() const {
  int depth = 0;
  for (const Frame& f : stack_) {
    if (f.kind == Kind::kBacktick) ++depth;
  }
  return depth;
}

std::string ShellContext::refusal(bool run_dir) const {
  if (reading_) return "in a here-document delimiter";
  if (lost_) return "after a here-document delimiter that holds an expansion";
  // ${e}{x} where e holds "eval ": split, the value becomes its argument.
  // An assignment before the name (v={a}{b}) is one word, never a name.
  if (in_word_ && at_.name && word_.find_first_of("$`") != std::string::npos &&
      at_word_level() && !word_assigns()) {
    return "in a command name that an expansion also makes";
  }
  for (const Frame& f : stack_) {
    if (f.kind == Kind::kParam) return "inside ${...}";
  }
  if (after_dollar_) return "right after '$'";
  if (escaped_ && escaped_after_dollar_) return "right after '$\\'";
  if (backtick_depth() > 0) {
    return "inside backquotes, whose text the shell reads twice; write "
           "$(...) instead";
  }
  if (!unsure_.empty()) return "in a text that holds " + unsure_;
  for (const Frame& f : stack_) {
    if (f.kind == Kind::kSubst && f.exposed) {
      return "inside a $(...) that stands unquoted, whose output the shell "
             "splits into words and expands as file patterns (in $((...)): "
             "reads as arithmetic); quote it, \"$(...)\", or assign it, "
             "v=$(...)";
    }
  }
  for (const Frame& f : stack_) {
    const char* code = f.kind == Kind::kHeredoc ? f.heredoc.code : f.code;
    if (code == nullptr) continue;
    if (std::string_view(code).starts_with("a command")) {
      return std::string("inside the argument of ") + code +
             ", which could be eval, trap or alias: write the command name "
             "out as plain text";
    }
    return std::string("inside the argument of ") + code +
           ", which the shell runs as code: assign the value to a variable "
           "first and use the variable inside the string, e.g. job={job}; "
           "trap 'rm -f \"/tmp/job-$job.lock\"' EXIT";
  }
  if (aliases_) {
    return "after a command that may define an alias (alias, eval, . or "
           "source, a trap on a signal, or a command whose name is not fixed "
           "text), which can change how the rest is read";
  }
  if (std::string why = target_refusal(run_dir); !why.empty()) return why;
  if (std::string why = name_refusal(); !why.empty()) return why;
  const Frame& top = stack_.back();
  if (top.kind == Kind::kHeredoc && top.heredoc.quoted &&
      !has_unquoted_form(top.heredoc.delimiter)) {
    return "in the body of the here-document " +
           quoted_text(top.heredoc.delimiter) +
           ", whose quoted delimiter has no unquoted form";
  }
  return {};
}

int ShellContext::quoted_heredoc() const {
  const Frame& top = stack_.back();
  if (top.kind != Kind::kHeredoc || !top.heredoc.quoted) return -1;
  return top.heredoc.ordinal;
}

// Where the text stands unquoted (single quotes are closed around it),
// "${V}": exactly the value as one word, empty included, whatever IFS holds
// and in a case pattern beside other text. Inside "..." and a here-document
// body, ${V+"${V}"}, which is the value there too and, unquoted, still one
// word. Not unquoted everywhere: bash splits that form by an IFS holding
// \x01, the byte it marks quoted characters with, and drops an empty one
// joined to other text in a case pattern. Arithmetic reads no quotes (only
// integers reach it).
std::string ShellContext::reference_for(std::string_view name) const {
  const std::string bare = "${" + std::string(name) + "}";
  switch (current()) {
    case Kind::kUnquoted:
    case Kind::kSubst:
      return "\"" + bare + "\"";
    case Kind::kSingle:
      return "'\"" + bare + "\"'";
    case Kind::kArith:
      return bare;
    default:
      return "${" + std::string(name) + "+\"" + bare + "\"}";
  }
}

void ShellContext::place(std::string_view name) {
  const Kind kind = current();
  std::string ref = reference_for(name);
  // A backslash just before the reference would escape its first
  // character; with a line break after it, it joins two lines instead.
  if (escaped_) {
    ref.insert(0, "\n");
    escaped_ = escaped_after_dollar_ = false;
    if (kind == Kind::kHeredoc && !line_.empty()) line_.pop_back();
  }
  after_dollar_ = last_dollar_ = false;
  ++placed_;
  if (kind == Kind::kHeredoc) {
    line_has_value_ = true;
  } else if (kind != Kind::kComment) {  // part of a word that is no name
    if (!in_word_) {
      word_.clear();
      at_.slash = false;
      word_braces_ = 0;
      word_brace_list_ = false;
    }
    word_value_ = true;
    in_word_ = true;
    word_ += "$";
    word_plain_ = false;
  }
  if (out_ != nullptr) out_->append(ref);
}

}  // namespace korvane::tmpl
