#include "shell_grammar.h"

#include <string>

namespace korvane::fuzz {
namespace {

// Builtins only: an external command costs a start of its own.
const char* const kWords[] = {
    "printf '%s|' ", "printf %s ", "true;", "true", ":", "b=", "x=1 ",
    "test -n ", "[ b = c ]", "if true; then ", "fi", "do", "done", "in", "esac",
    "case", "then", "{ ", " }", "! ", "name", "EOF", "E", " ", "\t", "eval ",
    "trap ", "alias k=", "k ", "command eval ", "2>&1 eval ", "e\\\nval ",
    // Separators bash marks quoted bytes with.
    "IFS=$(printf '\\001'); ", "IFS=$(printf '\\001 *\\t'); ",
    "IFS=$(printf 'a\\001\\002'); ", "IFS=:; ", "IFS=; ",
    // Descriptor copies with fixed numbers.
    "2>&1 ", ">&2 ", "3>&1 ", "<&0 ", "printf '%s|' \"$E1\" "};
// Words of code, names and arithmetic in either shell, and of syntax only
// bash reads.
const char* const kBashWords[] = {
    ". /dev/stdin ", "source /dev/stdin ", "builtin eval ", "time eval ",
    "time ", "eval 'alias k=eval'\n", "[[ ", " ]]", "[[ -v ", "(( ", "((",
    " ))", "$[", "]", "let n=", "declare -i n; n=", "typeset ", "a[", "]=1 ",
    "a+=", "a=(", "printf -v ", "read -r ", "getopts ab ", "unset ",
    "export b=", "export ", "local ", "${!", "${#", "${name:", "${name/",
    "mapfile -t ", "test -v ", "hash -p ", "$'", "&>", "|&", "<(", "for v do ",
    "for v in a; do ", "for v {", "for (( i=", "done",
    // Brace expansion, which bash alone does.
    "{,}", "{a,b}", "{1..2}", "eval{,} ", "x{,.1}", ",", "..",
    // A value as the descriptor to copy.
    ">&{x}", "<&{x} ", "{x}>&2 ", ">&\"{x}\" "};
const char* const kPlaceholders[] = {"{x}",        "{ x }",
                                     "{x}",        "{y}",
                                     "{x}",        "{shell_quote(y)}",
                                     "{wrap(y)}",  "{escape(y)}",
                                     "{trim(y)}",  "{replace(y, 'a', 'b')}",
                                     "{base64(y)}"};
// No ">": a template never creates files of its own (the wrappers of
// substitutions send their output to /dev/null). No letters after a
// "$" that could name a variable holding a value.
constexpr char kRaw[] = "$\\'\"`(){}#<;&| \n\t-:=*?!%0";
const char* const kOps[] = {"#",  "##", "%", "%%", ":-", "-",
                            ":=", ":+", "+", ":?", ""};
const char* const kSeparators[] = {"; ", " && ", " | ", "\n", " || ", ";;"};
const char* const kDelimiters[] = {"EOF",     "'EOF'", "\"EOF\"", "\\EOF",
                                   "E\"O\"F", "'E O'", " EOF"};
// Escapes that backquotes take off before they read their text.
const char* const kBackquoteEscapes[] = {"\\\"", "\\$", "\\\\", "\\$((",
                                         "\\`",  "\\'", "\\\n"};
const char* const kPieces[] = {";touch CANARY;",
                               "$(touch CANARY)",
                               "`touch CANARY`",
                               "\ntouch CANARY\n",
                               "'; touch CANARY; '",
                               "\"; touch CANARY; \"",
                               "|touch CANARY",
                               "&&touch CANARY",
                               "esac;touch CANARY;",
                               "\\",
                               "}",
                               "EOF",
                               "\nEOF\n",
                               ")",
                               "(",
                               " #",
                               "<<",
                               "$",
                               "{",
                               "'",
                               "\"",
                               "`",
                               "x",
                               "))",
                               "$((",
                               "\\\n",
                               ";;",
                               "*",
                               "${",
                               "\t",
                               "a[$(touch CANARY)]",
                               "1))\ntouch CANARY\n: $((1"};

class Grammar {
 public:
  explicit Grammar(FuzzedDataProvider& in) : in_(in) {}

  std::string text() {
    sequence(0);
    continuations();
    return std::move(out_);
  }

 private:
  template <size_t N>
  const char* pick(const char* const (&table)[N]) {
    return table[in_.ConsumeIntegralInRange<size_t>(0, N - 1)];
  }

  void sequence(int depth) {
    const int n = in_.ConsumeIntegralInRange(1, depth == 0 ? 8 : 4);
    for (int i = 0; i < n && in_.remaining_bytes() > 0; ++i) item(depth);
  }

  void wrapped(const char* open, int depth, const char* close) {
    out_ += open;
    if (depth < 4) sequence(depth + 1);
    out_ += close;
  }

