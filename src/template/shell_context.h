// Follows the quoting state of a /bin/sh command line while it is being
// rendered, so that each placeholder gets a reference to the variable that
// holds its value, in the form that fits the place where it stands.
//
// Places told apart: unquoted text, '...', "...", ${ ... }, $( ... ) (with
// subshells and case patterns inside it), `...`, $(( ... )), a comment,
// and the body of a here-document with a quoted or an unquoted delimiter.
// Line continuations are followed wherever the shell removes them.
//
// Values never enter the text. Where the text stands unquoted the
// reference is "${V}"; inside "..." and a here-document body it is
// ${V+"${V}"}, which is also one word unquoted (but bash splits that form
// by an IFS holding \x01, and drops it empty beside text in a case
// pattern). Inside '...' the quotes are closed around it; inside $(( ))
// the shell evaluates what it expands, so the renderer lets only integers
// in there. Places that the tracker cannot vouch for are refused
// (see refusal()): inside backquotes, whose text the shell unescapes and
// reads again, and inside the argument of eval, trap or alias, which the
// shell runs as code.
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

  // Ends the text: its last word is read as a whole.
  void finish() {
    const Kind top = current();
    if (!reading_ && (top == Kind::kUnquoted || top == Kind::kSubst)) {
      end_word('\n');
    }
  }

  Kind current() const { return stack_.back().kind; }

  // Why no placeholder may stand at the current place ("" when one may):
  // in a here-document delimiter or anywhere after one that holds an
  // expansion, inside ${...}, right after "$" or "$\", inside backquotes,
  // after anything unsure(), inside the argument of eval, trap, alias, .
  // or source (or a here-document fed to one) or of a command that may be
  // one (a name made by an expansion), anywhere after a command that may
  // define an alias, where a builtin takes the word as a variable name,
  // or in the body of a quoted here-document whose delimiter has no
  // unquoted form. A placeholder before an unsure() construct is refused
  // by the caller once the whole text is fed. Also at the start of a
  // redirection's target, where a value could name bash's /dev/tcp, unless
  // `run_dir`: the placeholder is the run directory, never a request's.
  std::string refusal(bool run_dir = false) const;

  // Why the reading of the text fed so far may differ from the shell's,
  // dash's or bash's ("" when it may not). Set once, it stays: a construct
  // can change how everything after it is read.
  const std::string& unsure() const { return unsure_; }

  // The ordinal of the quoted here-document whose body is the current
  // place, or -1.
  int quoted_heredoc() const;

  // Writes the reference to the variable `name` for the current place to
  // out and advances the state over it. Precondition: refusal() is empty.
  void place(std::string_view name);

  // How many `...` enclose the current place.
  int backtick_depth() const;

 private:
  struct Heredoc {
    std::string delimiter;
    bool strip_tabs = false;     // <<-
    bool quoted = false;         // no expansion in the body
    bool unquote = false;        // written unquoted, body escaped
    const char* code = nullptr;  // fed to eval, trap or alias
    int ordinal = -1;            // among the "<<" of the text
    size_t depth = 0;            // of the command frame that announced it
  };
  // Where the command of a frame stands, kept while a $( ) reads its own.
  struct Position {
    bool command = true;         // a reserved word would be one here
    bool name = true;            // a command name would be one here
    bool redirect = false;       // the word is a redirection's target
    bool copy = false;           // of >& or <&, a descriptor to copy
    bool after_command = false;  // the last word was `command` or its option
    bool case_subject = false;   // the case header has its word
    bool slash = false;          // the word holds a "/" of its own text
    int for_words = 0;           // words read after `for`: 1 its name
  };
  struct Frame {
    Kind kind;
    Position outer = {};       // kSubst: the enclosing command's
    std::string outer_word;    // kSubst: its word before the "$("
    bool outer_value = false;  // kSubst: that word held a placeholder
    int outer_braces = 0;      // kSubst: that word's brace state
    bool outer_brace_list = false;
    // kSubst: the shell splits its output into words and expands them as
    // file patterns, or reads it as arithmetic.
    bool exposed = false;
    int placed_before = 0;  // kSubst: placeholders placed before it
    int parens = 0;         // kArith: open "("; kParam: characters read
    // Command frames: open constructs, innermost last: '(' a subshell,
    // 'C' a case header, 'P' its patterns, 'B' a case body.
    std::string nest;
    // The builtin whose argument is being read, or the description of a
    // command that may be one.
    const char* code = nullptr;
    bool quotes = true;  // kParam: a ' inside opens a quoted string
    bool naming = true;  // kParam: only name characters read so far
    // Command frames: the command's name as written without quotes ("" until
    // it is known or when an expansion makes it), and what its arguments
    // so far hold.
    std::string command;
    int args = 0;
    bool options = false;   // an argument that starts with "-" or "+"
    bool v_option = false;  // the argument "-v"
    Heredoc heredoc = {};   // of a kHeredoc frame
  };

  // Each step consumes characters of `text` from `i` and answers how many
  // (0: the same character again, in the state it left).
  size_t step(std::string_view text, size_t i);
  size_t step_command(std::string_view text, size_t i);
  size_t step_meta(std::string_view text, size_t i);
  size_t step_param(std::string_view text, size_t i);
  size_t step_heredoc(std::string_view text, size_t i);
  size_t step_delimiter(std::string_view text, size_t i);
  size_t escape(std::string_view text, size_t i);
  size_t open_expansion(std::string_view text, size_t i);
  bool eats_continuation() const;
  void emit(std::string_view consumed, bool escape_body, bool hide);
  void push(Kind kind);
  void start_command();
  void end_word(char terminator);
  void case_word();
  void assignment(bool bash_form, std::string_view name);
  void command_name(const std::optional<std::string>& name);
  void command_argument();
  void set_unsure(std::string why);
  std::string name_refusal() const;
  std::string name_refusal(const Frame& frame, std::string_view word,
                           bool redirect) const;
  std::string target_refusal(bool run_dir) const;
  // Whether the current word is NAME=..., an assignment both shells read.
  bool word_assigns() const;
  void brace_character(std::string_view text, size_t i);
  bool heredoc_open() const;
  bool line_break_is_clear() const;
  void begin_heredoc_body();
  void end_heredoc_line();
  bool expands() const;
  // Whether the output of a $( ) opened here is split, globbed or read as
  // arithmetic: anywhere but inside "...", a here-document body, the value
  // of an assignment or the word of a case header.
  bool output_exposed() const;
  bool at_word_level() const;
  std::string reference_for(std::string_view name) const;

  std::string* out_;
  std::vector<int> unquote_;
  std::vector<Frame> stack_{Frame{Kind::kUnquoted}};
  bool escaped_ = false;       // the previous literal ended in a lone backslash
  bool after_dollar_ = false;  // the previous literal ended in a bare "$"
  bool last_dollar_ = false;   // the last character read was a bare "$"

  // The word being read in the innermost command frame.
  bool in_word_ = false;
  std::string word_;         // as written
  bool word_plain_ = true;   // unquoted literal characters only
  bool word_value_ = false;  // a placeholder stands in it, or in a $( ) of it
  // Unquoted "{" of the word not yet closed, and whether a "," or ".." of
  // a brace expansion stands after one.
  int word_braces_ = 0;
  bool word_brace_list_ = false;
  int placed_ = 0;           // placeholders placed so far
  Position at_;              // of the innermost command frame
  bool aliases_ = false;     // the text may have defined an alias
  std::string unsure_;
  bool escaped_after_dollar_ = false;  // "$\" before the escaped character

  int heredocs_ = 0;                // "<<" seen so far
  std::vector<Heredoc> pending_;    // announced, body not begun
  std::optional<Heredoc> reading_;  // delimiter word being read
  bool reading_started_ = false;
  bool lost_ = false;  // a delimiter held an expansion: the rest is unread
  char reading_quote_ = 0;
  std::string line_;  // body line of the innermost here-document
  bool line_has_value_ = false;
};

}  // namespace korvane::tmpl

#endif  // KORVANE_TEMPLATE_SHELL_CONTEXT_H_
