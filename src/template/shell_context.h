// Follows the quoting state of a /bin/sh command line while it is being
// rendered, and quotes a substituted value for the place where it lands.
//
// Places told apart: unquoted text, '...', "...", $( ... ) (with the ")"
// of a case pattern inside it), `...`, $(( ... )), a comment, and the
// body of a here-document with a quoted or an unquoted delimiter. A value
// that no quoting can keep in its place is refused: one that would stand
// in a here-document delimiter, or that would put a line equal to the
// delimiter into the body and so end the here-document early.
//
// Not thread-safe: one instance per render.

#ifndef KORVANE_TEMPLATE_SHELL_CONTEXT_H_
#define KORVANE_TEMPLATE_SHELL_CONTEXT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::tmpl {

class ShellContext {
 public:
  enum class Kind {
    kUnquoted,
    kSingle,
    kDouble,
    kSubst,
    kBacktick,
    kArith,
    kComment,
    kHeredoc
  };

  // Advances the state over literal command text.
  void feed(std::string_view literal);

  Kind current() const { return stack_.back().kind; }

  // Quotes `value` for the current place and advances the state over it.
  // `producer` names the built-in that made the value ("" for a plain
  // parameter): the output of shell_quote and wrap outside quotes, and of
  // escape inside double quotes, is kept as it is. Answers nullopt when the
  // value cannot stand there; error() then says why.
  std::optional<std::string> quote(std::string_view value,
                                   std::string_view producer);

  // Why the command cannot be rendered safely; empty while it can.
  const std::string& error() const { return error_; }

  // How many `...` enclose the current place.
  int backtick_depth() const;

 private:
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;  // <<-
    bool quoted = false;      // no expansion in the body
  };
  struct Frame {
    Kind kind;
    int parens = 0;        // open "(" inside $( ... ) or $(( ... ))
    int cases = 0;         // open case ... esac inside $( ... )
    Heredoc heredoc = {};  // of a kHeredoc frame
  };

  // Each step consumes characters of `text` from `i` and answers how many
  // (0: the same character again, in the state it left).
  size_t step(std::string_view text, size_t i);
  size_t step_command(std::string_view text, size_t i);
  size_t step_heredoc(std::string_view text, size_t i);
  size_t step_delimiter(std::string_view text, size_t i);
  size_t escape(std::string_view text, size_t i);
  size_t open_expansion(std::string_view text, size_t i);
  void push(Kind kind);
  void end_word();
  void begin_heredoc_body();
  void end_heredoc_line();
  std::string quote_for(Kind kind, std::string_view value,
                        std::string_view producer) const;
  void track_heredoc_lines(std::string_view emitted);

  std::vector<Frame> stack_{Frame{Kind::kUnquoted}};
  bool escaped_ = false;  // the previous literal ended in a lone backslash
  char prev_ = '\n';      // last character of the command text so far
  bool command_position_ = true;  // a reserved word would be one here
  std::string word_;              // bare word being read
  bool word_plain_ = true;        // word_ holds literal characters only

  std::vector<Heredoc> pending_;    // announced, body not begun
  std::optional<Heredoc> reading_;  // delimiter word being read
  bool reading_started_ = false;
  char reading_quote_ = 0;
  std::string line_;  // body line of the innermost here-document
  bool line_has_value_ = false;

  std::string error_;
};

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_CONTEXT_H_