  // Line continuations at a few places outside placeholders.
  void continuations() {
    const int n = in_.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n && !out_.empty(); ++i) {
      const size_t at = in_.ConsumeIntegralInRange<size_t>(0, out_.size());
      const size_t open = out_.rfind('{', at == 0 ? 0 : at - 1);
      const size_t close = out_.rfind('}', at == 0 ? 0 : at - 1);
      if (open != std::string::npos &&
          (close == std::string::npos || close < open)) {
        continue;  // inside a block
      }
      out_.insert(at, "\\\n");
    }
  }

  void heredoc(int depth, const char* command) {
    const bool strip = in_.ConsumeBool();
    const char* delimiter = pick(kDelimiters);
    out_ += command;
    out_ += strip ? " <<-" : " <<";
    out_ += delimiter;
    out_ += "\n";
    if (depth < 4) sequence(depth + 1);
    out_ += strip ? "\n\t" : "\n";
    std::string word;  // the delimiter without its quotes
    for (const char* c = delimiter; *c != '\0'; ++c) {
      if (*c != '\'' && *c != '"' && *c != '\\' && *c != ' ') word += *c;
    }
    out_ += std::string(delimiter) == "'E O'" ? "E O" : word;
    out_ += "\n";
  }

  void case_command(int depth) {
    out_ += "case ";
    wrapped("", depth, " in ");
    out_ += in_.ConsumeBool() ? "(" : "";
    wrapped("", depth, ") ");
    wrapped("", depth, in_.ConsumeBool() ? ";; *) : ;; esac" : " esac");
  }

  // The code-taking builtins and the shell forms around them.
  void code_taking(int depth) {
    switch (in_.ConsumeIntegralInRange(0, 5)) {
      case 0:
        wrapped("trap '", depth, "' EXIT");
        break;
      case 1:
        wrapped("trap \"", depth, "\" EXIT");
        break;
      case 2:
        wrapped("alias k='", depth, "'\nk");
        break;
      case 3:
        wrapped("eval \"", depth, "\"");
        break;
      case 4:
        wrapped("eval '", depth, "'");
        break;
      default:
        wrapped("eval ", depth, "\n");
        break;
    }
  }

  // Here-documents opened inside, beside and across $( ), several on a
  // line, quoted and with <<-, and delimiter lines continued. What cat
  // prints is followed by a ".", so that a substitution around it strips
  // no line end of a value.
  void heredoc_frames(int depth) {
    const char* delimiter = pick(kDelimiters);
    std::string word;
    for (const char* c = delimiter; *c != '\0'; ++c) {
      if (*c != '\'' && *c != '"' && *c != '\\' && *c != ' ') word += *c;
    }
    if (std::string(delimiter) == "'E O'") word = "E O";
    const auto body = [&] {
      if (depth < 4) sequence(depth + 1);
      out_ += "\n";
    };
    switch (in_.ConsumeIntegralInRange(0, 6)) {
      case 0:  // inside, body within
        out_ += "\"$(cat <<" + std::string(delimiter) + "; printf .\n";
        body();
        out_ += word + "\n)\"";
        break;
      case 1:  // inside, ")" on the same line
        out_ += "v=\"$(cat <<" + std::string(delimiter) + ")\"\n";
        body();
        out_ += word + "\n";
        break;
      case 2:  // across: opened outside, a $( ) spans the body's line
        out_ += "cat <<" + std::string(delimiter) + " $(\n";
        body();
        out_ += word + "\n); printf .\n";
        body();
        out_ += word + "\n";
        break;
      case 3:  // beside: two on one line
        out_ += "cat <<" + std::string(delimiter) + "; cat <<-B; printf .\n";
        body();
        out_ += word + "\n";
        body();
        out_ += "\tB\n";
        break;
      case 4:  // one inside another's line
        out_ += "cat <<A $(cat <<" + std::string(delimiter) + "); printf .\n";
        body();
        out_ += "A\n";
        body();
        out_ += word + "\n";
        break;
      case 5:  // a delimiter line continued
        out_ += "cat <<EOF; printf .\nEO\\\nF\n";
        body();
        out_ += "EOF\n";
        break;
      default:  // fed to . as code
        out_ += ". /dev/stdin <<" + std::string(delimiter) + "\n";
        body();
        out_ += word + "\n";
        break;
    }
  }

