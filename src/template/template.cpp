#include "template/template.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "core/unicode.h"
#include "core/util.h"
#include "template/functions.h"
#include "template/shell_context.h"

namespace korvane::tmpl {
namespace {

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

// The name run_dir stands for the run directory, or for the empty text
// when the run has none: never for a request value, so a client can never
// redirect it.
std::string param_text(const ValueMap& params, std::string_view name,
                       const std::optional<std::string>& run_dir) {
  if (name == "run_dir") return run_dir.value_or(std::string());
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
  // The arguments of the outermost call, once parsed.
  const std::vector<std::string>& outer_args() const { return outer_args_; }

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
    ++depth_;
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
    if (--depth_ == 0) outer_args_ = args;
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
  int depth_ = 0;
  std::vector<std::string> outer_args_;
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

// One placeholder of a template: text[open..close] with its trimmed content.
struct Block {
  size_t open = 0;
  size_t close = 0;
  std::string content;
  std::string call;  // function name of a call, else ""
  std::string_view written(std::string_view text) const {
    return text.substr(open, close - open + 1);
  }
};

// Finds the first placeholder at or after `from`; false when none is left.
// Blocks that are no placeholder are skipped: they stay as written.
bool next_placeholder(std::string_view text, size_t from, Block* block) {
  size_t i = from;
  while ((i = text.find('{', i)) != std::string_view::npos) {
    const size_t close = block_end(text, i);
    if (close == std::string_view::npos) {
      ++i;
      continue;
    }
    std::string content = unicode::strip(text.substr(i + 1, close - i - 1));
    const std::string_view name = call_name(content);
    if (!is_identifier(content) && name.empty()) {
      i = close + 1;
      continue;
    }
    block->open = i;
    block->close = close;
    block->call = std::string(name);
    block->content = std::move(content);
    return true;
  }
  return false;
}

// A placeholder's value, and for a one-argument call that argument.
struct Evaluated {
  std::string value;
  std::optional<std::string> argument;
};

std::optional<Evaluated> evaluate(const Block& block, const ValueMap& params,
                                  const std::optional<std::string>& run_dir,
                                  std::string* error) {
  if (block.call.empty()) {
    return Evaluated{param_text(params, block.content, run_dir), {}};
  }
  CallParser parser(block.content, params, run_dir);
  std::optional<std::string> value = parser.parse_all();
  if (!value) {
    if (error) *error = parser.error();
    return std::nullopt;
  }
  Evaluated out{std::move(*value), {}};
  if (parser.outer_args().size() == 1) out.argument = parser.outer_args()[0];
  return out;
}

// What the variable of a placeholder holds: the plain argument where the
// hand-quoting call's output was what the shell would have unquoted to it
// (shell_quote and wrap outside quotes, escape inside "...", not within
// backquotes), else the value itself.
std::string variable_value(const ShellContext& context, const Block& block,
                           Evaluated&& evaluated) {
  using Kind = ShellContext::Kind;
  if (!evaluated.argument || context.backtick_depth() > 0) {
    return std::move(evaluated.value);
  }
  const Kind kind = context.current();
  const bool unquoted = kind == Kind::kUnquoted || kind == Kind::kSubst;
  if ((unquoted && (block.call == "shell_quote" || block.call == "wrap")) ||
      (kind == Kind::kDouble && block.call == "escape")) {
    return std::move(*evaluated.argument);
  }
  return std::move(evaluated.value);
}

// The shell evaluates an expanded value inside $(( )) as an expression, so
// there it must be a number: `PATH=0` would assign. A decimal integer with
// an optional sign is written in the shortest form, since the shell reads
// a leading zero as octal; empty adds nothing. Anything else: nullopt.
std::optional<std::string> arithmetic_value(std::string_view value) {
  if (value.empty()) return std::string();
  std::string_view digits = value;
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19 ||
      !std::all_of(digits.begin(), digits.end(),
                   [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (value[0] == '+') value.remove_prefix(1);
  int64_t number = 0;
  const auto [end, ec] =
      std::from_chars(value.data(), value.data() + value.size(), number);
  if (ec != std::errc() || end != value.data() + value.size()) {
    return std::nullopt;
  }
  return std::to_string(number);
}

// The parameter a placeholder takes its value from: its name, or for a
// call the first name among its arguments.
std::string block_parameter(const Block& block) {
  if (block.call.empty()) return block.content;
  std::string_view args = block.content;
  args.remove_prefix(block.call.size());
  char quote = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const char c = args[i];
    if (quote != 0) {
      if (c == '\\') ++i;
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (is_ident_start(c)) {
      size_t end = i;
      while (end < args.size() && is_ident_char(args[end])) ++end;
      size_t next = end;
      while (next < args.size() && (args[next] == ' ' || args[next] == '\t')) {
        ++next;
      }
      if (next == args.size() || args[next] != '(') {
        return std::string(args.substr(i, end - i));
      }
      i = end - 1;
    }
  }
  return block.content;
}

// {run_dir} stands for the run directory, never for a request value.
bool is_run_dir(const Block& block) {
  return block.call.empty() && block.content == "run_dir";
}

std::string refusal_text(std::string_view text, const Block& block,
                         const std::string& why) {
  return "placeholder " + quoted_text(block.written(text)) + " cannot stand " +
         why;
}

std::string unsure_text(std::string_view text, const Block& block,
                        const ShellContext& context) {
  return refusal_text(text, block, "in a text that holds " + context.unsure());
}

// Walks the placeholders of a command without values: the refusals, and
// the quoted here-documents that hold a placeholder. A construct after a
// placeholder that the reading cannot vouch for refuses it too: the text
// is read as one.
std::vector<std::string> walk_command(std::string_view text,
                                      std::vector<int>* unquote) {
  std::vector<std::string> problems;
  std::vector<Block> accepted;
  ShellContext context;
  Block block;
  size_t literal_start = 0;
  while (next_placeholder(text, literal_start, &block)) {
    context.feed(text.substr(literal_start, block.open - literal_start));
    const std::string why = context.refusal(is_run_dir(block));
    if (!why.empty()) problems.push_back(refusal_text(text, block, why));
    if (why.empty()) accepted.push_back(block);
    const int doc = context.quoted_heredoc();
    if (unquote != nullptr && doc >= 0) unquote->push_back(doc);
    context.place("");
    literal_start = block.close + 1;
  }
  context.feed(text.substr(literal_start));
  context.finish();
  if (!context.unsure().empty()) {
    for (const Block& b : accepted) {
      problems.push_back(unsure_text(text, b, context));
    }
  }
  return problems;
}

}  // namespace

bool refers_to(std::string_view text, std::string_view name) {
  Block block;
  for (size_t from = 0; next_placeholder(text, from, &block);
       from = block.close + 1) {
    if (block.call.empty() && block.content == name) return true;
    if (block.call.empty()) continue;
    std::string_view rest = block.content;
    for (size_t at = rest.find(name); at != std::string_view::npos;
         at = rest.find(name, at + 1)) {
      const size_t end = at + name.size();
      const bool starts = at == 0 || !is_ident_char(rest[at - 1]);
      const bool ends = end == rest.size() || !is_ident_char(rest[end]);
      if (starts && ends) return true;  // a name in the call, or a literal
    }
  }
  return false;
}

bool is_builtin_function(std::string_view name) {
  return function_arity(name) >= 0;
}

Result<std::string, RenderError> render(std::string_view text,
                                        const ValueMap& params,
                                        const RenderOptions& options) {
  std::string error;
  std::string out;
  out.reserve(text.size() + 16);
  Block block;
  size_t literal_start = 0;
  while (next_placeholder(text, literal_start, &block)) {
    std::optional<Evaluated> v =
        evaluate(block, params, options.run_dir, &error);
    if (!v) return RenderError{std::move(error)};
    out.append(text.substr(literal_start, block.open - literal_start));
    out.append(v->value);
    literal_start = block.close + 1;
  }
  out.append(text.substr(literal_start));
  return out;
}

std::vector<std::string> command_problems(std::string_view text) {
  return walk_command(text, nullptr);
}

Result<ShellCommand, RenderError> render_command(std::string_view text,
                                                 const ValueMap& params,
                                                 const RenderOptions& options) {
  const auto fail = [](std::string why) { return RenderError{std::move(why)}; };
  const auto refuse = [](const Block& b, std::string why) {
    return RenderError{
        "Parameter " + quoted_text(block_parameter(b)) + " " + std::move(why),
        true};
  };
  std::vector<int> unquote;
  if (text.find("<<") != std::string_view::npos) walk_command(text, &unquote);
  ShellCommand command;
  command.text.reserve(text.size() + 16);
  ShellContext context(&command.text, std::move(unquote));
  Block block, first;
  size_t literal_start = 0;
  while (next_placeholder(text, literal_start, &block)) {
    std::string error;
    std::optional<Evaluated> v =
        evaluate(block, params, options.run_dir, &error);
    if (!v) return fail(std::move(error));
    context.feed(text.substr(literal_start, block.open - literal_start));
    const std::string why = context.refusal(is_run_dir(block));
    if (!why.empty()) return fail(refusal_text(text, block, why));
    if (command.variables.empty()) first = block;
    std::string name(kValueVariablePrefix);
    name += std::to_string(command.variables.size());
    std::string value = variable_value(context, block, std::move(*v));
    if (value.find('\0') != std::string::npos) {
      return refuse(block, "contains a NUL byte");
    }
    if (context.current() == ShellContext::Kind::kArith) {
      std::optional<std::string> number = arithmetic_value(value);
      if (!number) {
        return refuse(block,
                      "must be a decimal integer where the command computes "
                      "with it");
      }
      value = std::move(*number);
    }
    if (name.size() + value.size() + 2 > kMaxEnvironmentString) {
      return refuse(
          block, "is too long for the command (at most " +
                     std::to_string(kMaxEnvironmentString - name.size() - 2) +
                     " bytes)");
    }
    context.place(name);
    command.variables.emplace_back(std::move(name), std::move(value));
    literal_start = block.close + 1;
  }
  context.feed(text.substr(literal_start));
  context.finish();
  if (!command.variables.empty() && !context.unsure().empty()) {
    return fail(unsure_text(text, first, context));
  }
  if (command.text.find('\0') != std::string::npos) {
    return fail("rendered command contains a NUL byte");
  }
  return command;
}

}  // namespace korvane::tmpl
