#include "template/template.h"

#include <array>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "core/util.h"
#include "template/functions.h"
#include "template/shell_context.h"

namespace korvane::tmpl {
namespace {

// Quoting for a backquoted command doubles backslashes, so a value's
// quoted form grows twofold with each level; /bin/sh never nests
// unescaped backquotes, and deeper nesting is refused.
constexpr int kMaxBackquoteDepth = 4;

bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) {
  return is_ident_start(c) || (c >= '0' && c <= '9');
}
bool is_identifier(std::string_view s) {
  if (s.empty() || !is_ident_start(s[0])) return false;
  for (char c : s) {
    if (!is_ident_char(c)) return false;
  }
  return true;
}

// The run directory answers to the name run_dir, ahead of any request
// parameter of that name, so a client can never redirect it.
std::string param_text(const ValueMap& params, std::string_view name,
                       const std::optional<std::string>& run_dir) {
  if (run_dir && name == "run_dir") return *run_dir;
  const Value* v = params.find(name);
  return v == nullptr ? std::string() : text_form(*v);
}

// Recursive-descent reader of `f(arg, ...)` where an argument is a
// parameter name, a quoted literal or another call.
class CallParser {
 public:
  CallParser(std::string_view src, const ValueMap& params,
             const std::optional<std::string>& run_dir)
      : src_(src), params_(params), run_dir_(run_dir) {}

  // Answers the value of the whole call, or nullopt with error_ set.
  std::optional<std::string> parse_all() {
    std::optional<std::string> v = parse_call();
    if (!v) return std::nullopt;
    skip_space();
    if (pos_ != src_.size()) return fail("unexpected text after the call");
    return v;
  }
  const std::string& error() const { return error_; }

 private:
  std::optional<std::string> fail(std::string why) {
    if (error_.empty()) {
      error_ = "invalid template expression " + quoted_text(src_) + ": " +
               std::move(why);
    }
    return std::nullopt;
  }
  void skip_space() {
    while (pos_ < src_.size() &&
           (src_[pos_] == ' ' || src_[pos_] == '\t' || src_[pos_] == '\n' ||
            src_[pos_] == '\r' || src_[pos_] == '\v' || src_[pos_] == '\f')) {
      ++pos_;
    }
  }
  std::string_view identifier() {
    size_t start = pos_;
    if (pos_ < src_.size() && is_ident_start(src_[pos_])) {
      while (pos_ < src_.size() && is_ident_char(src_[pos_])) ++pos_;
    }
    return src_.substr(start, pos_ - start);
  }

  std::optional<std::string> parse_call() {
    skip_space();
    std::string_view name = identifier();
    if (name.empty()) return fail("expected a function name");
    skip_space();
    if (pos_ >= src_.size() || src_[pos_] != '(') {
      return fail("expected '(' after " + std::string(name));
    }
    ++pos_;
    std::vector<std::string> args;
    skip_space();
    if (pos_ < src_.size() && src_[pos_] == ')') {
      ++pos_;
    } else {
      while (true) {
        std::optional<std::string> arg = parse_arg();
        if (!arg) return std::nullopt;
        args.push_back(std::move(*arg));
        skip_space();
        if (pos_ < src_.size() && src_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < src_.size() && src_[pos_] == ')') {
          ++pos_;
          break;
        }
        return fail("expected ',' or ')'");
      }
    }
    std::string call_error;
    std::optional<std::string> out = call_function(name, args, &call_error);
    if (!out) {
      error_ = std::move(call_error);
      return std::nullopt;
    }
    return out;
  }

  std::optional<std::string> parse_arg() {
    skip_space();
    if (pos_ >= src_.size()) return fail("missing argument");
    char c = src_[pos_];
    if (c == '\'' || c == '"') return parse_literal(c);
    size_t start = pos_;
    std::string_view name = identifier();
    if (name.empty()) return fail("expected a parameter name or a literal");
    size_t after = pos_;
    skip_space();
    if (pos_ < src_.size() && src_[pos_] == '(') {
      pos_ = start;
      return parse_call();
    }
    pos_ = after;
    return param_text(params_, name, run_dir_);
  }

  std::optional<std::string> parse_literal(char quote) {
    ++pos_;
    std::string out;
    while (pos_ < src_.size() && src_[pos_] != quote) {
      if (src_[pos_] == '\\' && pos_ + 1 < src_.size()) ++pos_;
      out.push_back(src_[pos_++]);
    }
    if (pos_ >= src_.size()) return fail("unterminated literal");
    ++pos_;
    return out;
  }

  std::string_view src_;
  const ValueMap& params_;
  const std::optional<std::string>& run_dir_;
  size_t pos_ = 0;
  std::string error_;
};

// Where a block ends: the index of its "}", or npos when the "{" at
// `open` starts no block.
size_t block_end(std::string_view text, size_t open) {
  size_t close = text.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) {
    return std::string_view::npos;
  }
  return close;
}

// The leading function name of a call, or "" when `content` is no call.
std::string_view call_name(std::string_view content) {
  size_t i = 0;
  if (content.empty() || !is_ident_start(content[0])) return {};
  while (i < content.size() && is_ident_char(content[i])) ++i;
  size_t j = i;
  while (j < content.size() && (content[j] == ' ' || content[j] == '\t')) ++j;
  if (j < content.size() && content[j] == '(') return content.substr(0, i);
  return {};
}

}  // namespace

bool is_builtin_function(std::string_view name) {
  return function_arity(name) >= 0;
}

std::optional<std::string> render(std::string_view text,
                                  const ValueMap& params,
                                  const RenderOptions& options,
                                  std::string* error) {
  const bool shell = options.quoting == Quoting::kShell;
  ShellContext context;
  std::string out;
  out.reserve(text.size() + 16);
  size_t literal_start = 0;
  size_t i = 0;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    size_t close = block_end(text, i);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    const std::string content = unicode::strip(text.substr(i + 1, close - i - 1));
    std::optional<std::string> value;
    std::string_view producer;
    if (is_identifier(content)) {
      value = param_text(params, content, options.run_dir);
    } else if (std::string_view name = call_name(content); !name.empty()) {
      CallParser parser(content, params, options.run_dir);
      value = parser.parse_all();
      if (!value) {
        if (error) *error = parser.error();
        return std::nullopt;
      }
      producer = name;
    }
    if (!value) {  // not a placeholder: stays as written
      i = close + 1;
      continue;
    }
    std::string_view literal = text.substr(literal_start, i - literal_start);
    out.append(literal);
    if (shell) {
      context.feed(literal);
      if (context.backtick_depth() > kMaxBackquoteDepth) {
        if (error) {
          *error = "placeholder inside more than " +
                   std::to_string(kMaxBackquoteDepth) + " nested backquotes";
        }
        return std::nullopt;
      }
      std::optional<std::string> quoted = context.quote(*value, producer);
      if (!quoted) {
        if (error) *error = context.error();
        return std::nullopt;
      }
      out.append(*quoted);
    } else {
      out.append(*value);
    }
    i = close + 1;
    literal_start = i;
  }
  out.append(text.substr(literal_start));
  if (shell) {
    context.feed(text.substr(literal_start));  // may close a line of a value
    if (!context.error().empty()) {
      if (error) *error = context.error();
      return std::nullopt;
    }
  }
  if (shell && out.find('\0') != std::string::npos) {
    if (error) *error = "rendered command contains a NUL byte";
    return std::nullopt;
  }
  return out;
}

}  // namespace korvane::tmpl