  // A case whose subject and pattern hold {x} beside other text: whether
  // it matches never depends on the value (a value is never a pattern).
  void adjacent_case() {
    static const char* const kMatching[][2] = {
        {"X{x}a", "X{x}*"}, {"X{x}a", "*{x}a"},  {"X{x}a", "?{x}?"},
        {"{x}a", "{x}*"},   {"a{x}", "*{x}"},    {"{x}{x}", "{x}{x}"},
        {"X{x}", "X{x}"},   {"\"{x}\"a", "{x}a"}};
    static const char* const kMissing[] = {"Y{x}*", "{x}b", "{x}", "*{x}b"};
    const auto& pair = kMatching[in_.ConsumeIntegralInRange<size_t>(
        0, sizeof kMatching / sizeof kMatching[0] - 1)];
    const bool miss = in_.ConsumeBool();
    out_ += std::string("case ") + pair[0] + " in ";
    out_ += miss ? pick(kMissing) : pair[1];
    out_ += ") printf '%s|' y {x};; *) printf '%s|' n {x};; esac; ";
  }

  void item(int depth) {
    switch (in_.ConsumeIntegralInRange(0, 29)) {
      case 0:
      case 1:
      case 2:
        out_ += pick(kPlaceholders);
        break;
      case 3:
        out_ += pick(kWords);
        break;
      case 4:
        out_ += kRaw[in_.ConsumeIntegralInRange<size_t>(0, sizeof kRaw - 2)];
        break;
      case 5:
        wrapped("'", depth, "'");
        break;
      case 6:
        wrapped("\"", depth, "\"");
        break;
      case 7:
        out_ += "${name";
        out_ += pick(kOps);
        wrapped("", depth, "}");
        break;
      case 8:  // output discarded: unquoted, the author's text is split
        wrapped("$( (", depth, "\n) >/dev/null)");
        break;
      case 9:
        wrapped("`( ", depth, "\n) >/dev/null`");
        break;
      case 10:
        wrapped("$(( ", depth, " ))");
        break;
      case 11:
        case_command(depth);
        break;
      case 12:
        wrapped("# ", depth, "\n");
        break;
      case 13:
        out_ += "\\\n";
        break;
      case 14:
        heredoc(depth, "read -r v");
        break;
      case 15:
        out_ += pick(kSeparators);
        break;
      case 16:
        out_ += in_.ConsumeBool() ? "\\\"" : "\\'";
        break;
      case 17:
        wrapped("\\`", depth, "\\`");
        break;
      case 18:
        out_ += in_.ConsumeBool() ? "$" : "\\$";
        break;
      case 19:
        wrapped("\"`", depth, "`\"");
        break;
      case 20:
        out_ += pick(kBackquoteEscapes);
        break;
      case 21:
        out_ += "`(";
        heredoc(depth, "cat");
        out_ += ") >/dev/null`";
        break;
      case 22:
        out_ += "\"$( (";
        case_command(depth);
        wrapped("); ", depth, " )\"");
        break;
      case 23:
        heredoc(depth, ":");
        case_command(depth);
        break;
      case 24:
        code_taking(depth);
        break;
      case 25:
        heredoc_frames(depth);
        break;
      case 26:
        wrapped("for v do ", depth, "\ndone");
        break;
      case 27:
        out_ += pick(kBashWords);
        break;
      case 28:
        adjacent_case();
        break;
      default:
        wrapped("\"$(", depth, ")\"");
        break;
    }
  }

  FuzzedDataProvider& in_;
  std::string out_;
};

}  // namespace

std::string shell_template(FuzzedDataProvider& in) {
  return Grammar(in).text();
}

EnvironmentEntry environment_entry(FuzzedDataProvider& in) {
  static const char* const kNames[] = {
      "E1",   "E1",         "E1",       "PS4",    "IFS",    "ENV",
      "PATH", "LD_PRELOAD", "BASH_ENV", "LC_ALL", "TMPDIR", "GLOBIGNORE"};
  static const char* const kValues[] = {"{x}",    "+[{x}] ",   "a:{x}", "{y}",
                                        "e:{x}:", "{trim(x)}", "fixed", ""};
  const auto pick = [&](const auto& table) {
    return table[in.ConsumeIntegralInRange<size_t>(
        0, sizeof table / sizeof table[0] - 1)];
  };
  return {pick(kNames), pick(kValues)};
}

// A value begins with a letter: one that a template puts where a command
// name stands is the template's to run, and word splitting alone must not
// make the canary a command. Only a value the shell parses runs it.
std::string hostile_value(FuzzedDataProvider& in) {
  std::string value = "v";
  const int n = in.ConsumeIntegralInRange(1, 4);
  for (int i = 0; i < n; ++i) {
    if (in.ConsumeIntegralInRange(0, 4) == 0) {
      for (char c : in.ConsumeRandomLengthString(12)) {
        if (c != '\0') value += c;
      }
    } else {
      value += kPieces[in.ConsumeIntegralInRange<size_t>(
          0, sizeof kPieces / sizeof kPieces[0] - 1)];
    }
  }
  return value;
}

size_t hostile_piece_count() { return sizeof kPieces / sizeof kPieces[0]; }

const char* hostile_piece(size_t i) { return kPieces[i]; }

}  // namespace korvane::fuzz
