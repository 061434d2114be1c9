// Follows the quoting state of a /bin/sh command line while it is being
// rendered, so that each placeholder gets a reference to the variable that
// holds its value, in the form that fits the place where it stands.
//
// Places told apart: unquoted text, '...', "...", ${ ... }, $( ... ) (with
// the ")" of a case pattern inside it), `...`, $(( ... )), a comment, and
// the body of a here-document with a quoted or an unquoted delimiter.
// Values never enter the text: a misjudged place can only give a
// reference the wrong form (wrong text, or a value split into words and
// globbed), never make the shell read a value as syntax. Arithmetic is the
// exception, as it evaluates what it expands: there the renderer lets only
// integers in, so $(( ... )) must be told apart reliably. Places that the tracker cannot vouch for are refused (see
// refusal()).
//
// The body of a quoted here-document expands nothing; one whose body holds
// a placeholder is written unquoted, its literal text escaped, when the
// caller names it in `unquote` (its ordinal among the "<<" of the text).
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
    kParam,
    kSubst,
    kBacktick,
    kArith,
    kComment,
    kHeredoc
  };

  // `out`, when given, receives the command text as fed, with the quoted
  // here-documents listed in `unquote` rewritten; it must outlive this.
  explicit ShellContext(std::string* out = nullptr,
                        std::vector<int> unquote = {})
      : out_(out), unquote_(std::move(unquote)) {}

  // Advances the state over literal command text (and writes it to out).
  void feed(std::string_view literal);

  Kind current() const { return stack_.back().kind; }

  // Why no placeholder may stand at the current place ("" when one may):
  // in a here-document delimiter, inside ${...}, right after "$", inside
  // more than four nested backquotes or after a nested one written as \`,
  // or in the body of a quoted here-document whose delimiter has no
  // unquoted form.
  std::string refusal() const;

  // The ordinal of the quoted here-document whose body is the current
  // place, or -1.
  int quoted_heredoc() const;

  // Writes the reference to the variable `name` for the current place to
  // out and advances the state over it. `value` is the variable's value: a
  // value that would put a line equal to the delimiter into a
  // here-document body is refused (answers false, error() says why).
  // Precondition: refusal() is empty.
  bool place(std::string_view name, std::string_view value);

  // Why the command cannot be rendered; empty while it can.
  const std::string& error() const { return error_; }

  // How many `...` enclose the current place.
  int backtick_depth() const;

 private:
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;  // <<-
    bool quoted = false;      // no expansion in the body
    bool unquote = false;     // written unquoted, body escaped
    int ordinal = -1;         // among the "<<" of the text
  };
  struct Frame {
    Kind kind;
    int parens = 0;        // open "(" inside $( ... ) or $(( ... ))
    int cases = 0;         // open case ... esac inside $( ... )
    bool quotes = true;    // kParam: a ' inside opens a quoted string
    bool nests = false;    // kBacktick: holds \` (a nested `...`)
    Heredoc heredoc = {};  // of a kHeredoc frame
  };

  // Each step consumes characters of `text` from `i` and answers how many
  // (0: the same character again, in the state it left).
  size_t step(std::string_view text, size_t i);
  size_t step_command(std::string_view text, size_t i);
  size_t step_param(std::string_view text, size_t i);
  size_t step_heredoc(std::string_view text, size_t i);
  size_t step_delimiter(std::string_view text, size_t i);
  size_t escape(std::string_view text, size_t i);
  size_t open_expansion(std::string_view text, size_t i);
  void emit(std::string_view consumed, bool escape_body, bool hide);
  void push(Kind kind);
  void end_word();
  void begin_heredoc_body();
  void end_heredoc_line();
  bool expands() const;
  std::string reference_for(std::string_view name) const;
  void track_heredoc_lines(std::string_view value);

  std::string* out_;
  std::vector<int> unquote_;
  std::vector<Frame> stack_{Frame{Kind::kUnquoted}};
  bool escaped_ = false;       // the previous literal ended in a lone backslash
  bool after_dollar_ = false;  // the previous literal ended in a bare "$"
  char prev_ = '\n';           // last character of the command text so far
  bool command_position_ = true;  // a reserved word would be one here
  std::string word_;              // bare word being read
  bool word_plain_ = true;        // word_ holds literal characters only

  int heredocs_ = 0;                // "<<" seen so far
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
