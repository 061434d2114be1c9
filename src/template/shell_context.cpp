#include "template/shell_context.h"

#include <algorithm>

#include "core/value.h"
#include "template/functions.h"

namespace korvane::tmpl {
namespace {

using Kind = ShellContext::Kind;

// Quoting for a backquoted command is undefined past a few levels in
// practice; placeholders deeper than this are refused.
constexpr int kMaxBackquoteDepth = 4;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Characters that end a word outside quotes.
bool is_meta(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' ||
         c == '<' || c == '>' || c == '(' || c == ')';
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

// A delimiter that reads the same written without quotes.
bool has_unquoted_form(std::string_view delimiter) {
  return !delimiter.empty() &&
         std::all_of(delimiter.begin(), delimiter.end(), is_word_char);
}

// Reserved words after which a command (and so another reserved word)
// may follow.
bool keeps_command_position(std::string_view word) {
  for (std::string_view w :
       {"then", "do", "else", "elif", "if", "while", "until", "!", "{"}) {
    if (word == w) return true;
  }
  return false;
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
    i = 1;
  }
  while (i < literal.size() && error_.empty()) {
    const Frame& top = stack_.back();
    const bool body = top.kind == Kind::kHeredoc && top.heredoc.unquote;
    const bool hide = reading_ && reading_->unquote;
    const bool expanding = expands();
    const size_t n = step(literal, i);
    if (n == 1 && literal[i] == '$' && i + 1 == literal.size()) {
      after_dollar_ = expanding;
    }
    emit(literal.substr(i, n), body, hide);
    i += n;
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

// Places where "$" starts an expansion.
bool ShellContext::expands() const {
  if (reading_) return false;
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

void ShellContext::push(Kind kind) { stack_.push_back(Frame{kind}); }

size_t ShellContext::escape(std::string_view text, size_t i) {
  if (i + 1 < text.size()) return 2;
  escaped_ = true;  // the escaped character comes after this literal
  return 1;
}

// ${ ... }, $( ... ), $(( ... )) and `...` where they open in every place
// but a comment, single quotes and a quoted here-document.
size_t ShellContext::open_expansion(std::string_view text, size_t i) {
  const char c = text[i];
  const char next = i + 1 < text.size() ? text[i + 1] : '\0';
  if (c == '$' && next == '{') {
    const Frame& outer = stack_.back();
    Frame frame{Kind::kParam};
    frame.quotes =
        outer.kind == Kind::kParam
            ? outer.quotes
            : outer.kind != Kind::kDouble && outer.kind != Kind::kHeredoc;
    stack_.push_back(frame);
    return 2;
  }
  if (c == '$' && next == '(') {
    if (i + 2 < text.size() && text[i + 2] == '(') {
      push(Kind::kArith);
      return 3;
    }
    push(Kind::kSubst);
    prev_ = '(';
    command_position_ = true;
    word_.clear();
    word_plain_ = true;
    return 2;
  }
  if (c == '`') {
    push(Kind::kBacktick);
    prev_ = '\n';
    command_position_ = true;
    word_.clear();
    word_plain_ = true;
  }
  return 1;
}

size_t ShellContext::step(std::string_view text, size_t i) {
  const char c = text[i];
  // Inside `...` a \` opens or closes a nested one, in every place (the
  // shell unescapes the text before it reads it), which this tracker does
  // not follow.
  if (c == '\\' && i + 1 < text.size() && text[i + 1] == '`') {
    for (auto f = stack_.rbegin(); f != stack_.rend(); ++f) {
      if (f->kind == Kind::kBacktick) {
        f->nests = true;
        break;
      }
    }
  }
  Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::kSingle:
      if (c == '\'') {
        stack_.pop_back();
        prev_ = '\'';
      }
      return 1;
    case Kind::kComment:
      // A comment ends at the line end; inside `...` also at the closing
      // backtick.
      if (c == '\n' || (c == '`' && backtick_depth() > 0)) {
        stack_.pop_back();
        return 0;
      }
      return 1;
    case Kind::kHeredoc:
      return step_heredoc(text, i);
    case Kind::kParam:
      return step_param(text, i);
    case Kind::kDouble:
      if (c == '\\') return escape(text, i);
      if (c == '"') {
        stack_.pop_back();
        prev_ = '"';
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
        prev_ = 'a';
        return i + 1 < text.size() && text[i + 1] == ')' ? 2 : 1;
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
    prev_ = 'a';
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
  return open_expansion(text, i);
}

size_t ShellContext::step_command(std::string_view text, size_t i) {
  if (reading_) return step_delimiter(text, i);
  Frame& top = stack_.back();
  const char c = text[i];
  const char next = i + 1 < text.size() ? text[i + 1] : '\0';
  if (c == '\\') {
    word_plain_ = false;
    prev_ = 'a';
    return escape(text, i);
  }
  if (c == '\'' || c == '"') {
    word_plain_ = false;
    push(c == '\'' ? Kind::kSingle : Kind::kDouble);
    return 1;
  }
  if (c == '$' && (next == '(' || next == '{')) {
    word_plain_ = false;
    return open_expansion(text, i);
  }
  if (c == '`') {
    if (top.kind != Kind::kBacktick) return open_expansion(text, i);
    stack_.pop_back();
    prev_ = 'a';
    command_position_ = false;
    word_plain_ = false;
    return 1;
  }
  if (c == '#' && (is_meta(prev_) || prev_ == '\n')) {
    push(Kind::kComment);
    return 1;
  }
  if (c == '<' && next == '<') {
    end_word();
    reading_ = Heredoc{};
    reading_->ordinal = heredocs_++;
    reading_->unquote = std::find(unquote_.begin(), unquote_.end(),
                                  reading_->ordinal) != unquote_.end();
    reading_started_ = false;
    reading_quote_ = 0;
    prev_ = '<';
    if (i + 2 < text.size() && text[i + 2] == '-') {
      reading_->strip_tabs = true;
      return 3;
    }
    return 2;
  }
  if (!is_meta(c)) {
    if (!is_word_char(c) && c != '!' && c != '{') word_plain_ = false;
    word_.push_back(c);
    prev_ = c;
    return 1;
  }
  end_word();
  prev_ = c;
  if (c == '<' || c == '>') {
    command_position_ = false;
  } else if (!is_blank(c)) {
    command_position_ = true;
  }
  if (top.kind == Kind::kSubst && c == '(') {
    ++top.parens;
  } else if (top.kind == Kind::kSubst && c == ')') {
    if (top.parens > 0) {
      --top.parens;
    } else if (top.cases == 0) {  // else it closes a case pattern
      stack_.pop_back();
      prev_ = 'a';
      command_position_ = false;
      word_plain_ = false;
    }
  } else if (c == '\n' && !pending_.empty()) {
    begin_heredoc_body();
  }
  return 1;
}

void ShellContext::end_word() {
  if (word_.empty() && word_plain_) return;
  Frame& top = stack_.back();
  if (word_plain_ && command_position_) {
    if (word_ == "case") ++top.cases;
    if (word_ == "esac" && top.cases > 0) --top.cases;
    command_position_ = keeps_command_position(word_);
  } else {
    command_position_ = false;
  }
  word_.clear();
  word_plain_ = true;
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
    if (i + 1 < text.size() && text[i + 1] == '\n') return 1;
    if (i + 1 < text.size()) line_.push_back(text[i + 1]);
    return escape(text, i);
  }
  return open_expansion(text, i);
}

// At the end of a body line: the line that equals the delimiter ends the
// here-document, unless a value helped to make it.
void ShellContext::end_heredoc_line() {
  const Heredoc& doc = stack_.back().heredoc;
  std::string_view line = line_;
  if (doc.strip_tabs) line = without_leading_tabs(line);
  if (line == doc.delimiter) {
    if (line_has_value_) {
      error_ = "a parameter value would end the here-document " +
               quoted_text(doc.delimiter) + " early";
      return;
    }
    stack_.pop_back();
    prev_ = '\n';
    command_position_ = true;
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

std::string ShellContext::refusal() const {
  if (reading_) return "in a here-document delimiter";
  for (const Frame& f : stack_) {
    if (f.kind == Kind::kParam) return "inside ${...}";
  }
  if (after_dollar_) return "right after '$'";
  for (const Frame& f : stack_) {
    if (f.nests) return "inside backquotes that nest others written as \\`";
  }
  if (backtick_depth() > kMaxBackquoteDepth) {
    return "inside more than " + std::to_string(kMaxBackquoteDepth) +
           " nested backquotes";
  }
  const Frame& top = stack_.back();
  // Written unquoted, such a body is read again by the backquotes, which
  // would take the escapes off its own $ and `.
  if (top.kind == Kind::kHeredoc && top.heredoc.quoted &&
      backtick_depth() > 0) {
    return "in the body of the quoted here-document " +
           quoted_text(top.heredoc.delimiter) + " inside backquotes";
  }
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

// The shell expands the variable and never reads its value as syntax
// (arithmetic evaluates it: the renderer lets only integers in there); the
// form only keeps the value one word, as it was.
std::string ShellContext::reference_for(std::string_view name) const {
  const std::string ref = "${" + std::string(name) + "}";
  switch (current()) {
    case Kind::kSingle:
      return "'\"" + ref + "\"'";
    case Kind::kDouble:
    case Kind::kArith:  // dash reads no quotes in arithmetic
    case Kind::kHeredoc:
      return ref;
    default:
      return "\"" + ref + "\"";
  }
}

void ShellContext::track_heredoc_lines(std::string_view value) {
  size_t start = 0;
  while (error_.empty()) {
    const size_t nl = value.find('\n', start);
    line_.append(value.substr(start, nl - start));
    line_has_value_ = true;
    if (nl == std::string_view::npos) return;
    end_heredoc_line();
    start = nl + 1;
  }
}

bool ShellContext::place(std::string_view name, std::string_view value) {
  if (!error_.empty()) return false;
  const Kind kind = current();
  std::string ref = reference_for(name);
  // A backslash just before the reference would escape its first
  // character; with a line break after it, it joins two lines instead.
  if (escaped_) {
    ref.insert(0, "\n");
    escaped_ = false;
    if (kind == Kind::kHeredoc && !line_.empty()) line_.pop_back();
  }
  after_dollar_ = false;
  if (kind == Kind::kHeredoc) {
    track_heredoc_lines(value);
    if (!error_.empty()) return false;
  } else if (kind != Kind::kComment) {
    prev_ = 'a';
    word_plain_ = false;
    command_position_ = false;
  }
  if (out_ != nullptr) out_->append(ref);
  return true;
}

}  // namespace korvane::tmpl
