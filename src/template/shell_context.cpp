#include "template/shell_context.h"

#include "template/functions.h"

namespace korvane::tmpl {

void ShellContext::feed(std::string_view literal) {
  for (size_t i = 0; i < literal.size(); ++i) {
    if (escaped_) {
      escaped_ = false;
      continue;
    }
    size_t skip = 0;
    char next = i + 1 < literal.size() ? literal[i + 1] : '\0';
    step(literal[i], next, &skip);
    if (skip > 0 && i + 1 >= literal.size()) {
      escaped_ = true;  // the escaped character is in the next literal
    }
    i += skip;
  }
}

void ShellContext::step(char c, char next, size_t* skip) {
  Frame& top = stack_.back();
  switch (top.kind) {
    case Kind::kSingle:
      if (c == '\'') stack_.pop_back();
      return;
    case Kind::kDouble:
      if (c == '\\') {
        *skip = 1;
      } else if (c == '"') {
        stack_.pop_back();
      } else if (c == '$' && next == '(') {
        stack_.push_back(Frame{Kind::kSubst});
        *skip = 1;
      } else if (c == '`') {
        stack_.push_back(Frame{Kind::kBacktick});
      }
      return;
    case Kind::kUnquoted:
    case Kind::kSubst:
    case Kind::kBacktick:
      break;
  }
  if (c == '\\') {
    *skip = 1;
  } else if (c == '\'') {
    stack_.push_back(Frame{Kind::kSingle});
  } else if (c == '"') {
    stack_.push_back(Frame{Kind::kDouble});
  } else if (c == '$' && next == '(') {
    stack_.push_back(Frame{Kind::kSubst});
    *skip = 1;
  } else if (c == '`') {
    if (top.kind == Kind::kBacktick) {
      stack_.pop_back();
    } else {
      stack_.push_back(Frame{Kind::kBacktick});
    }
  } else if (top.kind == Kind::kSubst && c == '(') {
    ++top.parens;
  } else if (top.kind == Kind::kSubst && c == ')') {
    if (top.parens == 0) {
      stack_.pop_back();
    } else {
      --top.parens;
    }
  }
}

int ShellContext::backtick_depth() const {
  int depth = 0;
  for (const Frame& f : stack_) {
    if (f.kind == Kind::kBacktick) ++depth;
  }
  return depth;
}

std::string ShellContext::quote(std::string_view value,
                                std::string_view producer) const {
  const Kind kind = current();
  const int backticks = backtick_depth();
  std::string out;
  if (backticks == 0 &&
      (((kind == Kind::kUnquoted || kind == Kind::kSubst) &&
        (producer == "shell_quote" || producer == "wrap")) ||
       (kind == Kind::kDouble && producer == "escape"))) {
    return std::string(value);
  }
  switch (kind) {
    case Kind::kSingle:
      out = replace_all(value, "'", "'\\''");
      break;
    case Kind::kDouble:
      out = shell_escape(value);
      break;
    default:
      out = shell_quote(value);
  }
  // Inside `...` the shell removes one level of backslashes before \ ` $
  // when it reads the inner command.
  for (int i = 0; i < backticks; ++i) {
    std::string escaped;
    for (char c : out) {
      if (c == '\\' || c == '`' || c == '$') escaped.push_back('\\');
      escaped.push_back(c);
    }
    out = std::move(escaped);
  }
  return out;
}

}  // namespace korvane::tmpl
